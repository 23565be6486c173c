// The tray's indicator without the library's fallback where it cannot work. With no tray host on
// the bus, libayatana-appindicator falls back to a GtkStatusIcon, which lives in an X11 system tray
// (XEmbed). On Wayland such an icon has no widget, and each image the library gives it ends in
// "gtk_widget_get_scale_factor: assertion 'GTK_IS_WIDGET (widget)' failed". There the indicator
// makes no fallback: it waits for a tray host to appear on the bus, as it does anyway.
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>

#include "backend.hpp"

namespace {

struct BrimvaleIndicator {
  AppIndicator parent;
};

struct BrimvaleIndicatorClass {
  AppIndicatorClass parent_class;
};

GType brimvale_indicator_get_type();
G_DEFINE_TYPE(BrimvaleIndicator, brimvale_indicator, APP_INDICATOR_TYPE)

bool has_system_tray() { return GDK_IS_X11_DISPLAY(gdk_display_get_default()); }

GtkStatusIcon* fallback(AppIndicator* self) {
  if (!has_system_tray()) return nullptr;
  return APP_INDICATOR_CLASS(brimvale_indicator_parent_class)->fallback(self);
}

void unfallback(AppIndicator* self, GtkStatusIcon* status_icon) {
  if (status_icon) APP_INDICATOR_CLASS(brimvale_indicator_parent_class)->unfallback(self, status_icon);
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
  auto* categories = static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
  GEnumValue* value = g_enum_get_value(categories, category);
  auto* indicator = static_cast<AppIndicator*>(g_object_new(brimvale_indicator_get_type(), "id", id, "category",
                                                            value ? value->value_nick : nullptr, "icon-name",
                                                            icon_name, nullptr));
  g_type_class_unref(categories);
  return indicator;
}

}  // namespace shell::gtk
