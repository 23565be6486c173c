// The one home of the program's byte and text helpers: UTF-8 decoding, percent-decoding,
// hexadecimal digits and the debug-quoted form of a text. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// The Encoding Standard's UTF-8 decoder (no BOM handling). Calls emit(code_point, raw, valid) for
// each well-formed sequence (valid true) and for each maximal ill-formed subpart (valid false,
// code_point U+FFFD); `raw` is the bytes the piece was read from.
template <class Emit>
void for_each_utf8_piece(std::string_view bytes, Emit emit) {
  unsigned needed = 0, seen = 0;
  char32_t cp = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  std::size_t start = 0;  // first byte of the sequence being read
  std::size_t i = 0;
  const auto reset = [&] {
    needed = seen = 0;
    cp = 0;
    lower = 0x80;
    upper = 0xBF;
  };
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      start = i++;
      if (b <= 0x7F) {
        emit(static_cast<char32_t>(b), bytes.substr(start, 1), true);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        emit(kReplacementCharacter, bytes.substr(start, 1), false);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not consumed: it starts the next sequence.
      reset();
      emit(kReplacementCharacter, bytes.substr(start, i - start), false);
      continue;
    }
    ++i;
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      const char32_t done = cp;
      reset();
      emit(done, bytes.substr(start, i - start), true);
    }
  }
  if (needed != 0) emit(kReplacementCharacter, bytes.substr(start), false);
}

// The same, code points only: U+FFFD for each maximal ill-formed subpart.
template <class Emit>
void for_each_code_point(std::string_view bytes, Emit emit) {
  for_each_utf8_piece(bytes, [&](char32_t cp, std::string_view, bool) { emit(cp); });
}

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// The length of the longest prefix of `bytes` that is well-formed UTF-8 and ends between two
// sequences (all of `bytes` for well-formed input). ASCII runs are skipped a word at a time.
std::size_t utf8_well_formed_prefix(std::string_view bytes);

// Bytes read as UTF-8 with U+FFFD for each maximal ill-formed subpart; the result is valid UTF-8.
// Well-formed input comes back as it is; the overload for an owned text then hands back the
// same storage, with no copy.
std::string utf8_decode_lossy(std::string_view bytes);
std::string utf8_decode_lossy(std::string&& bytes);
inline std::string utf8_decode_lossy(const char* bytes) { return utf8_decode_lossy(std::string_view(bytes)); }
std::u32string to_code_points(std::string_view bytes);
std::string to_utf8(std::u32string_view code_points);

// 0–15 for an ASCII hexadecimal digit, else -1.
int hex_value(char32_t c);
inline bool is_hex_digit(char32_t c) { return hex_value(c) >= 0; }

// "%" followed by two hex digits becomes that byte; every other byte stays.
std::string percent_decode(std::string_view bytes);

// The text in quotation marks with debug escapes (the form in which task failure messages and
// the JSON reader's "string \"...\"" are written): \" \\ \n \r \t \0, and
// \u{hex} for control, format, separator, private-use and combining characters; every other
// character as itself. Invalid UTF-8 is first decoded with utf8_decode_lossy.
std::string debug_quoted(std::string_view text);

}  // namespace text
