// The GTK 3 / WebKitGTK backend's private state: the Impl of each shell class, and the helpers
// that its files (loop, scheme, bridge, window, tray, indicator, launcher, opener) share.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_core.hpp"
#include "gobject.hpp"
#include "records.hpp"

namespace shell {

// A window's native part: its widgets and the icons drawn from them. The rest of the window is
// the core's record (records.hpp).
struct NativeWindow {
  GtkWindow* window = nullptr;  // owned by GTK's list of toplevels
  WebKitWebView* webview = nullptr;
  std::vector<gtk::Ref<GdkPixbuf>> plain_icons;  // the window icon in its sizes, without overlay
};

// A tray icon's native part. The rest of it is the core's record (records.hpp).
struct NativeTray {
  gtk::Ref<AppIndicator> indicator;
  gtk::Ref<GDBusConnection> session_bus;  // held from before the indicator is created
  GtkWidget* menu = nullptr;              // owned by the indicator once set
};

struct LauncherEntry;  // launcher.cpp

struct Backend {
  gtk::Ref<WebKitWebContext> web_context;
  std::shared_ptr<LauncherEntry> launcher_entry;  // the count badge, made on its first use
  std::atomic<bool> closing{false};
};

namespace gtk {

// Exceptions must not cross GLib's C frames; one escaping a handler on the loop is fatal.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    fatal_stop("the event loop stopped on an unhandled error", e.what());
  } catch (...) {
    fatal_stop("the event loop stopped on an unhandled error");
  }
}

// error.cpp: takes over a failed call's GError (null when the call gave none) and makes the
// shell's error of it, with `fallback` as its text when the GError has none. Every GError that
// the backend reads goes through here.
shell::Error take_error(GError* error, std::string_view fallback);
// The GError for the shell's error, for an API that reports one (a scheme request's failure).
OwnedError to_gerror(const shell::Error& error);

// loop.cpp: undoes, in the environment of a program to be launched, what the program set in its
// own environment for its web view, so that the program gets the user's environment. Any thread.
void restore_user_environment(GAppLaunchContext* context);

// A pixbuf over a copy of RGBA pixels (4 bytes a pixel, rows top to bottom).
Ref<GdkPixbuf> pixbuf_from_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height);

// Connects `callback` to `signal` of `instance` with a weak reference to `owner` (a window's or a
// tray's record) as its data, released with the handler. The callback reads it with held<T>:
// null once the owner is gone.
template <class T>
gulong connect_weak(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& owner) {
  return g_signal_connect_data(
      instance, signal, callback, new std::weak_ptr<T>(owner),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<T>*>(data); }, GConnectFlags{});
}
template <class T>
std::shared_ptr<T> held(gpointer data) {
  return static_cast<const std::weak_ptr<T>*>(data)->lock();
}

// scheme.cpp: serves the application's own content under kLocalScheme in `web_context`.
void register_local_scheme(WebKitWebContext* web_context, AppCore& core);

// bridge.cpp: puts the page-side scripts (the focus workaround, the global script interface)
// and the command bridge into a new web view's content manager; Platform when the bridge cannot
// be registered.
Status install_bridge(WebKitUserContentManager* content, AppCore& core, const std::shared_ptr<Window::Impl>& window);

// indicator.cpp: app_indicator_new, with the fallback for an X11 system tray made by the program
// and none where the display is not X11.
AppIndicator* new_indicator(const char* id, const char* icon_name, AppIndicatorCategory category);

// tray.cpp: the clean-up of the trays before exit.
void cleanup_trays(AppCore& core);

}  // namespace gtk
}  // namespace shell
