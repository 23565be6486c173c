// Argument extraction rules (src/args.hpp): one table of cases per type.

#include "args.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using json = nlohmann::json;

// Parses the args from JSON text. json::parse throws on malformed text, so every table row must be
// valid JSON, including the non-object rows such as "not an object" and null.
shell::Invoke make_call(std::string command, std::string args_json) {
  shell::Invoke call;
  call.command = std::move(command);
  call.args = json::parse(args_json);
  return call;
}

// Sets a bytes payload alongside an empty args object. Each reader must refuse this with the "used
// a bytes payload" reason; looking the key up in the empty object would give a missing-key refusal
// instead.
shell::Invoke bytes_call(std::string command) {
  shell::Invoke call;
  call.command = std::move(command);
  call.args = json::object();
  call.bytes_payload = std::vector<std::uint8_t>{1, 2, 3};
  return call;
}

// Expected outcome: a value (as JSON) or a refusal text.
struct Case {
  std::string args;      // the argument object, JSON text
  std::string expected;  // JSON text of the value, or the refusal when `refused`
  // Chooses how `expected` is read: when true it is compared verbatim with the error text,
  // otherwise it is parsed as JSON and compared with the value.
  bool refused;
};

// Runs every case through `read` for one command and key. Accepted values are compared as
// nlohmann::json, so the reader's value type must convert to json; a byte vector becomes an array,
// so "[0, 1, 255, 128]" matches whatever its spacing. Refusals must also carry ErrorKind::Invalid.
template <class Reader>
void check_table(const char* command, const char* key, Reader read, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // One test covers many rows, so each failure is tagged with that row's args text.
    SCOPED_TRACE("args: " + c.args);
    auto r = read(make_call(command, c.args), key);
    if (c.refused) {
      // The assertion returns from check_table before r.error() is used on an accepted result, so
      // the rows after a failing one are not run. The message dumps the value that was wrongly
      // accepted.
      ASSERT_FALSE(r.ok()) << "accepted " << json(r.value()).dump();
      EXPECT_EQ(r.error().text, c.expected);
      EXPECT_EQ(r.error().kind, shell::ErrorKind::Invalid);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(json(r.value()), json::parse(c.expected));
    }
  }
}

// Builds the expected frame by hand: the key in backticks, then the command in backticks, then the
// reason after ": ".
std::string refusal(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

// args_refusal takes the command before the key, the reverse of their order in the text:
// ("set_badge", "count", reason) gives "invalid args `count` for command `set_badge`: reason".
TEST(Args, RefusalFrame) {
  EXPECT_EQ(app::args_refusal("set_badge", "count", "command set_badge missing required key count"),
            "invalid args `count` for command `set_badge`: command set_badge missing required key count");
}

TEST(Args, I64Table) {
  const std::string R = "invalid args `count` for command `set_badge`: ";
  // Any number written with a point or an exponent is a floating point type error, even when
  // whole: 3e0 reads back as "3.0" and 3E2 as "300.0". Integers above the i64 maximum that still
  // fit u64 are an "invalid value". 18446744073709551616 and -9223372036854775809 arrive as
  // doubles, so they are type errors, printed in format_float style.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({})", R + "command set_badge missing required key count"},
      {R"({"other": 1})", R + "command set_badge missing required key count"},
      {R"({"count": "5"})", R + "invalid type: string \"5\", expected i64"},
      {R"({"count": null})", R + "invalid type: null, expected i64"},
      {R"({"count": true})", R + "invalid type: boolean `true`, expected i64"},
      {R"({"count": [5]})", R + "invalid type: sequence, expected i64"},
      {R"({"count": {"a": 5}})", R + "invalid type: map, expected i64"},
      {R"({"count": 5.0})", R + "invalid type: floating point `5.0`, expected i64"},
      {R"({"count": 3.0})", R + "invalid type: floating point `3.0`, expected i64"},
      {R"({"count": 3e0})", R + "invalid type: floating point `3.0`, expected i64"},
      {R"({"count": 3E2})", R + "invalid type: floating point `300.0`, expected i64"},
      {R"({"count": 0.5})", R + "invalid type: floating point `0.5`, expected i64"},
      {R"({"count": -2.5})", R + "invalid type: floating point `-2.5`, expected i64"},
      {R"({"count": 9223372036854775808})",
       R + "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"count": 18446744073709551615})",
       R + "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"count": 18446744073709551616})",
       R + "invalid type: floating point `1.8446744073709552e19`, expected i64"},
      {R"({"count": -9223372036854775809})",
       R + "invalid type: floating point `-9.223372036854776e18`, expected i64"},
  };
  // This loop checks only the refusal text, not the ErrorKind that check_table would also assert.
  for (const auto& [args, text] : refusals) {
    SCOPED_TRACE(args);
    auto r = app::arg_i64(make_call("set_badge", args), "count");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, text);
  }
  // Both i64 extremes are accepted. Keys other than "count" are ignored, even when they hold
  // values of other types.
  const std::vector<std::pair<std::string, std::int64_t>> accepted = {
      {R"({"count": 3})", 3},
      {R"({"count": 5, "extra": "ignored", "clear": 1})", 5},
      {R"({"count": -5})", -5},
      {R"({"count": 0})", 0},
      {R"({"count": 9223372036854775807})", std::numeric_limits<std::int64_t>::max()},
      {R"({"count": -9223372036854775808})", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [args, value] : accepted) {
    SCOPED_TRACE(args);
    auto r = app::arg_i64(make_call("set_badge", args), "count");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value(), value);
  }
  // A bytes payload keeps the same frame as the other refusals but has its own reason text.
  auto b = app::arg_i64(bytes_call("set_badge"), "count");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, R + "command set_badge expected a value for key count but the IPC call used a bytes payload");
}

