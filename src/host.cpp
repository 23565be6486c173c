#include "host.hpp"

#include <utility>

#include "auth.hpp"
#include "deep_link.hpp"

namespace app {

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
    if (!app.request_exit(0)) app.cleanup_and_exit(0);
  }
}

void on_second_instance(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  (void)cwd;  // not used
  if (auto* deep_link = app.service_as<shell::DeepLinkService>("deep-link")) {
    (void)deep_link->handle_cli_arguments(app, args);
  }
  show_main_window(app);
}

std::optional<std::string> setup_app(shell::App& app) {
  // 1.
  const shell::AppHandle handle = app.handle();
  // 2. The URL-scheme service's state exists once the application is built.
  auto* deep_link = handle.service_as<shell::DeepLinkService>("deep-link");
  if (deep_link == nullptr || !deep_link->state()) shell::fatal_stop("the URL-scheme service has no state");
  // 3. The open-URL listener, with a handle of its own; its identifier is not kept.
  (void)handle.listen_any(std::string(shell::kDeepLinkEvent),
                          [listener_app = handle](const shell::Event& event) { handle_open_url(listener_app, event); });
  // 4.–6.
  auto show = handle.create_menu_item(std::string(kShowItemId), std::string(kShowItemText), true, std::nullopt);
  if (!show.ok()) return show.error();
  auto quit = handle.create_menu_item(std::string(kQuitItemId), std::string(kQuitItemText), true, std::nullopt);
  if (!quit.ok()) return quit.error();
  auto menu = handle.create_menu({std::move(show.value()), std::move(quit.value())});
  if (!menu.ok()) return menu.error();
  // 7. The tray icon shows a copy of the default window icon, which is required.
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
  // 8. The shell keeps the icon; the local references end here.
  return std::nullopt;
}

}  // namespace app
