/*
 * Implements the non-template helpers from text.hpp and drives the header's UTF-8 decoder. Lossy
 * decoding first measures the well-formed prefix with the word-at-a-time scanner and returns the
 * input unchanged when the prefix covers all of it. Otherwise decode_after copies the prefix and
 * runs for_each_utf8_piece over the rest. debug_quoted also walks code points with that decoder
 * and consults a sorted range table to decide escapes. No state is shared between calls.
 */
#include "text/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

namespace text {

// The encoded length is chosen by value range. For example, U+00E9 becomes 0xC0|3 = 0xC3 followed
// by 0x80|0x29 = 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t utf8_well_formed_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  while (i < n) {
    // memcpy reads 8 bytes without any alignment requirement, and the loop stops at the first word
    // with a high bit set. For example, "abcdefgh\xC3\xA9" skips the first word and sets i to 8,
    // then checks 0xC3 byte by byte.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    std::uint64_t word = 0;
    while (i + sizeof word <= n) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & kHighBits) break;
      i += sizeof word;
    }
    // When fewer than 8 bytes remain, trailing ASCII is consumed one byte per pass through the
    // lead < 0x80 branch below.
    if (i == n) break;
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The same bounds as the decoder: no overlong forms, no surrogates, nothing past U+10FFFF.
    std::size_t length = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      // A continuation byte, C0, C1 or F5–FF cannot start a sequence, so the prefix ends just
      // before it.
      return i;
    }
    // Only the second byte has a narrowed range; later bytes only need the form 10xxxxxx. For
    // example, E0 80 fails because 0x80 < 0xA0 would be an overlong form. A sequence cut short by
    // the end of input also ends the prefix there.
    if (n - i < length || at(i + 1) < lower || at(i + 1) > upper) return i;
    for (std::size_t k = 2; k < length; ++k) {
      if ((at(i + k) & 0xC0) != 0x80) return i;
    }
    i += length;
  }
  return n;
}

namespace {

// The well-formed prefix as it is, then the rest piece by piece (the prefix ends between two
// sequences, so the rest decodes as it would have in place).
std::string decode_after(std::string out, std::string_view rest) {
  out.reserve(out.size() + rest.size());
  // Well-formed sequences are copied as they are; only ill-formed subparts are rewritten.
  for_each_utf8_piece(rest, [&](char32_t cp, std::string_view raw, bool valid) {
    if (valid) {
      out.append(raw);
    } else {
      // Each ill-formed subpart becomes the three bytes EF BF BD, so the output can grow past the
      // reserved size.
      append_utf8(out, cp);
    }
  });
  return out;
}

}  // namespace

std::string utf8_decode_lossy(std::string_view bytes) {
  const std::size_t prefix = utf8_well_formed_prefix(bytes);
  if (prefix == bytes.size()) return std::string(bytes);
  return decode_after(std::string(bytes.substr(0, prefix)), bytes.substr(prefix));
}

std::string utf8_decode_lossy(std::string&& bytes) {
  // The argument is moved from on both paths. The well-formed case returns this same storage.
  std::string owned = std::move(bytes);  // taken either way: the raw bytes end here
  const std::size_t prefix = utf8_well_formed_prefix(owned);
  if (prefix == owned.size()) return owned;
  return decode_after(owned.substr(0, prefix), std::string_view(owned).substr(prefix));
}

std::u32string to_code_points(std::string_view bytes) {
  std::u32string out;
  // Each decoded piece uses at least one byte, so the byte count is an upper bound on the number
  // of code points.
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](char32_t c) { out += c; });
  return out;
}

std::string to_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

std::string percent_decode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Both digits must be present, so a trailing "%4" stays literal. For example, "a%41b" becomes
    // "aAb". With "%zz" or "%%41", only the '%' is emitted on this pass and scanning continues at
    // the next byte, so "%%41" becomes "%A".
    if (bytes[i] == '%' && i + 2 < bytes.size()) {
      const int hi = hex_value(static_cast<unsigned char>(bytes[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(bytes[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += bytes[i];
  }
  return out;
}

namespace {

// Both bounds are inclusive.
struct Range {
  char32_t lo, hi;
};

// Characters written as \u{..}: not printable (control, format, separators
// other than the space, private use, noncharacters) or grapheme-extending (combining marks,
// variation selectors). A compact table that covers the characters a
// message can realistically hold; unassigned code points are not listed.
constexpr Range kEscaped[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x0600, 0x0605},
    {0x0610, 0x061A},   {0x061C, 0x061C},   {0x064B, 0x065F},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180B, 0x180F},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},
    {0x3000, 0x3000},   {0x302A, 0x302F},   {0x3099, 0x309A},   {0xD800, 0xDFFF},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool escaped_in_debug(char32_t cp) {
  // This matches any code point whose low 16 bits are FFFE or FFFF, for example 0x1FFFE, without
  // listing one range per plane.
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // the last two code points of every plane
  // The early return relies on kEscaped being sorted and disjoint: once cp is below a range's lo,
  // no later range can contain it.
  for (const auto& r : kEscaped) {
    if (cp < r.lo) return false;
    if (cp <= r.hi) return true;
  }
  return false;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for_each_code_point(text, [&](char32_t cp) {
    switch (cp) {
      case U'"': out += "\\\""; return;
      case U'\\': out += "\\\\"; return;
      case U'\n': out += "\\n"; return;
      case U'\r': out += "\\r"; return;
      case U'\t': out += "\\t"; return;
      case U'\0': out += "\\0"; return;
      default: break;
    }
    if (escaped_in_debug(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      append_utf8(out, cp);
    }
  });
  out.push_back('"');
  return out;
}

}  // namespace text
