// The core's window records without a display: events to the application's handlers, the
// destroyed flag, finding a window by label, and what a call from a window's page comes with.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "window_record.hpp"

namespace {

// Builds a record through new_window_record and appends it to core.windows, which is the list
// find_webview_window searches. The returned shared pointer keeps the record alive even after
// core.windows lets go of it, and the last test depends on that.
std::shared_ptr<shell::Window::Impl> add_record(shell::AppCore& core, const char* label) {
  context::WindowConfig config;
  config.label = label;
  auto record = shell::new_window_record(core, config);
  record->webview_fills_window = true;
  core.windows.push_back(record);
  return record;
}

// The handler turns every event into a label plus a word, so `heard` records the order and the
// window of each event that reached the application's handlers.
TEST(WindowRecord, EventsReachTheHandlersAndADestroyedWindowIsNotFound) {
  std::vector<std::string> heard;
  shell::Builder builder;
  builder.on_window_event([&](const shell::Window& window, shell::WindowEvent& event) {
    heard.push_back(window.label() + (event.kind == shell::WindowEvent::Kind::Destroyed ? " destroyed" : " focus"));
  });
  const auto app = builder.build(context::ApplicationContext{}).value();
  shell::AppCore& core = *app.handle().core();
  const auto main = add_record(core, "main");
  const auto other = add_record(core, "other");

  // A default-constructed WindowEvent does not have the Destroyed kind, so the handler writes it
  // as " focus". It also leaves `destroyed` unset.
  shell::WindowEvent focus;
  shell::window_event(main, focus);
  EXPECT_FALSE(main->destroyed);
  ASSERT_TRUE(shell::find_webview_window(core, "main").has_value());
  EXPECT_EQ(shell::find_webview_window(core, "main")->label(), "main");

  shell::WindowEvent destroyed;
  destroyed.kind = shell::WindowEvent::Kind::Destroyed;
  // Once the Destroyed event sets `destroyed`, lookup by "main" fails even though the record is
  // still in core.windows. The other window stays findable, and an unknown label finds nothing.
  shell::window_event(main, destroyed);
  EXPECT_TRUE(main->destroyed);
  EXPECT_FALSE(shell::find_webview_window(core, "main").has_value());
  EXPECT_TRUE(shell::find_webview_window(core, "other").has_value());
  EXPECT_FALSE(shell::find_webview_window(core, "nobody").has_value());
  EXPECT_EQ(heard, (std::vector<std::string>{"main focus", "main destroyed"}));
}

TEST(WindowRecord, ACallComesWithTheWindowItsLabelAndTheCommittedAddress) {
  const auto app = shell::Builder().build(context::ApplicationContext{}).value();
  const auto record = add_record(*app.handle().core(), "main");
  // committed_uri is the source of the page_url that call_source reports.
  record->committed_uri = "brimvale://localhost/index.html";
  const shell::CallSource source = shell::call_source(record);
  EXPECT_EQ(source.window.label(), "main");
  EXPECT_TRUE(source.window.is_webview_window());
  EXPECT_EQ(source.webview_label, "main");
  EXPECT_EQ(source.page_url, "brimvale://localhost/index.html");
}

// A window whose application has ended is gone for its operations; its record still names it.
TEST(WindowRecord, OperationsOnAWindowWhoseApplicationEndedFail) {
  // Declared outside the block so the record outlives both the application and its window list.
  std::shared_ptr<shell::Window::Impl> record;
  {
    const auto app = shell::Builder().build(context::ApplicationContext{}).value();
    record = add_record(*app.handle().core(), "main");
    app.handle().core()->windows.clear();
  }
  // The Window is built directly from the orphaned record. Its label still comes from the record,
  // but show() reports Missing.
  const shell::Window window(record);
  EXPECT_EQ(window.label(), "main");
  const shell::Status shown = window.show();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().kind, shell::ErrorKind::Missing);
  EXPECT_EQ(shown.error().text, "the window is gone");
}

}  // namespace
