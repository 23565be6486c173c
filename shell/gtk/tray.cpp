// The tray: a StatusNotifierItem through libayatana-appindicator with a GTK menu. Its hosts open
// the menu on either mouse button, which is what the builder's menu_on_left_click asks for.
#include "backend.hpp"
#include "runtime_file.hpp"

namespace shell {

namespace {

constexpr const char* kMenuIdKey = "brimvale-menu-id";

void on_tray_item(GtkMenuItem* item, gpointer user_data) {
  auto tray = gtk::held<TrayIcon::Impl>(user_data);
  if (!tray) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kMenuIdKey));
  gtk::guarded([&] { tray_menu_event(*tray, id ? id : ""); });
}

// The indicator takes its image from a file: the icon, as PNG, at one fixed name per program in
// the user's private runtime directory. Each start replaces it whole, so a tray host that reads
// it meanwhile never sees half a file, and a copy that is killed leaves nothing that piles up.
// A second copy hands over before it builds a tray and never writes it. The file's full path,
// or empty when it cannot be written.
std::string write_icon_file(const Icon& icon, const std::string& identifier) {
  auto pixbuf = gtk::pixbuf_from_rgba(icon.rgba.data(), icon.width, icon.height);
  gchar* png = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr)) return {};
  gtk::Text owned(png);
  return runtime_file::put(identifier + "-tray.png", std::string_view(png, size)).value_or("");
}

}  // namespace

void release(NativeTray* native) { delete native; }

Result<TrayIcon> backend_build_tray(AppCore& core, TrayIconBuilder builder) {
  auto tray = new_tray_record(core, builder);
  tray->native.reset(new NativeTray);
  NativeTray& native = *tray->native;

  // The icon is named by its file's full path, which tray hosts and the icon for an XEmbed tray
  // both load directly. No icon theme path is handed to the library: with one, the library's own
  // XEmbed icon (indicator.cpp makes its own now) scanned GTK's icon search path past the end of
  // the array.
  std::string icon = "brimvale-tray";
  if (builder.icon) {
    if (std::string file = write_icon_file(*builder.icon, core.ctx->config.identifier); !file.empty()) icon = file;
  }
  // The indicator watches the tray's registry name and fetches the session bus in two separate
  // asynchronous calls; its name-appeared handler uses the bus from the second. When the bus
  // connection is still being set up, a registry already on the bus can be reported first: the
  // handler then has no bus, GLib logs "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION
  // (connection)' failed" and the item never registers with the tray. With the connection set up
  // here, both fetches of the bus finish at once, ahead of the name owner's answer.
  native.session_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  native.indicator.reset(gtk::new_indicator(builder.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!native.indicator) return Error{ErrorKind::Platform, "the tray icon could not be created"};
  app_indicator_set_title(native.indicator.get(), builder.tooltip.c_str());
  native.menu = gtk_menu_new();
  if (builder.menu) {
    for (const auto& item : builder.menu->items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), kMenuIdKey, g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(widget, item.enabled);
      gtk::connect_weak(widget, "activate", G_CALLBACK(on_tray_item), tray);
      gtk_menu_shell_append(GTK_MENU_SHELL(native.menu), widget);
    }
  }
  gtk_widget_show_all(native.menu);
  app_indicator_set_menu(native.indicator.get(), GTK_MENU(native.menu));
  app_indicator_set_status(native.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
  core.trays.push_back(tray);
  return TrayIcon(tray);
}

namespace gtk {

void cleanup_trays(AppCore& core) {
  // The icon file stays: the next start replaces it, and a copy that runs beside this one (one
  // that found no running copy to hand over to) may still name it.
  for (auto& tray : core.trays) {
    if (tray->native && tray->native->indicator) {
      app_indicator_set_status(tray->native->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    }
  }
}

}  // namespace gtk
}  // namespace shell
