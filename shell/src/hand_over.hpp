// The single instance's hand-over message, the same for every platform's transport.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::single_instance {

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const HandOver&) const = default;
};

// "cwd\0a0\0a1\0…": each text followed by one NUL byte. The texts are sent as they are (bytes);
// a NUL inside one (which no path or argument can hold) would end it there.
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);

// The texts of a whole message: each piece up to a NUL, decoded as UTF-8 with U+FFFD for each
// invalid sequence; the first is the working directory, the others, in order, the argument list.
// nullopt when the message is empty or its last text has no NUL (it was cut off).
std::optional<HandOver> decode_message(std::string_view data);

}  // namespace shell::single_instance
