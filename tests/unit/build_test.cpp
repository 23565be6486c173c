// The application's build and handle without a display: how a failing set-up step ends the build,
// an event whose payload cannot be written, and the window operations on a window that is gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace {

using shell::ErrorKind;

// A service whose set-up step succeeds, fails or throws, and notes that it ran.
class StepService : public shell::Service {
 public:
  enum class Step { Succeed, Fail, Throw };
  StepService(std::string name, Step step, std::vector<std::string>& ran)
      : name_(std::move(name)), step_(step), ran_(ran) {}

  std::string_view name() const override { return name_; }
  shell::Status setup(const shell::AppHandle&) override {
    ran_.push_back(name_);
    switch (step_) {
      case Step::Fail:
        return shell::Error{ErrorKind::Refused, name_ + " refused"};
      case Step::Throw:
        throw std::runtime_error(name_ + " threw");
      case Step::Succeed:
        break;
    }
    return {};
  }

 private:
  std::string name_;
  Step step_;
  std::vector<std::string>& ran_;
};

TEST(Build, TheFirstFailingSetUpStepEndsIt) {
  using Step = StepService::Step;
  struct Case {
    const char* what;
    Step second;
    std::vector<std::string> ran;
    ErrorKind kind;
    const char* text;  // nullptr: the build succeeds
  };
  const Case cases[] = {
      {"every step succeeds", Step::Succeed, {"first", "second", "third"}, ErrorKind::Platform, nullptr},
      {"a step fails", Step::Fail, {"first", "second"}, ErrorKind::Refused, "second refused"},
      {"a step throws", Step::Throw, {"first", "second"}, ErrorKind::Platform, "second threw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> ran;
    shell::Builder builder;
    builder.service(std::make_unique<StepService>("first", Step::Succeed, ran));
    builder.service(std::make_unique<StepService>("second", c.second, ran));
    builder.service(std::make_unique<StepService>("third", Step::Succeed, ran));
    const auto built = builder.build(context::ApplicationContext{});
    EXPECT_EQ(ran, c.ran);
    ASSERT_EQ(built.ok(), c.text == nullptr);
    if (c.text) {
      EXPECT_EQ(built.error().kind, c.kind);
      EXPECT_EQ(built.error().text, c.text);
    }
  }
}

TEST(AppHandle, AnEventThatCannotBeWrittenReachesNoListener) {
  const auto app = shell::Builder().build(context::ApplicationContext{}).value();
  const auto handle = app.handle();
  std::vector<std::string> heard;
  handle.listen_any("tick", [&](const shell::Event& e) { heard.push_back(e.payload); });
  const auto bad = handle.emit("tick", shell::json("bad \xff byte"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::Invalid);
  EXPECT_FALSE(bad.error().text.empty());
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(handle.emit("tick", shell::json{{"n", 1}}).ok());
  EXPECT_EQ(heard, std::vector<std::string>{R"({"n":1})"});
}

// Every operation on a window that is gone fails as Missing, and none of them touches a window.
void expect_all_operations_missing(const shell::Window& window) {
  const std::pair<const char*, shell::Status> outcomes[] = {
      {"minimize", window.minimize()},
      {"unminimize", window.unminimize()},
      {"show", window.show()},
      {"set_focus", window.set_focus()},
      {"set_overlay_icon", window.set_overlay_icon(shell::Icon{std::vector<std::uint8_t>(4, 255), 1, 1})},
      {"clear the overlay", window.set_overlay_icon(std::nullopt)},
  };
  for (const auto& [what, outcome] : outcomes) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().kind, ErrorKind::Missing);
    EXPECT_EQ(outcome.error().text, "the window is gone");
  }
}

TEST(Window, OperationsOnAWindowThatIsGoneFail) {
  const shell::Window none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.label(), "");
  EXPECT_FALSE(none.is_webview_window());
  expect_all_operations_missing(none);
}

}  // namespace
