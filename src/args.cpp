// Argument extraction. The reasons are worded as a typed JSON reader words them: "invalid type: <found>, expected <wanted>" for a value of the
// wrong kind, "invalid value: <found>, expected <wanted>" for an integer out of range.

#include "args.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text/text.hpp"

namespace app {

namespace {

using json = nlohmann::json;

// What a reader yields for one key before the refusal frame is put around its reason.
template <class T>
using Read = shell::Result<T>;

shell::Error invalid(std::string reason) { return shell::Error{shell::ErrorKind::Invalid, std::move(reason)}; }

// The whole refusal of one key.
shell::Error refusal(const shell::Invoke& call, std::string_view key, std::string_view reason) {
  // Every refusal has the same Invalid kind; only its text, built by args_refusal, names the key,
  // the command and the reason.
  return invalid(args_refusal(call.command, key, reason));
}

// Used for a value of the wrong JSON kind, while invalid_value is used for an integer of the right
// kind that lies outside T's range.
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const json& v, std::string_view expected) {
  return "invalid value: " + describe_json_value(v) + ", expected " + std::string(expected);
}

// The key's value, or the refusal when there is none to read; nullptr when the key is missing
// and `optional` is set.
shell::Result<const json*> lookup(const shell::Invoke& call, std::string_view key, bool optional) {
  // Checked before the key is looked up, so a bytes payload is refused even for a key that
  // `optional` would allow to be missing.
  if (call.bytes_payload) {
    return refusal(call, key, "command " + call.command + " expected a value for key " + std::string(key) +
                                  " but the IPC call used a bytes payload");
  }
  // Arguments that are not an object are treated as if the key were missing.
  if (call.args.is_object()) {
    auto it = call.args.find(key);
    if (it != call.args.end()) return &*it;
  }
  if (optional) return nullptr;
  return refusal(call, key, "command " + call.command + " missing required key " + std::string(key));
}

// An integer of type T in [min, max], named `expected` ("i64", "u32", "u8") in reasons.
template <class T>
Read<T> integer(const json& v, std::string_view expected) {
  // A non-negative integer is stored as unsigned, so only the upper bound needs checking; for
  // example 4294967296 read as "u32" fails with "invalid value: integer `4294967296`, expected
  // u32".
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return invalid(invalid_value(v, expected));
    }
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    // For an unsigned T, any negative number is out of range; for example -1 read as "u32" gives
    // "invalid value: integer `-1`, expected u32".
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return invalid(invalid_value(v, expected));
      }
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return invalid(invalid_value(v, expected));
      }
    }
    return static_cast<T>(i);
  }
  // Floats, strings, null, arrays and objects all end here as a type error; for example 5.0 read
  // as "i64" gives "invalid type: floating point `5.0`, expected i64".
  return invalid(invalid_type(v, expected));
}

template <class T>
shell::Result<T> framed(const shell::Invoke& call, std::string_view key, Read<T> read) {
  // A successful read passes through unchanged; a failed read keeps its reason text and puts the
  // refusal frame around it.
  if (read.ok()) return read;
  return refusal(call, key, read.error().text);
}

}  // namespace

std::string args_refusal(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += reason;
  return out;
}

std::string format_float(double value) {
  // The shortest digits that read back as the same double, laid out as the ryu formatter does:
  // positional up to 16 digits before the point ("5.0", "12.34", "0.001234"), else exponent
  // form without "+" ("1e16", "1.5e-7").
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  // The sign is kept for zero, so -0.0 gives "-0.0".
  if (value == 0) return out + "0.0";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back as the same double;
  // the loop below strips the point so that only the significant digits remain.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // "d.ddde±XX"
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the sign of the exponent, so both "+01" and "-07" are read.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // value = digits × 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // Example: 5.0 is "5e+00", so digits is "5", k is 0 and kk is 1, which gives "5.0". For 1e16, k
  // is 16 and kk is 17, which is too wide, so it falls to the exponent form "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + format_float(v.get<double>()) + "`";
    case json::value_t::string:
      return "string " + text::debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  // Only a discarded value reaches this line.
  return "unit value";
}

shell::Result<std::string> arg_string(const shell::Invoke& call, std::string_view key) {
  auto found = lookup(call, key, false);
  if (!found.ok()) return found.error();
  const json& v = *found.value();
  if (v.is_string()) return v.get<std::string>();
  return refusal(call, key, invalid_type(v, "a string"));
}

shell::Result<std::optional<std::string>> arg_optional_string(const shell::Invoke& call, std::string_view key) {
  using R = shell::Result<std::optional<std::string>>;
  auto found = lookup(call, key, true);
  if (!found.ok()) return found.error();
  // Null is treated the same as a missing key, so both give nullopt instead of a refusal.
  if (!found.value() || found.value()->is_null()) return R(std::nullopt);
  const json& v = *found.value();
  if (v.is_string()) return R(std::optional<std::string>(v.get<std::string>()));
  return refusal(call, key, invalid_type(v, "a string"));
}

shell::Result<std::int64_t> arg_i64(const shell::Invoke& call, std::string_view key) {
  auto found = lookup(call, key, false);
  if (!found.ok()) return found.error();
  return framed(call, key, integer<std::int64_t>(*found.value(), "i64"));
}

shell::Result<std::uint32_t> arg_u32(const shell::Invoke& call, std::string_view key) {
  auto found = lookup(call, key, false);
  if (!found.ok()) return found.error();
  return framed(call, key, integer<std::uint32_t>(*found.value(), "u32"));
}

shell::Result<std::vector<std::uint8_t>> arg_bytes(const shell::Invoke& call, std::string_view key) {
  auto found = lookup(call, key, false);
  if (!found.ok()) return found.error();
  const json& v = *found.value();
  // An empty array gives an empty vector.
  if (!v.is_array()) return refusal(call, key, invalid_type(v, "a sequence"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(v.size());
  for (const json& element : v) {
    auto b = integer<std::uint8_t>(element, "u8");
    // The first element that is not a valid byte stops the read, and its reason names only the
    // element; for example 256 gives "invalid value: integer `256`, expected u8".
    if (!b.ok()) return refusal(call, key, b.error().text);
    bytes.push_back(b.value());
  }
  return bytes;
}

shell::Result<bool> arg_bool(const shell::Invoke& call, std::string_view key) {
  auto found = lookup(call, key, false);
  if (!found.ok()) return found.error();
  const json& v = *found.value();
  // Only JSON true and false are accepted; numbers such as 0 and 1 are refused as the wrong type.
  if (v.is_boolean()) return v.get<bool>();
  return refusal(call, key, invalid_type(v, "a boolean"));
}

}  // namespace app