TEST(Args, U32Table) {
  const std::string R = "invalid args `width` for command `set_overlay`: ";
  // Accepts the full u32 range, from 0 to 4294967295. Malformed sibling keys such as "height": "x"
  // do not affect the read.
  check_table("set_overlay", "width", app::arg_u32,
              {
                  {R"({"width": 0})", "0", false},
                  {R"({"width": 32})", "32", false},
                  {R"({"width": 4294967295})", "4294967295", false},
                  {R"({"width": 32, "height": "x", "more": null})", "32", false},
              });
  // -1 and 4294967296 are both an "invalid value" with the u32 name. A top-level array such as
  // [32] is reported as a missing key, not as a type error.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({})", R + "command set_overlay missing required key width"},
      {R"({"width": -1})", R + "invalid value: integer `-1`, expected u32"},
      {R"({"width": 4294967296})", R + "invalid value: integer `4294967296`, expected u32"},
      {R"({"width": 32.0})", R + "invalid type: floating point `32.0`, expected u32"},
      {R"({"width": 3e0})", R + "invalid type: floating point `3.0`, expected u32"},
      {R"({"width": "32"})", R + "invalid type: string \"32\", expected u32"},
      {R"({"width": null})", R + "invalid type: null, expected u32"},
      {R"({"width": false})", R + "invalid type: boolean `false`, expected u32"},
      {R"({"width": []})", R + "invalid type: sequence, expected u32"},
      {R"({"width": {}})", R + "invalid type: map, expected u32"},
      {R"([32])", R + "command set_overlay missing required key width"},
  };
  for (const auto& [args, text] : refusals) {
    SCOPED_TRACE(args);
    auto r = app::arg_u32(make_call("set_overlay", args), "width");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, text);
  }
  auto b = app::arg_u32(bytes_call("set_overlay"), "width");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, R + "command set_overlay expected a value for key width but the IPC call used a bytes payload");
}

