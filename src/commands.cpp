#include "commands.hpp"

#include "args.hpp"
#include "auth.hpp"
#include "ck_request.hpp"

namespace app {

namespace {

// The calling web view must fill its own window; commands that act on "the calling window" need
// it. A call that names no window at all (made without a backend) has nothing to refuse: the
// window operations on it only report failure.
bool read_window(const shell::Invoke& call) {
  if (!call.window || call.window.is_webview_window()) return true;
  call.responder.reject("the calling web view is not the only web view of a window");
  return false;
}

}  // namespace

bool invoke_handler(shell::Invoke& call) {
  const std::string& name = call.command;
  if (name == "ck_request") {
    ck_request(std::move(call));
  } else if (name == "sign_in") {
    sign_in(std::move(call));
  } else if (name == "set_badge") {
    set_badge(call);
  } else if (name == "set_overlay") {
    set_overlay(call);
  } else if (name == "build_epoch") {
    build_epoch(call);
  } else if (name == "quit_app") {
    quit_app(call);
  } else {
    return false;
  }
  return true;
}

void set_badge(shell::Invoke& call) {
  if (!read_window(call)) return;
  auto count = arg_i64(call, "count");
  if (!count.ok()) return call.responder.reject(count.error().text);
  // For the docks that draw a count on the application's icon; X11 taskbars show the window
  // icon's overlay instead (set_overlay). The outcome is no concern of the page.
  if (const shell::AppHandle& app = call.app()) (void)app.set_badge_count(count.value());
  call.responder.resolve(nullptr);
}

void set_overlay(shell::Invoke& call) {
  if (!read_window(call)) return;
  auto rgba = arg_bytes(call, "rgba");
  if (!rgba.ok()) return call.responder.reject(rgba.error().text);
  auto width = arg_u32(call, "width");
  if (!width.ok()) return call.responder.reject(width.error().text);
  auto height = arg_u32(call, "height");
  if (!height.ok()) return call.responder.reject(height.error().text);
  auto clear = arg_bool(call, "clear");
  if (!clear.ok()) return call.responder.reject(clear.error().text);

  // The outcome is no concern of the page either: a failed conversion, or a window without an
  // icon, leaves the overlay as it was.
  if (clear.value() || rgba.value().empty()) {
    (void)call.window.set_overlay_icon(std::nullopt);
  } else {
    auto icon = shell::Icon::from_rgba(std::move(rgba.value()), width.value(), height.value());
    if (icon.ok()) (void)call.window.set_overlay_icon(icon.value());
  }
  call.responder.resolve(nullptr);
}

void build_epoch(shell::Invoke& call) { call.responder.resolve(kBuildEpoch); }

void quit_app(shell::Invoke& call) {
  const shell::AppHandle app = call.app();
  if (!app.request_exit(0).ok()) app.cleanup_and_exit(0);
  call.responder.resolve(nullptr);
}

}  // namespace app
