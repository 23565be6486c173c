// The hand-over message of a second start (texts each ended by a NUL byte) on arbitrary bytes.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "single_instance.hpp"

namespace {

using fuzz::require;
namespace si = shell::single_instance;

// What a text of a message can carry: anything well-formed without NUL, "|" included.
bool carried(std::string_view text) { return fuzz::valid_utf8(text) && text.find('\0') == std::string_view::npos; }

void check_decode(std::string_view input) {
  const auto decoded = si::decode_message(input);
  require(si::decode_message(input) == decoded, "decoding is deterministic");
  // Whole exactly when the last text has its NUL: an empty or cut-off message is none.
  require(decoded.has_value() == (!input.empty() && input.back() == '\0'), "a message is whole exactly when it ends in NUL");
  if (!decoded) return;

  // One text per NUL, in order: well-formed ones as they were, others with replacements only.
  std::vector<std::string> raw = fuzz::split(input, '\0');
  raw.pop_back();  // what follows the last NUL: nothing
  require(raw.size() == 1 + decoded->args.size(), "one text per NUL");
  bool all_valid = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& text = i == 0 ? decoded->cwd : decoded->args[i - 1];
    require(carried(text), "a decoded text is well-formed and holds no NUL");
    if (fuzz::valid_utf8(raw[i])) {
      require(text == raw[i], "a well-formed text arrives unchanged");
    } else {
      all_valid = false;
      require(text.find("\xEF\xBF\xBD") != std::string::npos, "an ill-formed text carries a replacement");
    }
  }

  // What was decoded goes through the codec again unchanged.
  const std::string encoded = si::encode_message(decoded->cwd, decoded->args);
  require(si::decode_message(encoded) == decoded, "decode(encode(decode(x))) == decode(x)");
  if (all_valid) require(encoded == input, "a well-formed message is its own encoding");
}

// A working directory and arguments taken from the input (cut at NUL bytes) come back as sent.
void check_round_trip(std::string_view input) {
  const auto texts = fuzz::split(input, '\0');
  if (!std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return carried(t); })) return;
  const si::HandOver sent{texts.front(), std::vector<std::string>(texts.begin() + 1, texts.end())};
  const std::string encoded = si::encode_message(sent.cwd, sent.args);
  // Each text followed by its NUL, nothing else.
  require(encoded == std::string(input) + '\0', "the encoding is each text followed by NUL");
  require(si::decode_message(encoded) == sent, "decode(encode(m)) == m");
  // Without its last byte: cut off inside its last text, which is lost with the message; or, when
  // that text was an empty argument, the same message without it.
  const auto cut = si::decode_message(std::string_view(encoded).substr(0, encoded.size() - 1));
  if (sent.args.empty() || !sent.args.back().empty()) {
    require(!cut, "a message without its last NUL is none");
  } else {
    si::HandOver shorter = sent;
    shorter.args.pop_back();
    require(cut == shorter, "a message without its last empty argument keeps the others");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_decode(input);
  check_round_trip(input);
  return 0;
}
