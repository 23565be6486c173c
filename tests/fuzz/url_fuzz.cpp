// The URL parser, the UTF-8 decoder and the form-urlencoded parser on arbitrary bytes.
#include <string>

#include "asset_serving.hpp"
#include "text/text.hpp"
#include "fuzz_support.hpp"
#include "shell/url.hpp"

namespace {

using fuzz::require;
namespace url = shell::url;

// Compares every accessor of the two URLs, not only href, so two URLs that serialise alike but
// differ in one component still fail under the label `what`.
void same_url(const url::Url& a, const url::Url& b, const char* what) {
  require(a.href() == b.href() && a.scheme() == b.scheme() && a.username() == b.username() &&
              a.password() == b.password() && a.host() == b.host() && a.port() == b.port() &&
              a.path_segments() == b.path_segments() && a.has_opaque_path() == b.has_opaque_path() &&
              a.query() == b.query() && a.fragment() == b.fragment(),
          what);
}

void check_utf8(std::string_view input) {
  const std::string decoded = text::utf8_decode_lossy(input);
  require(fuzz::valid_utf8(decoded), "utf8_decode_lossy gives well-formed UTF-8");
  require(text::utf8_decode_lossy(decoded) == decoded, "utf8_decode_lossy keeps its own output");
  if (fuzz::valid_utf8(input)) require(decoded == input, "utf8_decode_lossy keeps well-formed UTF-8");
  // utf8_well_formed_prefix returns a length, and it must equal input.size() exactly when
  // fuzz::valid_utf8 accepts the input, so both validity tests agree on every byte string.
  require((text::utf8_well_formed_prefix(input) == input.size()) == fuzz::valid_utf8(input),
          "the well-formed prefix is the whole input exactly for well-formed UTF-8");
  std::string piecewise;
  // Re-encodes each code point the piecewise decoder yields, so ill-formed bytes must come out of
  // for_each_code_point as the same replacements utf8_decode_lossy writes.
  text::for_each_code_point(input, [&](char32_t cp) { text::append_utf8(piecewise, cp); });
  require(decoded == piecewise, "utf8_decode_lossy agrees with the decoder read piece by piece");
  require(text::utf8_decode_lossy(std::string(input)) == decoded, "both overloads of utf8_decode_lossy agree");
  // The asset path decoder implements the same replacement rule on its own.
  if (!input.empty() && input.back() != '/' && input.find('%') == std::string_view::npos) {
    // The leading "/" makes the input a path; the guard keeps out inputs with "%" or a trailing
    // "/", so the asset decoder is compared only where the plain lossy decoding is its whole
    // answer.
    require(shell::relative_asset_path("/" + std::string(input)) == decoded,
            "the asset path decoder and utf8_decode_lossy agree");
  }
}

void check_url(std::string_view input) {
  const auto parsed = url::Url::parse(input);
  // Leading and trailing C0 controls and spaces are stripped, tabs and newlines removed anywhere
  // between characters (here before an ASCII byte, which no UTF-8 sequence continues into).
  std::size_t middle = input.size() / 2;
  while (middle < input.size() && static_cast<unsigned char>(input[middle]) >= 0x80) ++middle;
  // The split point is moved off bytes at or above 0x80: for "aé" (61 C3 A9), middle starts at 1,
  // skips C3 and A9 and ends at 3, so the tab and newline go at the end.
  const std::string padded = "\x01 " + std::string(input.substr(0, middle)) + "\t\n" +
                             std::string(input.substr(middle)) + " \x1f";
  const auto parsed_padded = url::Url::parse(padded);
  require(parsed.has_value() == parsed_padded.has_value(), "padding does not change whether a URL parses");
  if (!parsed) return;
  same_url(*parsed, *parsed_padded, "padding does not change the URL");

  const std::string& href = parsed->href();
  for (const char c : href) require(c >= 0x20 && c <= 0x7E, "the serialisation is printable ASCII");
  require(href.starts_with(parsed->scheme() + ":"), "the serialisation begins with the scheme");
  for (const char c : parsed->scheme()) require(!(c >= 'A' && c <= 'Z'), "the scheme is lower case");
  // A port equal to the scheme's default must not be kept in the parsed URL.
  if (parsed->port()) require(parsed->port() != url::default_port(parsed->scheme()), "a default port is omitted");
  const auto again = url::Url::parse(href);
  require(again.has_value(), "the serialisation parses");
  // Requires the reparsed serialisation to match in every component, so one parse already reaches
  // a fixed point.
  same_url(*parsed, *again, "parse(serialise(parse(x))) == parse(x)");
}

// The form-urlencoded serialiser (alphanumerics and *-._ stay, space becomes "+", every other
// byte %XX), to check the parser against.
std::string form_serialise(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto encode = [](const std::string& s, std::string& out) {
    for (const unsigned char c : s) {
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        // High and low nibbles as two upper-case hex digits: byte 0xC3 becomes "%C3", and "+"
        // (0x2B) becomes "%2B", so it is never read back as a space.
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // "&" goes only between pairs; an empty list serialises to the empty string.
    if (!out.empty()) out += '&';
    encode(name, out);
    out += '=';
    encode(value, out);
  }
  return out;
}

void check_form(std::string_view input) {
  const auto pairs = url::form_urlencoded_parse(input);
  for (const auto& [name, value] : pairs) {
    require(fuzz::valid_utf8(name) && fuzz::valid_utf8(value), "form names and values are well-formed UTF-8");
  }
  // The serialiser escapes every byte outside its small set, so re-parsing must give back the same
  // pairs in the same order, duplicates and empty names included.
  require(url::form_urlencoded_parse(form_serialise(pairs)) == pairs, "parse(serialise(parse(x))) == parse(x)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  // The three checks run on the same bytes and none uses another's result.
  check_utf8(input);
  check_url(input);
  check_form(input);
  return 0;
}
