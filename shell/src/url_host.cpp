// The URL Standard's host parser: IPv4, IPv6, opaque hosts and domains.
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "url_parts.hpp"

namespace shell::url {

namespace {

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::u32string_view> split(std::u32string_view s, char32_t sep) {
  std::vector<std::u32string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    if (pos == std::u32string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// IPv4 number parser. Values saturate above 2^40 (anything that large fails the range checks).
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  for (char32_t c : input) {
    int digit = -1;
    if (radix == 16) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c)) {
      digit = static_cast<int>(c - '0');
      if (radix == 8 && digit > 7) digit = -1;
    }
    if (digit < 0) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kCap) value = kCap;
  }
  return value;
}

bool ends_in_a_number(std::u32string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char32_t c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::u32string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }

  // Serialiser: compress the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best_start == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    unsigned v = address[i];
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

std::optional<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
    percent_encode(out, c, in_c0_control_set);
  }
  return out;
}

bool is_ascii(std::u32string_view s) {
  for (char32_t c : s) {
    if (c > 0x7F) return false;
  }
  return true;
}

bool starts_with_xn(std::u32string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

bool has_xn_label(std::u32string_view domain) {
  for (const std::u32string_view label : split(domain, '.')) {
    if (starts_with_xn(label)) return true;
  }
  return false;
}

// Where the UTS #46 mapping table has moved on from Unicode 15.0, the version of Debian 12's ICU,
// for code points that ICU already knows. Since Unicode 15.1 "ẞ" maps to "ß" (it was "ss", which
// named another host); since Unicode 16.0 capitals that stayed disallowed map to their small
// letters, five CJK compatibility ideographs map to their corrected decompositions, and the Hangul
// fillers and some invisible format characters are ignored. Applied before ICU's own mapping, these
// change nothing under an ICU that has the newer table.
struct NewerMapping {
  char32_t first, last;
  char32_t to;  // the mapping of `first`, `first + 1` maps to `to + 1` ...; 0: ignored
};
constexpr NewerMapping kNewerMappings[] = {
    {0x04C0, 0x04C0, 0x04CF},   {0x10A0, 0x10C5, 0x2D00}, {0x115F, 0x1160, 0},        {0x17B4, 0x17B5, 0},
    {0x180E, 0x180E, 0},        {0x1E9E, 0x1E9E, 0x00DF}, {0x2061, 0x2063, 0},        {0x206A, 0x206F, 0},
    {0x2132, 0x2132, 0x214E},   {0x2183, 0x2183, 0x2184}, {0x3164, 0x3164, 0},        {0xFFA0, 0xFFA0, 0},
    {0x1D173, 0x1D17A, 0},      {0x2F868, 0x2F868, 0x36FC}, {0x2F874, 0x2F874, 0x5F53}, {0x2F91F, 0x2F91F, 0x243AB},
    {0x2F95F, 0x2F95F, 0x7AEE}, {0x2F9BF, 0x2F9BF, 0x45D7},
};

std::string apply_newer_mappings(const std::u32string& domain) {
  std::string out;
  out.reserve(domain.size());
  for (const char32_t c : domain) {
    const auto* m = std::find_if(std::begin(kNewerMappings), std::end(kNewerMappings),
                                 [c](const NewerMapping& entry) { return c >= entry.first && c <= entry.last; });
    if (m == std::end(kNewerMappings)) {
      append_utf8(out, c);
    } else if (m->to != 0) {
      append_utf8(out, m->to + (c - m->first));
    }
  }
  return out;
}

// The UTS #46 processor of domain to ASCII: non-transitional, CheckBidi and CheckJoiners on,
// UseSTD3ASCIIRules off. ICU's processor is immutable once opened, so every thread shares it.
// nullptr when ICU cannot open it (its data missing): then no domain outside ASCII parses.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> processor(
      [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
        return U_SUCCESS(status) ? opened : nullptr;
      }(),
      &uidna_close);
  return processor.get();
}

// ICU always checks hyphens and DNS lengths; with CheckHyphens and VerifyDnsLength off these
// findings are no errors. ICU still converts a label that has only these.
constexpr std::uint32_t kIgnoredErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                         UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                         UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

template <typename Convert>
std::optional<std::string> run_uts46(std::string_view utf8, std::uint32_t& errors, Convert convert) {
  std::string out(utf8.size() * 2 + 64, '\0');
  for (;;) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t length = convert(uts46(), utf8.data(), static_cast<std::int32_t>(utf8.size()), out.data(),
                                        static_cast<std::int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && static_cast<std::size_t>(length) > out.size()) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    errors = info.errors;
    return out;
  }
}

// With CheckHyphens off, a label must not begin with "xn--" once its Punycode is decoded (ICU
// reports that only as a hyphen in the third and fourth place). Such a label comes out as
// "xn--xn--…": only those are decoded again.
bool has_decoded_xn_label(std::string_view ascii) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = ascii.find('.', start);
    const std::string_view label = ascii.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.starts_with("xn--xn--")) {
      std::uint32_t errors = 0;
      const auto decoded = run_uts46(label, errors, uidna_labelToUnicodeUTF8);
      if (!decoded || decoded->starts_with("xn--")) return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// Domain to ASCII (not strict): UTS #46 ToASCII with Transitional_Processing, CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off, CheckBidi and CheckJoiners on. An ASCII domain
// without an "xn--" label is only lower-cased. ICU maps, normalises, splits at the four full stops,
// decodes and checks "xn--" labels, applies the bidi rule across the labels and the joiner rules,
// and encodes Punycode.
std::optional<std::u32string> domain_to_ascii(const std::u32string& domain) {
  std::u32string out;
  if (is_ascii(domain) && !has_xn_label(domain)) {
    out.reserve(domain.size());
    for (char32_t c : domain) out += ascii_lower(c);
  } else {
    if (uts46() == nullptr) return std::nullopt;
    std::uint32_t errors = 0;
    const auto ascii = run_uts46(apply_newer_mappings(domain), errors, uidna_nameToASCII_UTF8);
    if (!ascii || (errors & ~kIgnoredErrors) != 0) return std::nullopt;
    if ((errors & UIDNA_ERROR_HYPHEN_3_4) != 0 && has_decoded_xn_label(*ascii)) return std::nullopt;
    out = to_code_points(*ascii);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// The host parser. `input` is not empty unless `is_opaque`.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::u32string domain = to_code_points(text::percent_decode(to_utf8(input)));
  const std::optional<std::u32string> converted = domain_to_ascii(domain);
  if (!converted) return std::nullopt;
  const std::u32string& ascii_domain = *converted;
  for (char32_t c : ascii_domain) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return to_utf8(ascii_domain);
}

}  // namespace shell::url
