// The WHATWG URL parser subset and the form-urlencoded parser (shell/include/shell/url.hpp).
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "shell/url.hpp"

namespace {

using shell::url::Url;

struct Case {
  const char* input;
  const char* href;  // nullptr: the parse must fail
};

// Shown in test names: the input, with bytes outside printable ASCII as \xHH.
void PrintTo(const Case& c, std::ostream* os) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *os << '\'';
  for (unsigned char b : std::string(c.input)) {
    if (b >= 0x21 && b < 0x7F && b != '\\') {
      *os << static_cast<char>(b);
    } else {
      *os << "\\x" << kHex[b >> 4] << kHex[b & 0xF];
    }
  }
  *os << '\'';
}

class UrlParse : public ::testing::TestWithParam<Case> {};

TEST_P(UrlParse, SerialisesOrRejects) {
  const Case& c = GetParam();
  auto url = Url::parse(c.input);
  if (c.href == nullptr) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
  } else {
    ASSERT_TRUE(url.has_value()) << c.input;
    EXPECT_EQ(url->href(), c.href);
    // Parsing the serialisation again gives the same serialisation.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), url->href());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParse,
    ::testing::Values(
        // Scheme case and the callback URL forms.
        Case{"CLOUDKIT-ICLOUD.COM.VESK.BRIMVALE://callback?x=1",
             "cloudkit-icloud.com.vesk.brimvale://callback?x=1"},
        Case{"cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=abc%2B+d",
             "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=abc%2B+d"},
        Case{"cloudkit-icloud.com.vesk.brimvale://user:pw@callback:8080/p/q?ckWebAuthToken=t#frag",
             "cloudkit-icloud.com.vesk.brimvale://user:pw@callback:8080/p/q?ckWebAuthToken=t#frag"},
        Case{"cloudkit-icloud.com.vesk.brimvale://CallBack", "cloudkit-icloud.com.vesk.brimvale://CallBack"},
        Case{"cloudkit-icloud.com.vesk.brimvale:callback?x", "cloudkit-icloud.com.vesk.brimvale:callback?x"},
        Case{"cloudkit-icloud.com.vesk.brimvale://", "cloudkit-icloud.com.vesk.brimvale://"},
        Case{"cloudkit-icloud.com.vesk.brimvale://callback?a=\"<x>\" 'y'#\"f\"",
             "cloudkit-icloud.com.vesk.brimvale://callback?a=%22%3Cx%3E%22%20'y'#%22f%22"},
        // Host case, default ports dropped, other ports kept.
        Case{"HTTP://EXAMPLE.COM:80/a/b?c#d", "http://example.com/a/b?c#d"},
        Case{"http://ExAmPlE.CoM", "http://example.com/"},
        Case{"https://example.com:443", "https://example.com/"},
        Case{"https://example.com:0443/", "https://example.com/"},
        Case{"https://example.com:8443/x", "https://example.com:8443/x"},
        Case{"ws://h:80/", "ws://h/"},
        Case{"wss://h:443/", "wss://h/"},
        Case{"ftp://h:21/", "ftp://h/"},
        Case{"http://h:443/", "http://h:443/"},
        Case{"foo://h:0/", "foo://h:0/"},
        Case{"http://h:/", "http://h/"},
        // Paths: dot segments, percent-encoding, backslashes in special URLs.
        Case{"http://example.com/a/./b/../c", "http://example.com/a/c"},
        Case{"http://example.com/a/%2e%2E/x", "http://example.com/x"},
        Case{"http://example.com/a/b/..", "http://example.com/a/"},
        Case{"http://example.com/..", "http://example.com/"},
        Case{"http://example.com/\xC3\xA4 b?\xC3\xA4 b#\xC3\xA4 b",
             "http://example.com/%C3%A4%20b?%C3%A4%20b#%C3%A4%20b"},
        Case{"http://example.com/{a}`?'q'", "http://example.com/%7Ba%7D%60?%27q%27"},
        Case{"foo://h/?'q'", "foo://h/?'q'"},
        Case{"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        Case{"http:example.com/", "http://example.com/"},
        Case{"http:/example.com/", "http://example.com/"},
        Case{"http://h/?#", "http://h/?#"},
        Case{"http://h/%zz%41", "http://h/%zz%41"},
        Case{"http://h/\xFF", "http://h/%EF%BF%BD"},
        // Leading/trailing C0 control or space stripped; tab and newline removed.
        Case{"  \x01http://example.com/\t\n ", "http://example.com/"},
        Case{"ht\ttp://exa\nmple.com/p\ra", "http://example.com/pa"},
        // Credentials.
        Case{"http://user:pa ss@host/", "http://user:pa%20ss@host/"},
        Case{"http://a@b@host/", "http://a%40b@host/"},
        Case{"http://:@host/", "http://host/"},
        Case{"http://user:@host/", "http://user@host/"},
        // Hosts: percent-decoding, IPv4 forms, IPv6.
        Case{"http://ex%41mple.com/", "http://example.com/"},
        Case{"http://0x7f.1/", "http://127.0.0.1/"},
        Case{"http://2130706433/", "http://127.0.0.1/"},
        Case{"http://0177.0.0.1/", "http://127.0.0.1/"},
        Case{"http://192.168.0.1./", "http://192.168.0.1/"},
        Case{"http://[::1]:8080/", "http://[::1]:8080/"},
        Case{"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
        Case{"http://[1:0:0:2::3:0]/", "http://[1::2:0:0:3:0]/"},
        Case{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        Case{"http://[ABCD::]/", "http://[abcd::]/"},
        Case{"sc://\xC3\xB1/", "sc://%C3%B1/"},
        // Domains with letters outside ASCII reach their ASCII form (UTS #46, non-transitional).
        Case{"http://b\xC3\xBC" "cher.de/p", "http://xn--bcher-kva.de/p"},
        Case{"HTTP://B\xC3\x9C" "CHER.DE/", "http://xn--bcher-kva.de/"},
        Case{"http://b%C3%BC" "cher.de/", "http://xn--bcher-kva.de/"},
        Case{"https://\xE6\x97\xA5\xE6\x9C\xAC.jp:8443/x", "https://xn--wgv71a.jp:8443/x"},
        Case{"http://fa\xC3\x9F.de/", "http://xn--fa-hia.de/"},
        Case{"http://XN--BCHER-KVA.de/", "http://xn--bcher-kva.de/"},
        Case{"http://ab--c.-d.b\xC3\xBC" "cher.de/", "http://ab--c.-d.xn--bcher-kva.de/"},
        Case{"http://a\xE3\x80\x82" "b\xC3\xBC/", "http://a.xn--b-eha/"},  // ideographic full stop
        Case{"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", "http://ex.com/"},  // full-width letters
        Case{"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", "http://127.0.0.1/"},
        Case{"http://b\xC2\xAD\xC3\xBC.de/", "http://xn--b-eha.de/"},  // a soft hyphen is dropped
        // Hyphens and DNS lengths are not checked, in labels outside ASCII too.
        Case{"http://-\xEF\xBD\x82/", "http://-b/"},
        Case{"http://\xC3\xBC-.-\xC3\xBC/", "http://xn----dha.xn----eha/"},
        Case{"http://ab--\xC3\xBC/", "http://xn--ab---3ra/"},
        Case{"http://\xC3\xBC" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/",
             "http://xn--aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa-tgh/"},
        Case{"http://\xC3\xBC..b/", "http://xn--tda..b/"},
        // Labels end at each of the four full stops, written or percent-encoded.
        Case{"http://a\xE3\x80\x82" "b-\xEF\xBC\x8E-c\xEF\xBD\xA1" "d/", "http://a.b-.-c.d/"},
        Case{"http://1\xE3\x80\x82" "2\xEF\xBC\x8E" "3\xEF\xBD\xA1" "4/", "http://1.2.3.4/"},
        Case{"http://a%E3%80%82" "b/", "http://a.b/"},
        // Symbols that UTS #46 keeps.
        Case{"http://\xE2\x98\x95.com/", "http://xn--53h.com/"},
        Case{"http://\xF0\x9F\x98\x80/", "http://xn--e28h/"},
        Case{"http://\xE2\x82\xAC/", "http://xn--lzg/"},
        Case{"http://\xD8\xA8\xD9\x80\xD8\xA8/", "http://xn--ngba5e/"},  // a tatweel
        // Mappings newer than Unicode 15.0: capital sharp s, Georgian capitals, Hangul fillers.
        Case{"http://\xE1\xBA\x9E.com/", "http://xn--zca.com/"},
        Case{"http://STRA\xE1\xBA\x9E" "E.de/", "http://xn--strae-oqa.de/"},
        Case{"http://\xE1\x82\xA0.ge/", "http://xn--rkj.ge/"},
        Case{"http://a\xE3\x85\xA4" "b.com/", "http://ab.com/"},
        // The bidi rule holds across the labels of a domain; a joiner after a virama.
        Case{"http://a.\xD7\x90/", "http://a.xn--4db/"},
        Case{"http://a.xn--4db/", "http://a.xn--4db/"},
        Case{"http://\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7/", "http://xn--11b2ezcw70k/"},
        Case{"sc://h%20x/", "sc://h%20x/"},
        // file URLs.
        Case{"file:///C:/x/../..", "file:///C:/"},
        Case{"file://localhost/etc/hosts", "file:///etc/hosts"},
        Case{"file:/etc", "file:///etc"},
        Case{"FILE:c:\\x", "file:///c:/x"},
        Case{"file://C|/x", "file:///C:/x"},
        Case{"file://server/share", "file://server/share"},
        // Non-special URLs: opaque paths and the "/." guard.
        Case{"mailto:User@Example.com", "mailto:User@Example.com"},
        Case{"foo:/.//p", "foo:/.//p"},
        Case{"foo:/a/../b", "foo:/b"},
        Case{"javascript:alert(1)", "javascript:alert(1)"},
        // Rejected: empty, relative, malformed.
        Case{"", nullptr},
        Case{"   \t ", nullptr},
        Case{"//example.com/a", nullptr},
        Case{"/path", nullptr},
        Case{"example.com", nullptr},
        Case{"?x=1", nullptr},
        Case{"1http://x/", nullptr},
        Case{"ht tp://x/", nullptr},
        Case{":foo", nullptr},
        Case{"http://", nullptr},
        Case{"http:///", nullptr},
        Case{"http://:80/", nullptr},
        Case{"http://user@/", nullptr},
        Case{"http://example.com:99999/", nullptr},
        Case{"http://example.com:65536/", nullptr},
        Case{"http://example.com:8a/", nullptr},
        Case{"http://exa mple.com/", nullptr},
        Case{"http://a<b/", nullptr},
        Case{"http://a%25b/", nullptr},
        Case{"http://a%00b/", nullptr},
        Case{"http://256.0.0.1/", nullptr},
        Case{"http://1.2.3.4.5/", nullptr},
        Case{"http://1.2.3.09/", nullptr},
        Case{"http://[::1/", nullptr},
        Case{"http://[1::2::3]/", nullptr},
        Case{"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
        Case{"http://[::1.2.3]/", nullptr},
        // Domains that UTS #46 refuses.
        Case{"http://a\xE2\x80\x8D" "b.com/", nullptr},  // a joiner out of its context
        Case{"http://a\xD7\x90.com/", nullptr},            // left-to-right and right-to-left in one label
        Case{"http://xn--a.com/", nullptr},                  // not Punycode of anything valid
        Case{"http://xn--/", nullptr},
        Case{"http://xn--kvakvav/", nullptr},
        Case{"http://xn--abc-/", nullptr},                  // Punycode of letters in ASCII only
        Case{"http://xn--xn---epa/", nullptr},              // decodes to a label that begins with "xn--"
        Case{"http://1a.\xD7\x90/", nullptr},              // a label that starts with a digit in a bidi domain
        Case{"http://xn--4db.1a/", nullptr},
        Case{"http://a\xEF\xBC\x9C" "b/", nullptr},        // full-width "<" becomes "<"
        Case{"http://\xC3\xBC.1/", nullptr},              // ends in a number that is no IPv4 address
        Case{"http://b%FF" "cher.de/", nullptr},             // not UTF-8
        Case{"http://\xC2\xAD/", nullptr},                  // nothing left after mapping
        Case{"http://b%00\xC3\xBC.de/", nullptr},
        Case{"http://b\xC3\xBC\xEF\xBC\x8F" "x.de/", nullptr},  // full-width solidus becomes "/"
        Case{"sc://a b/", nullptr},
        Case{"sc://a[b/", nullptr},
        Case{"cloudkit-icloud.com.vesk.brimvale://call back?x", nullptr},
        Case{"cloudkit-icloud.com.vesk.brimvale://:1/", nullptr}));

TEST(Url, Accessors) {
  auto url = Url::parse("HTTPS://User:Pw@Example.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "User");
  EXPECT_EQ(url->password(), "Pw");
  EXPECT_EQ(url->host(), std::optional<std::string>("example.com"));
  EXPECT_EQ(url->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), std::optional<std::string>("q=1"));
  EXPECT_EQ(url->fragment(), std::optional<std::string>("frag"));
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());
}

TEST(Url, CallbackAccessors) {
  auto url = Url::parse("CloudKit-iCloud.com.vesk.brimvale://callback?ckWebAuthToken=x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "cloudkit-icloud.com.vesk.brimvale");
  EXPECT_EQ(url->host(), std::optional<std::string>("callback"));
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->path(), "");
  EXPECT_EQ(url->query(), std::optional<std::string>("ckWebAuthToken=x"));
  EXPECT_EQ(url->fragment(), std::nullopt);
  EXPECT_FALSE(url->is_special());
}

TEST(Url, NoQueryAndEmptyQuery) {
  EXPECT_EQ(Url::parse("foo://h")->query(), std::nullopt);
  EXPECT_EQ(Url::parse("foo://h?")->query(), std::optional<std::string>(""));
  EXPECT_EQ(Url::parse("foo://h#x?y")->query(), std::nullopt);
  EXPECT_EQ(Url::parse("foo://h#x?y")->fragment(), std::optional<std::string>("x?y"));
}

TEST(Url, OpaqueAndNullHost) {
  auto url = Url::parse("mailto:a@b");
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->has_opaque_path());
  EXPECT_EQ(url->host(), std::nullopt);
  EXPECT_EQ(url->path(), "a@b");
  auto file = Url::parse("file:///tmp/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->host(), std::optional<std::string>(""));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormUrlencoded, Splitting) {
  EXPECT_EQ(shell::url::form_urlencoded_parse(""), Pairs{});
  EXPECT_EQ(shell::url::form_urlencoded_parse("a=b&&c"), (Pairs{{"a", "b"}, {"c", ""}}));
  EXPECT_EQ(shell::url::form_urlencoded_parse("&=x&a=b=c&"), (Pairs{{"", "x"}, {"a", "b=c"}}));
  EXPECT_EQ(shell::url::form_urlencoded_parse("a="), (Pairs{{"a", ""}}));
}

TEST(FormUrlencoded, Decoding) {
  EXPECT_EQ(shell::url::form_urlencoded_parse("a+b=c+d%2B"), (Pairs{{"a b", "c d+"}}));
  EXPECT_EQ(shell::url::form_urlencoded_parse("ckWeb%41uthToken=1"), (Pairs{{"ckWebAuthToken", "1"}}));
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%zz%4%"), (Pairs{{"x", "%zz%4%"}}));
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%E3%81%82"), (Pairs{{"x", "\xE3\x81\x82"}}));
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%3D%26"), (Pairs{{"x", "=&"}}));
}

TEST(FormUrlencoded, InvalidUtf8BecomesReplacementPerMaximalSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%FF")[0].second, fffd);
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=a%F0%9Fb")[0].second, "a" + fffd + "b");
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%E0%80")[0].second, fffd + fffd);
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%ED%A0%80")[0].second, fffd + fffd + fffd);
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%C0%AF")[0].second, fffd + fffd);
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%F4%90%80%80")[0].second, fffd + fffd + fffd + fffd);
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%E3%81")[0].second, fffd);
  EXPECT_EQ(shell::url::form_urlencoded_parse("x=%E3%81A")[0].second, fffd + "A");
}

}  // namespace
