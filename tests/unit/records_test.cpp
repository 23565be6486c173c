// The core's records of windows and tray icons without a display: events to the application's
// handlers, the destroyed flag, finding a window by label, what a call from a window's page comes
// with, and the tray menu's clicks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "records.hpp"

namespace {

std::shared_ptr<shell::Window::Impl> add_record(shell::AppCore& core, const char* label) {
  context::WindowConfig config;
  config.label = label;
  auto record = shell::new_window_record(core, config);
  record->webview_fills_window = true;
  core.windows.push_back(record);
  return record;
}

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

  shell::WindowEvent focus;
  shell::window_event(main, focus);
  EXPECT_FALSE(main->destroyed);
  ASSERT_TRUE(shell::find_webview_window(core, "main").has_value());
  EXPECT_EQ(shell::find_webview_window(core, "main")->label(), "main");

  shell::WindowEvent destroyed;
  destroyed.kind = shell::WindowEvent::Kind::Destroyed;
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
  record->committed_uri = "brimvale://localhost/index.html";
  const shell::CallSource source = shell::call_source(record);
  EXPECT_EQ(source.window.label(), "main");
  EXPECT_TRUE(source.window.is_webview_window());
  EXPECT_EQ(source.webview_label, "main");
  EXPECT_EQ(source.page_url, "brimvale://localhost/index.html");
}

// A window whose application has ended is gone for its operations; its record still names it.
TEST(WindowRecord, OperationsOnAWindowWhoseApplicationEndedFail) {
  std::shared_ptr<shell::Window::Impl> record;
  {
    const auto app = shell::Builder().build(context::ApplicationContext{}).value();
    record = add_record(*app.handle().core(), "main");
    app.handle().core()->windows.clear();
  }
  const shell::Window window(record);
  EXPECT_EQ(window.label(), "main");
  const shell::Status shown = window.show();
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error().kind, shell::ErrorKind::Missing);
  EXPECT_EQ(shown.error().text, "the window is gone");
}

// A click reaches the tray's handler with the application and the item's id while the
// application lives; afterwards nothing is called.
TEST(TrayRecord, MenuClicksReachTheHandlerWhileTheApplicationLives) {
  std::vector<std::string> clicked;
  std::shared_ptr<shell::TrayIcon::Impl> tray;
  {
    const auto app = shell::Builder().build(context::ApplicationContext{}).value();
    const shell::AppHandle handle = app.handle();
    shell::TrayIconBuilder builder;
    builder.id = "main-tray";
    // Holds only what outlives the block, so that a late call fails the test rather than read
    // the handle that is gone by then.
    builder.on_menu_event = [&clicked, core = handle.core().get()](const shell::AppHandle& h,
                                                                   const shell::MenuEvent& event) {
      EXPECT_EQ(h.core().get(), core);
      clicked.push_back(event.id);
    };
    tray = shell::new_tray_record(*handle.core(), builder);
    EXPECT_EQ(tray->id, "main-tray");
    shell::tray_menu_event(*tray, "show");
    shell::tray_menu_event(*tray, "quit");
  }
  shell::tray_menu_event(*tray, "late");
  EXPECT_EQ(clicked, (std::vector<std::string>{"show", "quit"}));
}

}  // namespace
