// The tray: a StatusNotifierItem through libayatana-appindicator with a GTK menu. Its hosts open
// the menu on either mouse button, which is what the builder's menu_on_left_click asks for.
#include <libayatana-appindicator/app-indicator-enum-types.h>

#include "backend.hpp"
#include "runtime_file.hpp"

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

// The indicator takes its image from a file: the icon, as PNG, at one fixed name per program in
// the user's private runtime directory. Each start replaces it whole, so a tray host that reads
// it meanwhile never sees half a file, and a copy that is killed leaves nothing that piles up.
// A second copy hands over before it builds a tray and never writes it. The file's full path,
// or empty when it cannot be written.
std::string write_icon_file(const Icon& icon, const std::string& identifier) {
  const auto dir = runtime_file::user_dir();
  if (!dir) return {};
  auto pixbuf = gtk::pixbuf_from_rgba(icon.rgba.data(), icon.width, icon.height);
  gchar* png = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr)) return {};
  gtk::Text owned(png);
  return runtime_file::replace(*dir, identifier + "-tray.png", std::string_view(png, size)).value_or("");
}

// ---- the icon for an XEmbed tray (a panel with no StatusNotifier host)
//
// Without a StatusNotifier host the indicator library falls back to a GtkStatusIcon, which it
// gives a name right after creating it. GTK 3 changes a status icon's name by hiding, unrealizing
// and showing its tray window again; when that happens before the tray has answered the window's
// first resize, GTK logs "gdk_window_thaw_toplevel_updates: assertion
// 'window->update_and_descendants_freeze_count > 0' failed" (seen with tint2). The program's
// indicator type makes that status icon itself, without a name (it only sorts icons in some
// trays), and with the title as its tooltip. The library's own clean-up for when a host appears
// later hides and releases it as before.

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup_menu(AppIndicator* indicator) {
  // At the pointer, on either button, as a StatusNotifier host opens it.
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_status_icon_activate(GtkStatusIcon*, gpointer indicator) { popup_menu(APP_INDICATOR(indicator)); }

void on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer indicator) { popup_menu(APP_INDICATOR(indicator)); }

void on_indicator_status(AppIndicator* indicator, const gchar*, gpointer status_icon) {
  gtk_status_icon_set_visible(GTK_STATUS_ICON(status_icon),
                              app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

GtkStatusIcon* make_status_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  // The image is the icon file's full path (write_icon_file), or a name when there is no file.
  const gchar* image = app_indicator_get_icon(indicator);
  if (image != nullptr && g_path_is_absolute(image)) {
    gtk_status_icon_set_from_file(icon, image);
  } else if (image != nullptr) {
    gtk_status_icon_set_from_icon_name(icon, image);
  }
  if (const gchar* title = app_indicator_get_title(indicator)) {
    gtk_status_icon_set_title(icon, title);
    gtk_status_icon_set_tooltip_text(icon, title);
  }
  g_signal_connect(icon, "activate", G_CALLBACK(on_status_icon_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_status_icon_popup), indicator);
  g_signal_connect_object(indicator, "new-status", G_CALLBACK(on_indicator_status), icon, GConnectFlags{});
  gtk_status_icon_set_visible(icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
  return icon;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void indicator_class_init(gpointer klass, gpointer) { APP_INDICATOR_CLASS(klass)->fallback = make_status_icon; }

GType indicator_type() {
  static const GType type = [] {
    GTypeQuery parent{};
    g_type_query(APP_INDICATOR_TYPE, &parent);
    return g_type_register_static_simple(APP_INDICATOR_TYPE, "BrimvaleTrayIndicator", parent.class_size,
                                         indicator_class_init, parent.instance_size, nullptr, GTypeFlags{});
  }();
  return type;
}

// As app_indicator_new makes it, of the program's indicator type.
AppIndicator* new_indicator(const std::string& id, const std::string& icon) {
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  const GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  auto* indicator = static_cast<AppIndicator*>(g_object_new(indicator_type(), "id", id.c_str(), "category",
                                                            category ? category->value_nick : nullptr,
                                                            "icon-name", icon.c_str(), nullptr));
  g_type_class_unref(categories);
  return indicator;
}

}  // namespace

Result<TrayIcon> backend_build_tray(AppCore& core, TrayIconBuilder builder) {
  auto impl = std::make_shared<TrayIcon::Impl>();
  impl->id = builder.id;
  impl->core = core.self;
  impl->on_menu_event = std::move(builder.on_menu_event);

  // The icon is named by its file's full path, which tray hosts and the icon for an XEmbed tray
  // both load directly. No icon theme path is handed to the library: with one, the library's own
  // XEmbed icon (replaced above) scanned GTK's icon search path past the end of the array.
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
  impl->session_bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  impl->indicator.reset(new_indicator(builder.id, icon));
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
  // The icon file stays: the next start replaces it, and a copy that runs beside this one (one
  // that found no running copy to hand over to) may still name it.
  for (auto& tray : backend.trays) {
    if (tray->indicator) app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
  }
}

}  // namespace gtk
}  // namespace shell
