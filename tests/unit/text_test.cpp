// The shared text helpers (text/): UTF-8 decoding, percent-decoding, hex digits, debug quoting.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "text/text.hpp"

namespace {

using text::debug_quoted;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Text, ValidUtf8Unchanged) {
  const std::string text = "a\xC3\xA4\xE3\x81\x82\xF0\x9F\x98\x80";
  EXPECT_EQ(text::utf8_decode_lossy(text), text);
  EXPECT_EQ(text::utf8_decode_lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
}

// Every ill-formed subpart is reported once, with the bytes it was read from; the glob matcher
// turns those bytes into characters of their own and the decoders into one U+FFFD each.
TEST(Text, Utf8PiecesAndTheirBytes) {
  struct Case {
    std::string bytes;
    std::vector<std::pair<std::string, bool>> pieces;
  };
  const std::vector<Case> cases = {
      {"a\xC3\xA4", {{"a", true}, {"\xC3\xA4", true}}},
      {"\xE3\x81" "A", {{"\xE3\x81", false}, {"A", true}}},
      {"\xC0\x80", {{"\xC0", false}, {"\x80", false}}},
      {"\xED\xA0\x80", {{"\xED", false}, {"\xA0", false}, {"\x80", false}}},
      {"\xF4\x90", {{"\xF4", false}, {"\x90", false}}},
      {"\xF0\x9F\x98", {{"\xF0\x9F\x98", false}}},
      {"\xF0\x9F\x98\x80", {{"\xF0\x9F\x98\x80", true}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, bool>> seen;
    text::for_each_utf8_piece(c.bytes, [&](char32_t cp, std::string_view raw, bool valid) {
      if (!valid) {
        EXPECT_EQ(cp, text::kReplacementCharacter);
      }
      seen.emplace_back(std::string(raw), valid);
    });
    EXPECT_EQ(seen, c.pieces) << c.bytes;
  }
  EXPECT_EQ(text::utf8_decode_lossy("\xE3\x81" "A\xFF"), kFffd + "A" + kFffd);
}

// The well-formed prefix is found a word at a time: an ill-formed byte is found wherever it
// falls against the word boundaries, and sequences that straddle a boundary are kept.
TEST(Text, WellFormedPrefixAtEveryOffset) {
  const std::vector<std::string> ill_formed = {"\xFF", "\x80", "\xC0\x80", "\xC3", "\xE0\x80\x80",
                                               "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98"};
  const std::vector<std::string> well_formed = {"\xC3\xA4", "\xE3\x81\x82", "\xF0\x9F\x98\x80", "\xED\x9F\xBF"};
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string before(at, 'a');
    for (const auto& bad : ill_formed) {
      const std::string bytes = before + bad + "tail";
      EXPECT_EQ(text::utf8_well_formed_prefix(bytes), at) << at << " " << debug_quoted(bytes);
      std::string reference;
      text::for_each_code_point(bytes, [&](char32_t cp) { text::append_utf8(reference, cp); });
      EXPECT_EQ(text::utf8_decode_lossy(bytes), reference) << at;
      EXPECT_EQ(text::utf8_decode_lossy(std::string(bytes)), reference) << at;
    }
    for (const auto& good : well_formed) {
      const std::string bytes = before + good + std::string(at % 9, 'z');
      EXPECT_EQ(text::utf8_well_formed_prefix(bytes), bytes.size()) << at << " " << debug_quoted(bytes);
    }
  }
  EXPECT_EQ(text::utf8_well_formed_prefix(""), 0U);
}

// A large well-formed answer body becomes the text without being copied.
TEST(Text, OwnedWellFormedTextKeepsItsStorage) {
  std::string body = std::string(100000, 'a') + "\xE3\x81\x82";
  const char* storage = body.data();
  const std::string text = text::utf8_decode_lossy(std::move(body));
  EXPECT_EQ(text.data(), storage);
  EXPECT_EQ(text.size(), 100003U);
}

TEST(Text, PercentDecodeAndHexDigits) {
  EXPECT_EQ(text::percent_decode("a%41%4a%4A%zz%4%"), "aAJJ%zz%4%");
  EXPECT_EQ(text::percent_decode("%E3%81%82"), "\xE3\x81\x82");
  EXPECT_EQ(text::hex_value('0'), 0);
  EXPECT_EQ(text::hex_value('f'), 15);
  EXPECT_EQ(text::hex_value('F'), 15);
  EXPECT_EQ(text::hex_value('g'), -1);
  EXPECT_EQ(text::hex_value(U'\uFF10'), -1);  // a full-width digit is no hex digit
}

TEST(Text, DebugQuoted) {
  EXPECT_EQ(debug_quoted(""), "\"\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted("\n\r\t"), "\"\\n\\r\\t\"");
  EXPECT_EQ(debug_quoted("\x1b[0m"), "\"\\u{1b}[0m\"");
  EXPECT_EQ(debug_quoted("\xc2\x85"), "\"\\u{85}\"");           // C1 control
  EXPECT_EQ(debug_quoted("a\xe2\x80\xa8" "b"), "\"a\\u{2028}b\"");  // line separator
  EXPECT_EQ(debug_quoted("\xef\xbb\xbf"), "\"\\u{feff}\"");     // BOM
  EXPECT_EQ(debug_quoted("e\xcc\x81"), "\"e\\u{301}\"");        // combining acute accent
  EXPECT_EQ(debug_quoted("\xff" "x"), "\"\xef\xbf\xbd" "x\"");  // invalid UTF-8: U+FFFD
  EXPECT_EQ(debug_quoted("😀 é"), "\"😀 é\"");
}

}  // namespace
