// The application's count badge in docks and task managers that draw one on the application's
// icon (KDE Plasma's task manager, Ubuntu Dock / Dash to Dock, Plank): the session bus interface
// com.canonical.Unity.LauncherEntry. Each change is announced with its "Update" signal for the
// desktop entry's application URI. A dock that starts later either owns the bus name
// com.canonical.Unity, when the entry announces itself again (Plank does this), or asks the exported
// object with "Query".
// The window icon's overlay (window.cpp) is only seen by X11 taskbars: on Wayland this is the badge.
#include "backend.hpp"

namespace shell {

struct LauncherEntry {
  std::string app_uri;
  std::optional<std::int64_t> count;  // none until the first count is set
  gtk::Ref<GDBusConnection> bus;
  bool connecting = false;
};

namespace {

constexpr const char* kInterface = "com.canonical.Unity.LauncherEntry";
// The name a dock takes on the bus once it listens for launcher entries.
constexpr const char* kDockName = "com.canonical.Unity";
// One entry per process; the path only has to be stable for the process's life.
constexpr const char* kObjectPath = "/com/canonical/unity/launcherentry/brimvale";

constexpr const char* kIntrospection =
    "<node><interface name='com.canonical.Unity.LauncherEntry'>"
    "<method name='Query'><arg type='a(sa{sv})' name='entries' direction='out'/></method>"
    "<signal name='Update'><arg type='s' name='app_uri'/><arg type='a{sv}' name='properties'/></signal>"
    "</interface></node>";

// The properties of the entry: the count, shown only when there is something to count.
GVariant* properties(std::int64_t count) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
  g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
  return g_variant_builder_end(&props);
}

// To every listener, or to `destination` (a unique bus name) alone.
Status emit_update(const LauncherEntry& entry, const char* destination = nullptr) {
  GError* error = nullptr;
  if (g_dbus_connection_emit_signal(entry.bus.get(), destination, kObjectPath, kInterface, "Update",
                                    g_variant_new("(s@a{sv})", entry.app_uri.c_str(), properties(*entry.count)),
                                    &error)) {
    return {};
  }
  return gtk::take_error(error, "the count could not be announced");
}

void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer user_data) {
  const auto* entry = static_cast<const LauncherEntry*>(user_data);
  if (g_strcmp0(method, "Query") != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
    return;
  }
  GVariantBuilder entries;
  g_variant_builder_init(&entries, G_VARIANT_TYPE("a(sa{sv})"));
  if (entry->count) g_variant_builder_add(&entries, "(s@a{sv})", entry->app_uri.c_str(), properties(*entry->count));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(sa{sv}))", &entries));
}

// Only the dock that has just come needs to hear the count again.
void on_dock_appeared(GDBusConnection*, const char*, const char* owner, gpointer user_data) {
  const auto* entry = static_cast<const LauncherEntry*>(user_data);
  if (entry->count) (void)emit_update(*entry, owner);  // one that misses it can still ask with "Query"
}

// The session bus is fetched without blocking the loop; the count set meanwhile is announced once
// the object is exported. Without a bus there is no dock to tell: the next count tries again.
void on_bus(GObject*, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<std::weak_ptr<LauncherEntry>> weak(static_cast<std::weak_ptr<LauncherEntry>*>(user_data));
  gtk::Ref<GDBusConnection> bus(g_bus_get_finish(result, nullptr));
  auto entry = weak->lock();
  if (!entry) return;
  entry->connecting = false;
  if (!bus) return;
  static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
  // The entry lives as long as the backend, which the process never outlives with its bus.
  if (g_dbus_connection_register_object(bus.get(), kObjectPath, node->interfaces[0], &vtable, entry.get(), nullptr,
                                        nullptr) == 0) {
    return;
  }
  entry->bus = std::move(bus);
  if (entry->count) (void)emit_update(*entry);  // a dock that misses it can still ask with "Query"
  // Also called at once when a dock is there already, which then hears the first count twice.
  g_bus_watch_name_on_connection(entry->bus.get(), kDockName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_dock_appeared,
                                 nullptr, entry.get(), nullptr);
}

}  // namespace

Status backend_set_badge_count(AppCore& core, std::int64_t count) {
  if (!core.backend) return Error{ErrorKind::Missing, "the application has no event loop"};
  auto& entry = core.backend->launcher_entry;
  if (!entry) {
    entry = std::make_shared<LauncherEntry>();
    // Docks find the application by its desktop entry, which is installed as <identifier>.desktop.
    entry->app_uri = "application://" + core.ctx->config.identifier + ".desktop";
  }
  // The page sends the count on every refresh; docks hear of it only when it changes.
  if (entry->bus && entry->count == count) return {};
  entry->count = count;
  if (entry->bus) return emit_update(*entry);
  if (!entry->connecting) {
    entry->connecting = true;
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new std::weak_ptr<LauncherEntry>(entry));
  }
  return {};
}

}  // namespace shell
