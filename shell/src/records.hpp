// Windows and tray icons as the core keeps them: what the shell knows of one whatever draws it,
// and the backend's native part (its widgets), which only the backend reads. The application's
// records live in AppCore::windows and AppCore::trays; a Window or TrayIcon handle shares one.
// Private to the shell library.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_core.hpp"
#include "bridge.hpp"

namespace shell {

// The backend's native parts, which it defines and releases.
struct NativeWindow;
struct NativeTray;
void release(NativeWindow* native);
void release(NativeTray* native);
template <class Native>
struct NativeRelease {
  void operator()(Native* native) const { release(native); }
};
template <class Native>
using NativePart = std::unique_ptr<Native, NativeRelease<Native>>;

struct Window::Impl {
  std::string label;
  std::weak_ptr<AppCore> core;
  // The address of the document now shown. A web view's own address changes as soon as a load
  // starts, while the old document can still call commands.
  std::string committed_uri;
  bool webview_fills_window = false;  // the window holds exactly one web view that fills it
  bool destroyed = false;
  NativePart<NativeWindow> native;  // null until the backend made it
};

// A new record for the window of `config`, not yet among the application's windows.
std::shared_ptr<Window::Impl> new_window_record(AppCore& core, const context::WindowConfig& config);

// The window's events to the application's handlers; Destroyed marks the record first. Loop thread.
void window_event(const std::shared_ptr<Window::Impl>& window, WindowEvent& event);

// What a call from the window's page comes with.
CallSource call_source(const std::shared_ptr<Window::Impl>& window);

// Runs a window operation on the loop thread, unless the window is gone by then (Missing, "the
// window is gone"): no record, no application, no native part, or destroyed. Any thread; from
// another thread, success once posted.
Status on_window(const std::shared_ptr<Window::Impl>& window, std::function<Status(Window::Impl& window)> op);

// The first window of this label that still stands (not destroyed). Every window that a backend
// makes holds its web view, so no record is passed over for lacking one; whether the web view
// fills its window is the caller's to ask (Window::is_webview_window).
std::optional<Window> find_webview_window(AppCore& core, std::string_view label);

struct TrayIcon::Impl {
  std::string id;
  std::weak_ptr<AppCore> core;
  std::function<void(const AppHandle&, const MenuEvent&)> on_menu_event;
  NativePart<NativeTray> native;  // null until the backend made it
};

// A new record for the tray icon of `builder`, with its menu's handler taken from it; not yet
// among the application's trays.
std::shared_ptr<TrayIcon::Impl> new_tray_record(AppCore& core, TrayIconBuilder& builder);

// A click on the tray menu's item `id`, to the tray's handler. Loop thread.
void tray_menu_event(const TrayIcon::Impl& tray, const std::string& id);

}  // namespace shell
