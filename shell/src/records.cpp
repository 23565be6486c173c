// The neutral half of windows and tray icons: their records, their events and the hop of the
// windows' operations.
#include "records.hpp"

namespace shell {

std::shared_ptr<Window::Impl> new_window_record(AppCore& core, const context::WindowConfig& config) {
  auto window = std::make_shared<Window::Impl>();
  window->label = config.label;
  window->core = core.self;
  return window;
}

void window_event(const std::shared_ptr<Window::Impl>& window, WindowEvent& event) {
  // Destroyed is marked before any handler runs, so handlers and later lookups already see the
  // window as gone. The mark is set even when the application no longer exists.
  if (event.kind == WindowEvent::Kind::Destroyed) window->destroyed = true;
  auto core = window->core.lock();
  if (!core) return;
  const Window handle(window);
  for (auto& handler : core->window_event_handlers) handler(handle, event);
}

CallSource call_source(const std::shared_ptr<Window::Impl>& window) {
  CallSource source;
  source.window = Window(window);
  source.webview_label = window->label;
  // The committed address is used rather than the web view's current one.
  source.page_url = window->committed_uri;
  return source;
}

namespace {

Error gone() { return Error{ErrorKind::Missing, "the window is gone"}; }

}  // namespace

Status on_window(const std::shared_ptr<Window::Impl>& window, std::function<Status(Window::Impl& window)> op) {
  // A null record and an application that has already ended both give Missing, without posting
  // anything.
  auto core = window ? window->core.lock() : nullptr;
  if (!core) return gone();
  return on_loop(*core, [window, op = std::move(op)]() -> Status {
    // This is checked again on the loop thread, because the window may be destroyed between
    // posting and running. The captured shared_ptr keeps the record alive until then.
    if (window->destroyed || !window->native) return gone();
    return op(*window);
  });
}

std::optional<Window> find_webview_window(AppCore& core, std::string_view label) {
  for (auto& w : core.windows) {
    // Destroyed records can stay in core.windows, so they are skipped, and the first live match
    // wins.
    if (w->label == label && !w->destroyed) return Window(w);
  }
  return std::nullopt;
}

const std::string& Window::label() const {
  // A static empty string lets a null handle still return a reference.
  static const std::string none;
  return impl_ ? impl_->label : none;
}

bool Window::is_webview_window() const { return impl_ && impl_->webview_fills_window; }

std::shared_ptr<TrayIcon::Impl> new_tray_record(AppCore& core, TrayIconBuilder& builder) {
  auto tray = std::make_shared<TrayIcon::Impl>();
  tray->id = builder.id;
  tray->core = core.self;
  tray->on_menu_event = std::move(builder.on_menu_event);
  return tray;
}

void tray_menu_event(const TrayIcon::Impl& tray, const std::string& id) {
  auto core = tray.core.lock();
  // Without a live application or a handler, the click is dropped silently.
  if (!core || !tray.on_menu_event) return;
  tray.on_menu_event(core->handle(), MenuEvent{id});
}

}  // namespace shell
