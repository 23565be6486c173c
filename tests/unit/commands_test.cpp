// The dispatcher's name matching and the quick commands' arguments and answers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "commands.hpp"
#include "shell/shell.hpp"
#include "records.hpp"

namespace {

struct Answer {
  std::optional<bool> ok;
  std::string payload;
};

// Builds a call whose responder writes into the caller's Answer through a captured reference, so
// that Answer must stay alive until the call has been answered; every caller here keeps it in the
// same scope as the call.
shell::Invoke make_call(std::string name, shell::json args, Answer& answer) {
  shell::Invoke call;
  call.command = std::move(name);
  call.args = std::move(args);
  // The responder records both the flag and the payload; a call that is never answered leaves
  // answer.ok empty, which is how the tests tell an unclaimed call from one answered false.
  call.responder = shell::Responder([&answer](bool ok, std::string payload) {
    answer.ok = ok;
    answer.payload = std::move(payload);
  });
  return call;
}

// For calls that must be claimed. The claim check is non-fatal, so an unclaimed call still returns
// an empty Answer, and the caller's ASSERT on ok then stops that case.
Answer run(std::string name, shell::json args) {
  Answer answer;
  auto call = make_call(std::move(name), std::move(args), answer);
  EXPECT_TRUE(app::invoke_handler(call));
  return answer;
}

// Each name is a near miss of a real command (case, trailing space, another name, empty, a
// prefixed form). invoke_handler must return false for each and must not touch the responder.
TEST(Dispatch, NamesMatchExactly) {
  for (const char* name : {"Set_badge", "set_badge ", "ck_requests", "SIGN_IN", "quit", "", "plugin:app|version"}) {
    Answer answer;
    auto call = make_call(name, shell::json::object(), answer);
    EXPECT_FALSE(app::invoke_handler(call)) << name;
    EXPECT_FALSE(answer.ok.has_value()) << "an unclaimed call is left for the bridge to answer: " << name;
  }
}

// Table-driven: each case gives a command, its JSON argument text, the expected flag and the exact
// payload text. The refusal text names the first failing key, so the order in which keys are read
// shows in the answers.
TEST(QuickCommands, AnswersAndRefusals) {
  struct Case {
    const char* name;
    const char* args;
    bool ok;
    const char* payload;
  };
  // Traced from the cases: a negative count and extra keys are accepted, but 5.0 is refused as a
  // float. For rgba, 256 and -1 fall outside u8. For width, 4294967296 (2^32) falls outside u32. A
  // missing clear is reported after rgba, width and height have passed. Four bytes with width 0
  // still answer ok with null, although OverlayIcon below shows Icon::from_rgba refusing that
  // shape.
  const Case cases[] = {
      {"set_badge", R"({"count":5})", true, "null"},
      {"set_badge", R"({"count":-5})", true, "null"},
      {"set_badge", R"({"count":0,"extra":[1,2]})", true, "null"},
      {"set_badge", R"({})", false, "invalid args `count` for command `set_badge`: command set_badge missing required key count"},
      {"set_badge", R"({"count":5.0})", false, "invalid args `count` for command `set_badge`: invalid type: floating point `5.0`, expected i64"},
      {"set_badge", R"({"count":"5"})", false, "invalid args `count` for command `set_badge`: invalid type: string \"5\", expected i64"},
      {"set_badge", R"({"count":null})", false, "invalid args `count` for command `set_badge`: invalid type: null, expected i64"},
      {"set_overlay", R"({"rgba":[],"width":0,"height":0,"clear":true})", true, "null"},
      {"set_overlay", R"({"rgba":[1,2,3,4],"width":0,"height":1,"clear":false})", true, "null"},
      {"set_overlay", R"({"rgba":[256],"width":1,"height":1,"clear":false})", false, "invalid args `rgba` for command `set_overlay`: invalid value: integer `256`, expected u8"},
      {"set_overlay", R"({"rgba":[-1],"width":1,"height":1,"clear":false})", false, "invalid args `rgba` for command `set_overlay`: invalid value: integer `-1`, expected u8"},
      {"set_overlay", R"({"rgba":[],"width":-1,"height":1,"clear":false})", false, "invalid args `width` for command `set_overlay`: invalid value: integer `-1`, expected u32"},
      {"set_overlay", R"({"rgba":[],"width":4294967296,"height":1,"clear":false})", false, "invalid args `width` for command `set_overlay`: invalid value: integer `4294967296`, expected u32"},
      {"set_overlay", R"({"rgba":[0,0,0,0],"width":1,"height":1})", false, "invalid args `clear` for command `set_overlay`: command set_overlay missing required key clear"},
      {"build_epoch", R"({"anything":1})", true, nullptr},
  };
  for (const auto& c : cases) {
    const Answer answer = run(c.name, shell::json::parse(c.args));
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(answer.ok.has_value()) << c.name << " " << c.args;
    EXPECT_EQ(*answer.ok, c.ok) << c.name << " " << c.args << " -> " << answer.payload;
    // A null payload means only the flag is checked; build_epoch's value is checked in its own
    // test.
    if (c.payload) {
      EXPECT_EQ(answer.payload, c.payload) << c.name << " " << c.args;
    }
  }
}

// The commands that act on the calling window need a window that its web view fills. A call
// whose window holds no web view of its own is refused with the plain text, before any argument
// is read; a command that takes no window does not look.
TEST(QuickCommands, RefusedWhenTheWebViewIsNotItsWindows) {
  // A window's record as the core keeps it, for a window that its web view does not fill.
  auto record = std::make_shared<shell::Window::Impl>();
  // The window is built over this shared record, so changing the record later (below) changes what
  // the same window reports.
  record->label = "main";
  record->webview_fills_window = false;
  const shell::Window window(record);
  ASSERT_TRUE(window);
  ASSERT_FALSE(window.is_webview_window());
  // The refusal text is compared exactly.
  const std::string refusal = "the calling web view is not the only web view of a window";
  struct Case {
    const char* name;
    const char* args;
    bool refused;
  };
  // Cases with missing or out-of-range arguments are refused with the same text, which shows the
  // window check comes before any argument is read. build_epoch is answered even with this window.
  const Case cases[] = {
      {"set_badge", R"({"count":5})", true},
      {"set_badge", R"({})", true},
      {"set_overlay", R"({"rgba":[],"width":0,"height":0,"clear":true})", true},
      {"set_overlay", R"({"rgba":[256],"width":-1})", true},
      {"build_epoch", R"({})", false},
  };
  for (const auto& c : cases) {
    Answer answer;
    auto call = make_call(c.name, shell::json::parse(c.args), answer);
    // Attaching the window is the only difference from run(); without it the refusal path is never
    // taken.
    call.window = window;
    EXPECT_TRUE(app::invoke_handler(call)) << c.name;
    ASSERT_TRUE(answer.ok.has_value()) << c.name << " " << c.args;
    EXPECT_EQ(*answer.ok, !c.refused) << c.name << " " << c.args << " -> " << answer.payload;
    if (c.refused) {
      EXPECT_EQ(answer.payload, refusal) << c.name << " " << c.args;
    } else {
      EXPECT_EQ(answer.payload, std::to_string(app::kBuildEpoch));
    }
  }
  // The same record once its web view fills it: the call goes on to its arguments.
  record->webview_fills_window = true;
  Answer answer;
  auto call = make_call("set_badge", shell::json::parse(R"({"count":5})"), answer);
  call.window = window;
  EXPECT_TRUE(app::invoke_handler(call));
  // This compares against an optional holding true, so an unanswered call (empty optional) also
  // fails.
  EXPECT_EQ(answer.ok, std::optional<bool>(true)) << answer.payload;
}

TEST(QuickCommands, BuildEpochIsTheBuildTimeConstant) {
  // Two calls, to show the payload is the same constant each time and not computed per call.
  const Answer first = run("build_epoch", shell::json::object());
  const Answer second = run("build_epoch", shell::json::object());
  EXPECT_EQ(first.payload, std::to_string(app::kBuildEpoch));
  EXPECT_EQ(first.payload, second.payload);
  // Seconds since 1970, from a plausible build date (after 2020).
  EXPECT_GT(app::kBuildEpoch, 1577836800);
}

// Each case gives the byte count, width, height and whether from_rgba accepts them. Acceptance
// needs bytes == width × height × 4 and no zero dimension: 32×32×4 = 4096 is accepted, while 16×32
// (2048 needed) and 4095 bytes are refused. Four bytes at 0×1 or 1×0 are refused although the
// products of 4 × 0 and 4 would not otherwise reject them.
TEST(OverlayIcon, ConversionChecksInOrder) {
  struct Case {
    std::size_t bytes;
    std::uint32_t width, height;
    bool ok;
  };
  const Case cases[] = {
      {4096, 32, 32, true}, {4096, 16, 32, false}, {4095, 32, 32, false}, {4, 0, 1, false},
      {4, 1, 0, false},     {0, 1, 1, false},      {4, 1, 1, true},
      // The product is taken in 64 bits: 65536 × 65536 does not wrap to 0.
      {0, 65536, 65536, false},
  };
  for (const auto& c : cases) {
    // The fill value 7 does not matter; only the length is checked.
    auto icon = shell::Icon::from_rgba(std::vector<std::uint8_t>(c.bytes, 7), c.width, c.height);
    EXPECT_EQ(icon.ok(), c.ok) << c.bytes << " " << c.width << "x" << c.height;
    if (icon.ok()) {
      // On success, all bytes are kept, not trimmed or padded.
      EXPECT_EQ(icon.value().rgba.size(), c.bytes);
    }
  }
}

}  // namespace
