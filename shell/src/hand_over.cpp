/*
 * Turns the single-instance hand-over into bytes and back. Each text, the working directory first
 * and then every argument, is followed by one NUL byte, so "d\0a\0b\0" holds cwd "d" and args
 * ["a", "b"], and "d\0" holds cwd "d" and no args.
 */
#include "hand_over.hpp"

#include "text/text.hpp"

namespace shell::single_instance {

std::string encode_message(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out(cwd);
  out += '\0';
  for (const auto& arg : args) {
    out += arg;
    out += '\0';
  }
  return out;
}

std::optional<HandOver> decode_message(std::string_view data) {
  // The trailing NUL is required, so every find below meets a NUL and never returns npos.
  if (data.empty() || data.back() != '\0') return std::nullopt;
  HandOver out;
  bool first = true;
  std::size_t start = 0;
  while (start < data.size()) {
    const auto nul = data.find('\0', start);
    std::string piece = text::utf8_decode_lossy(data.substr(start, nul - start));
    if (first) {
      out.cwd = std::move(piece);
      first = false;
    } else {
      out.args.push_back(std::move(piece));
    }
    start = nul + 1;
  }
  return out;
}

}  // namespace shell::single_instance
