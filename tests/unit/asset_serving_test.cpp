// Serving the application's own content: request path fall-backs, decoding and content types.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "asset_serving.hpp"
#include "context/assets.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The key is appended directly to the directory macro, so its leading "/" serves as the separator.
// An unreadable file records a test failure and returns empty bytes.
Bytes configured(const std::string& key) {
  std::ifstream in(std::string(BRIMVALE_CONFIGURED_WEB_DIR) + key, std::ios::binary);
  EXPECT_TRUE(in.good()) << key;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// For each request, the served body must equal the configured on-disk copy byte for byte, and the
// charset must be utf-8. An extensionless name gets only ".html" appended, so "/config" does not
// reach "/config.js". Wrong case, query strings, spaces, undecodable escapes and NUL bytes find no
// file, so "/index.html" is served rather than an error.
TEST(AssetServing, RequestPathsOfTheProgramsPage) {
  const auto store = context::embedded_assets();
  const struct {
    std::string request;
    const char* served;  // the key whose file is served
    const char* mime;
  } rows[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // ".html" fall-back
      {"/style.css", "/style.css", "text/css"},
      {"style.css", "/style.css", "text/css"},
      {"/style.css/", "/style.css", "text/css"},  // one trailing "/" removed
      {"/st%79le.css", "/style.css", "text/css"},  // a percent-encoded letter
      {"/%73%74%79%6C%65%2E%63%73%73", "/style.css", "text/css"},
      {"/%73%74%79%6c%65.css", "/style.css", "text/css"},
      {"//style.css", "/style.css", "text/css"},
      {"//", "/index.html", "text/html"},
      {"%2F", "/index.html", "text/html"},
      {"/./style.css", "/style.css", "text/css"},
      {"\\style.css", "/style.css", "text/css"},  // backslash separates too
      {"/config.js", "/config.js", "text/javascript"},
      {"/main.js", "/main.js", "text/javascript"},
      {"/config", "/index.html", "text/html"},  // nothing matches: the markup document
      {"/main", "/index.html", "text/html"},
      {"/logo.png", "/index.html", "text/html"},
      {"/images/logo.png", "/index.html", "text/html"},
      {"/STYLE.CSS", "/index.html", "text/html"},
      {"/style.css%20", "/index.html", "text/html"},
      {"/style.css?x=1", "/index.html", "text/html"},
      {"/a/../style.css", "/index.html", "text/html"},  // no path resolution
      {"/%2e%2e/%2e%2e/etc/passwd", "/index.html", "text/html"},
      {"/%", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {"/%ff%fe", "/index.html", "text/html"},
      {std::string("/\0", 2), "/index.html", "text/html"},
      {std::string("/style.css\0", 11), "/index.html", "text/html"},
      {"/style.css%00", "/index.html", "text/html"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("request \"" + r.request + "\"");
    const auto result = shell::serve_asset(store, r.request);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(result.value().key, r.served);
    EXPECT_EQ(result.value().mime_type, r.mime);
    EXPECT_EQ(result.value().charset, "utf-8");
    // The body returned is the decoded file, which is why it can be compared with the uncompressed
    // configured copy.
    EXPECT_TRUE(result.value().body == configured(r.served)) << "served bytes differ from the configured copy";
  }
}

// Traced order: remove one trailing "/", percent-decode, then remove one leading "/". Only "" and
// "/" become "index.html". "//" ends empty, and so does "%2F", since the slash appears only after
// decoding. Broken escapes ("%4", "%zz") stay literal. Invalid UTF-8, whether decoded or raw,
// becomes U+FFFD: once for a cut-off sequence, and once per byte for over-long, surrogate and
// beyond-U+10FFFF forms.
TEST(AssetServing, RelativePaths) {
  const struct {
    std::string request;
    std::string relative;
  } rows[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"//", ""},  // one trailing "/" removed, then the leading one: empty, yet not "index.html"
      {"/a/", "a"},
      {"/a//", "a/"},
      {"/a", "a"},
      {"a", "a"},
      {"%2F", ""},  // decoded after the trailing "/" check, then its leading "/" removed
      {"/a%2F", "a/"},
      {"/%41", "A"},
      {"/%4", "%4"},
      {"/%", "%"},
      {"/%%41", "%A"},
      {"/%zz%41", "%zzA"},
      {"/100%", "100%"},
      {"/%e3%81%82", "\xE3\x81\x82"},
      {"/\xE3\x81\x82", "\xE3\x81\x82"},
      {"/%ff", "\xEF\xBF\xBD"},
      {"/%e3%81", "\xEF\xBF\xBD"},  // a cut-off sequence is one replacement
      {"/%e3%81x", "\xEF\xBF\xBDx"},
      {"/%c0%af", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an over-long form: two
      {"/%ed%a0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three
      {"/%f4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
      {"/%f0%9f%98%80", "\xF0\x9F\x98\x80"},
      {"/\x80", "\xEF\xBF\xBD"},
      {"/%00", std::string("\0", 1)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("request \"" + r.request + "\"");
    EXPECT_EQ(shell::relative_asset_path(r.request), r.relative);
  }
}

// Backslashes become "/", empty and "." segments are dropped, and the result gets one leading "/"
// with no trailing one. ".." is kept as it is, and "" gives "/".
TEST(AssetServing, KeysFromRelativePaths) {
  const struct {
    const char* relative;
    const char* key;
  } rows[] = {
      {"index.html", "/index.html"}, {"a/b", "/a/b"},       {"a\\b", "/a/b"},          {"a//b", "/a/b"},
      {"/a", "/a"},                  {"a/", "/a"},          {"./a", "/a"},             {"a/./b", "/a/b"},
      {"a/../b", "/a/../b"},         {"", "/"},             {"\\\\", "/"},              {"style.css/index.html", "/style.css/index.html"},
  };
  for (const auto& r : rows) EXPECT_EQ(shell::asset_key(r.relative), r.key) << r.relative;
}

// The match is exact and case-sensitive on ".html", ".css" and ".js". A bare "/html" has no
// extension and gets application/octet-stream.
TEST(AssetServing, ContentTypes) {
  const struct {
    const char* name;
    const char* mime;
  } rows[] = {
      {"/index.html", "text/html"},        {"/style.css", "text/css"},     {"/main.js", "text/javascript"},
      {"/a.png", "application/octet-stream"}, {"/html", "application/octet-stream"},
      {"/x.HTML", "application/octet-stream"}, {"", "application/octet-stream"},
  };
  for (const auto& r : rows) EXPECT_EQ(shell::asset_mime_type(r.name), r.mime) << r.name;
}

// The buffer is the encoder's bound plus slack. BrotliEncoderCompress overwrites `size` with the
// real length, and the buffer is then trimmed to that length. A failed compression records a test
// failure.
Bytes brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
  Bytes out(size);
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A store over our own files, some of them damaged.
class OwnStore {
 public:
  // entries_ is filled in a second pass, after keys_ and values_ stop growing, so no later
  // push_back relocates the elements each entry was built from.
  explicit OwnStore(std::vector<std::pair<std::string, Bytes>> files) {
    for (auto& [k, v] : files) {
      keys_.push_back(k);
      values_.push_back(std::move(v));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], values_[i]});
  }
  context::EmbeddedAssetStore store() const { return context::EmbeddedAssetStore(entries_, {}, {}); }

 private:
  std::vector<std::string> keys_;
  std::vector<Bytes> values_;
  std::vector<context::AssetEntry> entries_;
};

// A stream cut short by 3 bytes and one with every odd-indexed byte inverted must both fail to
// decode. serve_asset then moves on to its next candidate as if the file were absent: "/cut" falls
// through to "/cut.html", and "/broken.css" ends at the markup document.
TEST(AssetServing, DamagedStreamsFallBackLikeMissingFiles) {
  Bytes cut = brotli(std::string(500, 'c') + "\r\n");
  cut.resize(cut.size() - 3);
  Bytes broken = brotli("body { color: red; }\r\n" + std::string(300, ' '));
  for (std::size_t i = 1; i < broken.size(); i += 2) broken[i] = static_cast<std::uint8_t>(~broken[i]);

  const OwnStore own({{"/index.html", brotli("<p>home</p>\r\n")},
                      {"/about.html", brotli("<p>about</p>\r\n")},
                      {"/docs/index.html", brotli("<p>docs</p>\r\n")},
                      {"/cut", cut},
                      {"/cut.html", brotli("<p>cut page</p>\r\n")},
                      {"/broken.css", broken},
                      {"/page.js", brotli("let x = 1;\r\n")}});
  const auto store = own.store();
  const struct {
    const char* request;
    const char* body;
    const char* mime;
  } rows[] = {
      {"/", "<p>home</p>\r\n", "text/html"},
      {"/about", "<p>about</p>\r\n", "text/html"},
      {"/docs", "<p>docs</p>\r\n", "text/html"},  // "/index.html" fall-back
      {"/docs/", "<p>docs</p>\r\n", "text/html"},
      {"/cut", "<p>cut page</p>\r\n", "text/html"},  // the damaged "/cut" is skipped for "/cut.html"
      {"/broken.css", "<p>home</p>\r\n", "text/html"},  // damaged: in the end the markup document
      {"/page.js", "let x = 1;\r\n", "text/javascript"},
      {"/nothing", "<p>home</p>\r\n", "text/html"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    const auto result = shell::serve_asset(store, r.request);
    ASSERT_TRUE(result.ok()) << result.error().text;
    EXPECT_EQ(std::string(result.value().body.begin(), result.value().body.end()), r.body);
    EXPECT_EQ(result.value().mime_type, r.mime);
  }
}

// The error names the relative path, not the key ("/a/b/" gives "a/b"), with kind Missing. When
// "/index.html" itself is absent, the fall-back ends in this error rather than a body.
TEST(AssetServing, NotFoundNamesTheRelativePath) {
  const OwnStore own({{"/only.js", brotli("1;\r\n")}});
  const auto store = own.store();
  const struct {
    std::string request;
    std::string error;
  } rows[] = {
      {"/", "asset not found: index.html"},
      {"", "asset not found: index.html"},
      {"/missing.png", "asset not found: missing.png"},
      {"/a/b/", "asset not found: a/b"},
      {"/x%41y", "asset not found: xAy"},
      {"/%ff", "asset not found: \xEF\xBF\xBD"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    const auto result = shell::serve_asset(store, r.request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text, r.error);
    EXPECT_EQ(result.error().kind, shell::ErrorKind::Missing);
  }
  // Even a store with no entries reports the same not-found text, rather than failing differently.
  const context::EmbeddedAssetStore empty({}, {}, {});
  EXPECT_EQ(shell::serve_asset(empty, "/index.html").error().text, "asset not found: index.html");
  // An exact match is still served in a store that has no "/index.html".
  const auto only = shell::serve_asset(store, "/only.js");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only.value().mime_type, "text/javascript");
}

// Huge, repetitive and random requests must always succeed and resolve to one of the four embedded
// files; any request that lands on "/index.html" must return its configured bytes.
TEST(AssetServing, NeverFailsOnArbitraryInput) {
  const auto store = context::embedded_assets();
  const Bytes index = configured("/index.html");
  std::vector<std::string> inputs = {
      std::string(1 << 20, '/'),
      std::string(1 << 20, '%'),
      std::string(1 << 18, '\\'),
      std::string(1 << 20, 'a'),
      std::string(1 << 20, '\0'),
  };
  std::string long_path;
  // 100000 repeats of a three-byte character escape plus "/": about a megabyte of valid multi-byte
  // segments.
  for (int i = 0; i < 100000; ++i) long_path += "%e3%81%82/";
  inputs.push_back(long_path);
  std::mt19937 rng(12345);  // fixed seed: the same inputs every run
  // Explicit lengths keep the embedded NUL in the second literal, which a plain C-string
  // constructor would stop at. The first literal contributes exactly 16 characters.
  const std::string alphabet = std::string("/\\%.azAZ09-_?#~ ", 16) + std::string("\0\x80\xff\xe3", 4);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    for (int j = 0; j < len; ++j) {
      // About one character in four is a random byte of any value, taken from outside the
      // alphabet.
      if (rng() % 4 == 0) s += static_cast<char>(rng() % 256);
      else s += alphabet[rng() % alphabet.size()];
    }
    inputs.push_back(std::move(s));
  }
  for (const auto& in : inputs) {
    const auto result = shell::serve_asset(store, in);
    ASSERT_TRUE(result.ok()) << "input of " << in.size() << " bytes";
    const std::string& key = result.value().key;
    ASSERT_TRUE(key == "/index.html" || key == "/style.css" || key == "/config.js" || key == "/main.js") << key;
    if (key == "/index.html") {
      ASSERT_TRUE(result.value().body == index);
    }
  }
}

}  // namespace
