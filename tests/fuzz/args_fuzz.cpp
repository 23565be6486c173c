// The argument readers of the native commands on arbitrary JSON arguments.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "args.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz::require;
using json = nlohmann::json;

// The command name that every refusal has to mention.
constexpr std::string_view kCommand = "fuzz_command";

// A refusal: framed with the key and the command, and text the page can receive (JSON-writable).
template <class R>
void check_refusal(const R& result, std::string_view key) {
  if (result.ok()) return;
  // The refusal for an empty reason is the common beginning that every real refusal must start
  // with.
  const std::string frame = app::args_refusal(kCommand, key, "");
  require(result.error().text.starts_with(frame), "a refusal names the key and the command");
  require(fuzz::valid_utf8(result.error().text), "a refusal is well-formed UTF-8");
  require(result.error().kind == shell::ErrorKind::Invalid, "a refusal is of the kind Invalid");
}

// Every floating-point number written in a reason reads back as itself.
void check_floats(const json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    const std::string text = app::format_float(d);
    // NaN never equals itself, so only finite values are compared. The sign check catches -0.0,
    // which compares equal to 0.0.
    if (std::isfinite(d)) {
      require(std::strtod(text.c_str(), nullptr) == d, "format_float round-trips");
      require(std::signbit(std::strtod(text.c_str(), nullptr)) == std::signbit(d), "format_float keeps the sign");
    }
  }
  // Arrays and objects both qualify; iterating an object yields its values.
  if (v.is_structured())
    for (const auto& element : v) check_floats(element);
}

void check_key(const shell::Invoke& call, const std::string& key) {
  const json* value = nullptr;
  // The value stays null when there is a bytes payload, when the arguments are not an object, or
  // when the key is missing. The expectations below count all three as absent.
  if (!call.bytes_payload && call.args.is_object() && call.args.contains(key)) value = &call.args.at(key);

  const auto s = app::arg_string(call, key);
  check_refusal(s, key);
  require(s.ok() == (value && value->is_string()), "a string is read exactly from a JSON string");
  if (s.ok()) require(s.value() == value->get<std::string>(), "the string is read unchanged");

  const auto o = app::arg_optional_string(call, key);
  check_refusal(o, key);
  if (!call.bytes_payload) {
    require(o.ok() == (!value || value->is_null() || value->is_string()), "an optional string: absent, null or a string");
  }

  const auto i = app::arg_i64(call, key);
  check_refusal(i, key);
  // Example: the unsigned 9223372036854775808 is above INT64_MAX and must be refused; negative
  // integers are stored as signed and pass.
  const bool is_i64 = value && (value->is_number_integer() &&
                                (!value->is_number_unsigned() ||
                                 value->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())));
  require(i.ok() == is_i64, "an i64 is read exactly from an integer in range");
  if (i.ok()) require(json(i.value()) == *value, "the i64 is read unchanged");

  const auto u = app::arg_u32(call, key);
  check_refusal(u, key);
  // The value is read as int64 only after is_i64 holds, so the range test is exact: 4294967295
  // passes, 4294967296 fails.
  const bool is_u32 = is_i64 && value->get<std::int64_t>() >= 0 && value->get<std::int64_t>() <= 0xFFFFFFFFLL;
  require(u.ok() == is_u32, "a u32 is read exactly from an integer in range");
  if (u.ok()) require(json(u.value()) == *value, "the u32 is read unchanged");

  const auto b = app::arg_bytes(call, key);
  check_refusal(b, key);
  // Only successful reads are checked here; there is no rule for which arrays must be refused.
  if (b.ok()) {
    require(value->is_array() && b.value().size() == value->size(), "bytes come from an array, one per element");
    for (std::size_t k = 0; k < b.value().size(); ++k) require(json(b.value()[k]) == (*value)[k], "each byte unchanged");
  }

  const auto f = app::arg_bool(call, key);
  check_refusal(f, key);
  require(f.ok() == (value && value->is_boolean()), "a boolean is read exactly from true or false");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With exceptions off, invalid JSON gives a discarded value instead of throwing, and such inputs
  // are skipped.
  const json doc = json::parse(fuzz::as_text(data, size), nullptr, false);
  if (doc.is_discarded()) return 0;
  check_floats(doc);
  require(fuzz::valid_utf8(app::describe_json_value(doc)), "a value's description is well-formed UTF-8");

  shell::Invoke call;
  call.command = std::string(kCommand);
  call.args = doc;
  // Three fixed keys are checked on every input, the empty key among them, plus up to six of the
  // document's own keys (the loop stops at nine).
  std::vector<std::string> keys = {"authUrl", "recordName", ""};
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      keys.push_back(key);
      require(fuzz::valid_utf8(app::describe_json_value(value)), "a value's description is well-formed UTF-8");
      if (keys.size() > 8) break;
    }
  }
  for (const auto& key : keys) check_key(call, key);
  // With a bytes payload in place, arg_string must refuse every key, even one present in args as a
  // string.
  call.bytes_payload = std::vector<std::uint8_t>{1, 2, 3};
  for (const auto& key : keys) {
    const auto s = app::arg_string(call, key);
    require(!s.ok(), "a bytes payload is refused");
    check_refusal(s, key);
  }
  return 0;
}
