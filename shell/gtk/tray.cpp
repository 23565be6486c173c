// The tray: a StatusNotifierItem through libayatana-appindicator with a GTK menu. Its hosts open
// the menu on either mouse button, which is what the builder's menu_on_left_click asks for.
#include <cstdlib>
#include <filesystem>

#include "backend.hpp"

namespace shell {

namespace {

constexpr const char* kMenuIdKey = "brimvale-menu-id";

void on_tray_item(GtkMenuItem* item, gpointer user_data) {
  auto* impl = static_cast<TrayIcon::Impl*>(user_data);
  auto core = impl->core.lock();
  if (!core || !impl->on_menu_event) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
  gtk::guarded([&] { impl->on_menu_event(core->handle(), MenuEvent{id ? id : ""}); });
}

// The indicator takes its image from a file: the icon is written as PNG into a private
// directory of its own (`dir`, removed again at exit). The file's full path, or empty when it
// cannot be written.
std::string write_icon_file(const Icon& icon, std::string& dir) {
  std::string base = std::string(g_get_user_runtime_dir()) + "/brimvale-tray-XXXXXX";
  char* made = mkdtemp(base.data());
  if (!made) return {};
  dir = made;
  auto pixbuf = gtk::pixbuf_from_rgba(icon.rgba.data(), icon.width, icon.height);
  const std::string file = dir + "/brimvale-tray.png";
  // An icon that cannot be written leaves the tray without an image, which is not an error.
  if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", nullptr, nullptr)) return {};
  return file;
}

}  // namespace

Result<TrayIcon> backend_build_tray(AppCore& core, TrayIconBuilder builder) {
  auto impl = std::make_shared<TrayIcon::Impl>();
  impl->id = builder.id;
  impl->core = core.self;
  impl->on_menu_event = std::move(builder.on_menu_event);

  // The icon is named by its file's full path, which tray hosts and the library's own fallback
  // (a GtkStatusIcon when no tray host is on the bus) both load directly. No icon theme path is
  // handed to the library: with one, its fallback scans GTK's icon search path past the end of
  // the array.
  std::string icon = "brimvale-tray";
  if (builder.icon) {
    if (std::string file = write_icon_file(*builder.icon, impl->icon_dir); !file.empty()) icon = file;
  }
  // The indicator watches the tray's registry name and fetches the session bus in two separate
  // asynchronous calls; its name-appeared handler uses the bus from the second. When the bus
  // connection is still being set up, a registry already on the bus can be reported first: the
  // handler then has no bus, GLib logs "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION
  // (connection)' failed" and the item never registers with the tray. With the connection set up
  // here, both fetches of the bus finish at once, ahead of the name owner's answer.
  impl->session_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  impl->indicator.reset(gtk::new_indicator(builder.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!impl->indicator) return Result<TrayIcon>::fail("the tray icon could not be created");
  app_indicator_set_title(impl->indicator.get(), builder.tooltip.c_str());
  impl->menu = gtk_menu_new();
  if (builder.menu) {
    for (const auto& item : builder.menu->items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), kMenuIdKey, g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect(widget, "activate", G_CALLBACK(on_tray_item), impl.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    }
  }
  gtk_widget_show_all(impl->menu);
  app_indicator_set_menu(impl->indicator.get(), GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  core.backend->trays.push_back(impl);
  return TrayIcon(impl);
}

namespace gtk {

void cleanup_trays(Backend& backend) {
  for (auto& tray : backend.trays) {
    if (tray->indicator) app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    if (!tray->icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tray->icon_dir, ec);
    }
  }
}

}  // namespace gtk
}  // namespace shell
