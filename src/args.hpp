// Argument extraction: how every command reads a key of the page's argument object.
//
// Each reader returns the value, or the whole argument refusal
//   "invalid args `KEY` for command `NAME`: REASON"
// with NAME the call's command name. Reasons:
// - a bytes payload: "command NAME expected a value for key KEY but the IPC call used a bytes payload"
// - no such key (or the arguments are no object): "command NAME missing required key KEY"
//   (for arg_optional_string a missing key is no refusal: it gives "absent")
// - a value of the wrong JSON type or out of range: the JSON reader's description, for example
//   "invalid type: string \"5\", expected i64", "invalid type: floating point `5.0`, expected i64",
//   "invalid value: integer `-1`, expected u32", "invalid type: null, expected a string".
// Numbers: only integers written without fraction and exponent are integers (3 is; 3.0 and 3e0
// are floating point, as the JSON parser keeps them); integers beyond the unsigned 64-bit range
// are floating point too. Keys that nobody reads are ignored. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace app {

// Text: a JSON string.
shell::Result<std::string> arg_string(const shell::Invoke& call, std::string_view key);
// Optional text: a JSON string; null or a missing key give nullopt.
shell::Result<std::optional<std::string>> arg_optional_string(const shell::Invoke& call, std::string_view key);
// 64-bit signed integer.
shell::Result<std::int64_t> arg_i64(const shell::Invoke& call, std::string_view key);
// 32-bit unsigned integer.
shell::Result<std::uint32_t> arg_u32(const shell::Invoke& call, std::string_view key);
// Byte array: a JSON array of integers from 0 to 255 (possibly empty).
shell::Result<std::vector<std::uint8_t>> arg_bytes(const shell::Invoke& call, std::string_view key);
// Boolean: true or false.
shell::Result<bool> arg_bool(const shell::Invoke& call, std::string_view key);

// "invalid args `KEY` for command `NAME`: REASON".
std::string args_refusal(std::string_view command, std::string_view key, std::string_view reason);

// The JSON reader's word for what a value is: "null", "boolean `true`", "integer `5`",
// "floating point `5.0`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// A double as the JSON reader writes it (shortest round-trip digits): "5.0", "0.1", "1e16",
// "1.5e-7", "-0.0".
std::string format_float(double value);

}  // namespace app
