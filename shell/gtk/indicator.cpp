// The tray's indicator: libayatana-appindicator's, with its fallback for a desktop that has no
// StatusNotifier host made here.
//
// With no host on the bus the library falls back to a GtkStatusIcon for an X11 system tray
// (XEmbed: tint2 and other classic panels). Its own fallback names the icon right after creating
// it, and GTK 3 renames a status icon by hiding, unrealizing and showing its tray window again;
// when that happens before the tray has answered the window's first resize, GTK logs
// "gdk_window_thaw_toplevel_updates: assertion 'window->update_and_descendants_freeze_count > 0'
// failed". The status icon made here has no name (it only sorts icons in some trays) and has the
// title as its tooltip. Where the display is not X11 (Wayland) there is no system tray for such an
// icon, which then has no widget ("gtk_widget_get_scale_factor: assertion 'GTK_IS_WIDGET (widget)'
// failed"): no fallback is made, and the indicator waits for a host to appear on the bus. When a
// host appears later, the library's own clean-up hides and releases the status icon.
#include <libayatana-appindicator/app-indicator-enum-types.h>

#include "backend.hpp"
#include "x11.hpp"

namespace {

struct BrimvaleIndicator {
  AppIndicator parent;
};

struct BrimvaleIndicatorClass {
  AppIndicatorClass parent_class;
};

GType brimvale_indicator_get_type();
G_DEFINE_TYPE(BrimvaleIndicator, brimvale_indicator, APP_INDICATOR_TYPE)

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void popup_menu(AppIndicator* indicator) {
  // At the pointer, on either button, as a StatusNotifier host opens it.
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_status_icon_activate(GtkStatusIcon*, gpointer indicator) { popup_menu(APP_INDICATOR(indicator)); }

void on_status_icon_popup(GtkStatusIcon*, guint, guint, gpointer indicator) { popup_menu(APP_INDICATOR(indicator)); }

bool shown(AppIndicator* indicator) { return app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE; }

void on_indicator_status(AppIndicator* indicator, const gchar*, gpointer status_icon) {
  gtk_status_icon_set_visible(GTK_STATUS_ICON(status_icon), shown(indicator));
}

GtkStatusIcon* fallback(AppIndicator* indicator) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
  GtkStatusIcon* icon = gtk_status_icon_new();
  // The image is a file's full path (tray.cpp's icon file), or an icon name when there is none.
  if (const gchar* image = app_indicator_get_icon(indicator); image != nullptr && g_path_is_absolute(image)) {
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
  gtk_status_icon_set_visible(icon, shown(indicator));
  return icon;
}

G_GNUC_END_IGNORE_DEPRECATIONS

void unfallback(AppIndicator* indicator, GtkStatusIcon* status_icon) {
  if (status_icon != nullptr) APP_INDICATOR_CLASS(brimvale_indicator_parent_class)->unfallback(indicator, status_icon);
}

void brimvale_indicator_init(BrimvaleIndicator*) {}

void brimvale_indicator_class_init(BrimvaleIndicatorClass* klass) {
  AppIndicatorClass* indicator = APP_INDICATOR_CLASS(klass);
  indicator->fallback = fallback;
  indicator->unfallback = unfallback;
}

}  // namespace

namespace shell::gtk {

AppIndicator* new_indicator(const char* id, const char* icon_name, AppIndicatorCategory category) {
  // What app_indicator_new sets: the category travels as its enum value's nick.
  const EnumClass categories(static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY)));
  const GEnumValue* value = g_enum_get_value(categories.get(), category);
  return static_cast<AppIndicator*>(g_object_new(brimvale_indicator_get_type(), "id", id, "category",
                                                 value ? value->value_nick : nullptr, "icon-name", icon_name,
                                                 nullptr));
}

}  // namespace shell::gtk
