#include "host.hpp"

#include <utility>

#include "callback.hpp"
#include "shell/services.hpp"

namespace app {

namespace {

// Hand-overs being handled now, on the loop thread. Every hand-over ends by showing the main
// window; a sign-in callback handled inside it asks for the same, and that request is folded
// into the hand-over's own, so the window is shown once per callback.
thread_local int g_hand_overs = 0;

struct HandOverScope {
  HandOverScope() { ++g_hand_overs; }
  ~HandOverScope() { --g_hand_overs; }
  HandOverScope(const HandOverScope&) = delete;
  HandOverScope& operator=(const HandOverScope&) = delete;
};

void show_for_callback(const shell::AppHandle& app) {
  if (g_hand_overs == 0) show_main_window(app);
}

}  // namespace

void show_main_window(const shell::AppHandle& app) {
  const std::optional<shell::Window> window = app.get_webview_window(kMainLabel);
  if (!window || !*window) return;
  if (!window->is_webview_window()) return;
  // One after the other whatever the outcome; errors are ignored.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_main_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  if (event.close_request != nullptr) event.close_request->prevent_close();
  (void)window.minimize();
}

void on_tray_menu_event(const shell::AppHandle& app, const shell::MenuEvent& event) {
  if (event.id == kShowItemId) {
    show_main_window(app);
  } else if (event.id == kQuitItemId) {
    if (!app.request_exit(0).ok()) app.cleanup_and_exit(0);
  }
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  (void)cwd;  // not used
  if (auto* deep_link = app.service_as<shell::DeepLinkService>("deep-link")) {
    // The open-URL listener runs inside the announcement.
    HandOverScope scope;
    (void)deep_link->handle_cli_arguments(app, args);
  }
  // On every hand-over, whether or not a URL was announced.
  show_main_window(app);
}

shell::Status setup_app(shell::App& app) {
  const shell::AppHandle handle = app.handle();
  // The URL-scheme service made its state while the application was built.
  auto* deep_link = handle.service_as<shell::DeepLinkService>("deep-link");
  if (deep_link == nullptr || !deep_link->state()) shell::fatal_stop("the URL-scheme service has no state");
  // The open-URL listener keeps a handle of its own and stays until the process ends.
  deep_link->on_new_url([listener_app = handle](const std::vector<shell::url::Url>& urls) {
    handle_open_url(listener_app, urls, show_for_callback);
  });

  // The tray menu: "show" and "quit", both enabled, without accelerators.
  auto show = handle.create_menu_item(std::string(kShowItemId), std::string(kShowItemText), true, std::nullopt);
  if (!show.ok()) return show.error();
  auto quit = handle.create_menu_item(std::string(kQuitItemId), std::string(kQuitItemText), true, std::nullopt);
  if (!quit.ok()) return quit.error();
  auto menu = handle.create_menu({std::move(show.value()), std::move(quit.value())});
  if (!menu.ok()) return menu.error();

  // The tray icon shows a copy of the default window icon, which is required.
  const context::Image* image = handle.default_window_icon();
  if (image == nullptr) shell::fatal_stop("no default window icon");
  shell::TrayIconBuilder tray;
  tray.id = std::string(kTrayId);
  auto icon = shell::Icon::from_rgba(std::vector<std::uint8_t>(image->pixels.begin(), image->pixels.end()),
                                     image->width, image->height);
  if (icon.ok()) tray.icon = std::move(icon.value());  // otherwise: built without an image
  tray.tooltip = std::string(kTrayTooltip);
  tray.menu = std::move(menu.value());
  tray.menu_on_left_click = true;
  tray.on_menu_event = on_tray_menu_event;
  auto built = handle.build_tray_icon(std::move(tray));
  if (!built.ok()) return built.error();
  // The shell keeps the icon, its menu and the listener; the local references end here.
  return {};
}

}  // namespace app
