// Pieces that the URL parser (url.cpp) and its host parser (url_host.cpp) share. Private to the
// shell library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace shell::url {

// Stands for the end of the input where a code point is read.
inline constexpr char32_t kEof = 0xFFFFFFFF;

inline bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char32_t c) { return text::is_hex_digit(c); }
inline bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
using text::append_utf8;
using text::hex_value;
using text::to_code_points;
using text::to_utf8;

// ---- percent-encode sets

inline bool in_c0_control_set(char32_t c) { return c <= 0x1F || c > 0x7E; }
inline bool in_fragment_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
inline bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
inline bool in_special_query_set(char32_t c) { return in_query_set(c) || c == '\''; }
inline bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
inline bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

using EncodeSet = bool (*)(char32_t);

// UTF-8 percent-encode one code point with an encode set (every byte above 0x7E is in every set).
inline void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (c < 0x80) {
    if (set(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

// The host parser: IPv4, IPv6 in brackets, opaque hosts of non-special URLs, and domains (to
// their ASCII form through UTS #46). The serialised host, or nullopt on failure.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque);

}  // namespace shell::url
