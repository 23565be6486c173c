// The hand-over text of a second start on arbitrary bytes.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "single_instance.hpp"

namespace {

using fuzz::require;
namespace si = shell::single_instance;

// What one piece of the hand-over text can carry: well-formed UTF-8 without the separator "|"
// and without NUL, which ends the message.
bool carried(std::string_view piece) {
  return fuzz::valid_utf8(piece) && piece.find('|') == std::string_view::npos &&
         piece.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // Whatever arrives decodes to pieces that go back through the codec unchanged.
  const si::HandOver decoded = si::decode_message(input);
  require(carried(decoded.cwd), "the decoded folder is text the codec carries");
  for (const auto& arg : decoded.args) require(carried(arg), "each decoded argument is text the codec carries");
  const std::string encoded = si::encode_message(decoded.cwd, decoded.args);
  require(!encoded.empty() && encoded.back() == '\0', "a message ends with its NUL");
  require(si::decode_message(encoded) == decoded, "decode(encode(decode(x))) == decode(x)");

  // A folder and arguments taken from the input (cut at NUL bytes) come back as they were sent.
  auto pieces = fuzz::split(input, '\0');
  for (const auto& piece : pieces)
    if (!carried(piece)) return 0;
  si::HandOver sent;
  sent.cwd = pieces.front();
  sent.args.assign(pieces.begin() + 1, pieces.end());
  require(si::decode_message(si::encode_message(sent.cwd, sent.args)) == sent, "decode(encode(m)) == m");
  return 0;
}