TEST(Args, BytesTable) {
  const std::string R = "invalid args `rgba` for command `set_overlay`: ";
  // arg_bytes takes a JSON array of integers. The result is compared as JSON, so an empty array is
  // a valid, empty value.
  check_table("set_overlay", "rgba", app::arg_bytes,
              {
                  {R"({"rgba": []})", "[]", false},
                  {R"({"rgba": [0, 1, 255, 128], "clear": false})", "[0, 1, 255, 128]", false},
              });
  // Problems inside the array name the element type, u8. Problems with the value itself name "a
  // sequence". A string such as "AAAA" is refused rather than read as encoded bytes.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({})", R + "command set_overlay missing required key rgba"},
      {R"({"rgba": [0, 256]})", R + "invalid value: integer `256`, expected u8"},
      {R"({"rgba": [-1, 0]})", R + "invalid value: integer `-1`, expected u8"},
      {R"({"rgba": [1.0]})", R + "invalid type: floating point `1.0`, expected u8"},
      {R"({"rgba": [3e0]})", R + "invalid type: floating point `3.0`, expected u8"},
      {R"({"rgba": ["a"]})", R + "invalid type: string \"a\", expected u8"},
      {R"({"rgba": [null]})", R + "invalid type: null, expected u8"},
      {R"({"rgba": [[1]]})", R + "invalid type: sequence, expected u8"},
      {R"({"rgba": {"0": 1}})", R + "invalid type: map, expected a sequence"},
      {R"({"rgba": "AAAA"})", R + "invalid type: string \"AAAA\", expected a sequence"},
      {R"({"rgba": null})", R + "invalid type: null, expected a sequence"},
      {R"({"rgba": 5})", R + "invalid type: integer `5`, expected a sequence"},
      {R"({"rgba": true})", R + "invalid type: boolean `true`, expected a sequence"},
  };
  for (const auto& [args, text] : refusals) {
    SCOPED_TRACE(args);
    auto r = app::arg_bytes(make_call("set_overlay", args), "rgba");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, text);
  }
  auto b = app::arg_bytes(bytes_call("set_overlay"), "rgba");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, R + "command set_overlay expected a value for key rgba but the IPC call used a bytes payload");
}

TEST(Args, BoolTable) {
  const std::string R = "invalid args `clear` for command `set_overlay`: ";
  // Only JSON true and false are accepted. The integers 0 and 1, the string "true" and 1.0 are
  // each refused with their own type text.
  check_table("set_overlay", "clear", app::arg_bool,
              {
                  {R"({"clear": true})", "true", false},
                  {R"({"clear": false, "x": 1})", "false", false},
                  {R"({})", (R + "command set_overlay missing required key clear"), true},
                  {R"({"clear": null})", (R + "invalid type: null, expected a boolean"), true},
                  {R"({"clear": 1})", (R + "invalid type: integer `1`, expected a boolean"), true},
                  {R"({"clear": 0})", (R + "invalid type: integer `0`, expected a boolean"), true},
                  {R"({"clear": "true"})", (R + "invalid type: string \"true\", expected a boolean"), true},
                  {R"({"clear": 1.0})", (R + "invalid type: floating point `1.0`, expected a boolean"), true},
                  {R"({"clear": []})", (R + "invalid type: sequence, expected a boolean"), true},
                  {R"({"clear": {}})", (R + "invalid type: map, expected a boolean"), true},
              });
  auto b = app::arg_bool(bytes_call("set_overlay"), "clear");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, R + "command set_overlay expected a value for key clear but the IPC call used a bytes payload");
}

TEST(Args, StringTable) {
  const std::string R = "invalid args `url` for command `ck_request`: ";
  // Expected values are JSON text, so the third row's expectation parses to "é" followed by a NUL
  // character: the reader keeps text after an embedded NUL. Non-object args, a string or null, are
  // reported as a missing key.
  check_table("ck_request", "url", app::arg_string,
              {
                  {R"({"url": "https://example.com/x?a=1"})", R"("https://example.com/x?a=1")", false},
                  {R"({"url": ""})", R"("")", false},
                  {R"({"url": "é\u0000"})", "\"é\\u0000\"", false},
                  {R"({"method": "GET", "url": "u", "body": null, "zzz": 1})", R"("u")", false},
                  {R"({})", (R + "command ck_request missing required key url"), true},
                  {R"({"url": null})", (R + "invalid type: null, expected a string"), true},
                  {R"({"url": 5})", (R + "invalid type: integer `5`, expected a string"), true},
                  {R"({"url": -5})", (R + "invalid type: integer `-5`, expected a string"), true},
                  {R"({"url": 1.5})", (R + "invalid type: floating point `1.5`, expected a string"), true},
                  {R"({"url": true})", (R + "invalid type: boolean `true`, expected a string"), true},
                  {R"({"url": ["a"]})", (R + "invalid type: sequence, expected a string"), true},
                  {R"({"url": {"a": 1}})", (R + "invalid type: map, expected a string"), true},
                  {R"("not an object")", (R + "command ck_request missing required key url"), true},
                  {R"(null)", (R + "command ck_request missing required key url"), true},
              });
  auto b = app::arg_string(bytes_call("ck_request"), "url");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, R + "command ck_request expected a value for key url but the IPC call used a bytes payload");
}

// An absent key and a null value both give nullopt, while "" is a present value distinct from
// nullopt. The body text is returned as written, never parsed as JSON.
TEST(Args, OptionalStringTable) {
  const std::string R = "invalid args `body` for command `ck_request`: ";
  struct Opt {
    const char* args;
    std::optional<std::string> value;
    // A null refusal marks a row as accepted; otherwise it holds only the reason, and the frame is
    // added in the loop.
    const char* refusal;  // nullptr: accepted
  };
  const std::vector<Opt> cases = {
      {R"({})", std::nullopt, nullptr},
      {R"({"body": null})", std::nullopt, nullptr},
      {R"({"body": ""})", std::string(""), nullptr},
      {R"({"body": "{\"a\":1}"})", std::string("{\"a\":1}"), nullptr},
      {R"({"body": "not json at all"})", std::string("not json at all"), nullptr},
      {R"("text")", std::nullopt, nullptr},  // no object: no such key, so no body
      {R"({"body": 5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"body": {"a": 1}})", std::nullopt, "invalid type: map, expected a string"},
      {R"({"body": [1]})", std::nullopt, "invalid type: sequence, expected a string"},
      {R"({"body": false})", std::nullopt, "invalid type: boolean `false`, expected a string"},
      {R"({"body": 2.0})", std::nullopt, "invalid type: floating point `2.0`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = app::arg_optional_string(make_call("ck_request", c.args), "body");
    if (c.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, R + c.refusal);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text;
      // Compares optionals, so nullopt and an empty string do not match each other.
      EXPECT_EQ(r.value(), c.value);
    }
  }
  auto b = app::arg_optional_string(bytes_call("ck_request"), "body");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().text, R + "command ck_request expected a value for key body but the IPC call used a bytes payload");
}

TEST(Args, StringValuesInReasonsAreQuotedWithEscapes) {
  auto r = app::arg_i64(make_call("set_badge", R"({"count": "a\"b\\c\nd\u0001"})"), "count");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, refusal("count", "set_badge",
                               "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\", expected i64"));
}

TEST(Args, FormatFloat) {
  // Whole values keep ".0", and -0.0 keeps its sign. Plain notation holds up to 1e15
  // ("1000000000000000.0"), and 1e16 switches to "1e16". Small values stay plain down to 1e-5
  // ("0.00001"), and 1e-6 becomes "1e-6". Exponents have no "+" or leading zeros, and digits are
  // the shortest that round-trip (0.1 gives "0.1").
  const std::vector<std::pair<double, std::string>> cases = {
      {5.0, "5.0"},         {3.0, "3.0"},         {0.5, "0.5"},
      {-2.5, "-2.5"},       {0.0, "0.0"},         {-0.0, "-0.0"},
      {0.1, "0.1"},         {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1.5e16, "1.5e16"},   {0.001, "0.001"},
      {0.0001, "0.0001"},   {1e-5, "0.00001"},   {1e-6, "1e-6"},       {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},     {1.8446744073709552e19, "1.8446744073709552e19"},
      {123456789.0, "123456789.0"},
  };
  // Streams the input double so that a failure shows which value was formatted.
  for (const auto& [v, text] : cases) EXPECT_EQ(app::format_float(v), text) << v;
}

}  // namespace
