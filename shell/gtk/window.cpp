// Windows: a GtkWindow holding one WebKitWebView, its signals turned into window events, and the
// window operations, which run on the loop thread (calls from other threads are posted there).
#include <cstdlib>
#include <cstring>

#include "backend.hpp"
#include "x11.hpp"

namespace shell {

void release(NativeWindow* native) { delete native; }

namespace {

// Exceptions from the application's handlers must not cross GTK's frames.
void deliver_window_event(gpointer data, WindowEvent& event) {
  auto window = gtk::held<Window::Impl>(data);
  if (!window) return;
  gtk::guarded([&] { window_event(window, event); });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto window = gtk::held<Window::Impl>(user_data);
  if (!window) return;
  const char* uri = webkit_web_view_get_uri(view);
  window->committed_uri = uri ? uri : "";
}

// The window shows the application's own content and nothing else. A navigation to any other
// address is refused before anything is requested: a link dropped on the window, a script setting
// `location`, a form, a start address configured outside the own content. The rule holds in every
// frame, since the decision does not say which frame a navigation is for (the page has no
// frames). Links that content puts into the page reach the default browser through the opener's
// link-click script, which cancels their navigation itself.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && origin_of(uri) == Origin::Local) return FALSE;  // WebKit's default: go ahead
  } else if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // a response: only navigations allowed above get one
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// No window besides the program's own: `window.open` asks for one here without a policy decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  CloseRequestApi api;
  WindowEvent event;
  event.kind = WindowEvent::Kind::CloseRequested;
  event.close_request = &api;
  deliver_window_event(user_data, event);
  return api.prevented() ? TRUE : FALSE;
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer user_data) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::Focused;
  event.focused = focus->in != 0;
  deliver_window_event(user_data, event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer user_data) {
  WindowEvent event;
  event.kind = WindowEvent::Kind::Destroyed;
  deliver_window_event(user_data, event);
}

void apply_size_limits(GtkWindow* window, const context::WindowConfig& config) {
  if (!(config.min_width || config.min_height || config.max_width || config.max_height)) return;
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

// The window shows one small local page that never plays media, draws 3D, uses plug-ins or
// navigates back and forth: what would serve such content costs start-up time and memory for
// the whole day the program sits in the tray.
void configure_for_one_page(WebKitSettings* settings) {
  // Compositing with a GL context per web view costs about 80 MiB of the process tree; the page
  // has no animation that needs it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_spatial_navigation(settings, FALSE);
  webkit_settings_set_enable_caret_browsing(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
}

// The sizes at which taskbars, docks and window switchers draw a window icon: xfce4-panel and
// tint2 at 16 to 24 px, switchers at 48 to 128 px, docks up to 256 px. Each is scaled from the
// application icon once, when the window is made; an overlay is composited at each size on its own,
// so that no panel has to shrink a badge drawn for 256 px into a blur.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The overlay's side at an icon size. At the sizes of taskbar buttons (32 px and below) two thirds
// of the side, as the Windows taskbar gives its 16 px overlay on a 24 px button: at 24 px the count
// is then drawn at half its 32 px size, which a panel shows readably. At the larger sizes half the
// side, which leaves most of the application icon visible.
int overlay_side(int size) { return size <= 32 ? (2 * size + 1) / 3 : size / 2; }

// The application icon in each of kIconSizes. GDK's bilinear filter averages over each target
// pixel's whole area when it reduces (with alpha weighting), so that 256 -> 16 px shows no
// aliasing: it differs from an exact area average by at most 3 of 255.
std::vector<gtk::Ref<GdkPixbuf>> plain_icon_sizes(const context::Image& icon) {
  auto source = gtk::pixbuf_from_rgba(icon.pixels.data(), icon.width, icon.height);
  std::vector<gtk::Ref<GdkPixbuf>> sizes;
  for (int size : kIconSizes) {
    if (static_cast<std::uint32_t>(size) == icon.width && icon.width == icon.height) {
      sizes.push_back(gtk::add_ref(source.get()));
    } else {
      sizes.emplace_back(gdk_pixbuf_scale_simple(source.get(), size, size, GDK_INTERP_BILINEAR));
    }
  }
  return sizes;
}

void set_icon_list(GtkWindow* window, const std::vector<gtk::Ref<GdkPixbuf>>& icons) {
  g_autoptr(GList) list = nullptr;  // the list only: the pixbufs stay the caller's
  for (auto it = icons.rbegin(); it != icons.rend(); ++it) list = g_list_prepend(list, it->get());
  gtk_window_set_icon_list(window, list);  // takes its own references
}

// A window operation on the window's widgets, on the loop thread while the window stands.
template <class F>
Status on_native(const std::shared_ptr<Window::Impl>& window, F op) {
  return on_window(window, [op](Window::Impl& w) -> Status { return op(*w.native); });
}

}  // namespace

Status backend_create_window(AppCore& core, const context::WindowConfig& config) {
  auto record = new_window_record(core, config);
  record->native.reset(new NativeWindow);
  NativeWindow& native = *record->native;

  gtk::Ref<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (Status installed = gtk::install_bridge(content.get(), core, record); !installed.ok()) return installed;

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.backend->web_context.get(),
                                            "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Copying a task title happens after an awaited command, outside the click's user gesture.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  configure_for_one_page(settings);
  if (const char* console = std::getenv("BRIMVALE_WEB_CONSOLE"); console && std::strcmp(console, "1") == 0) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  native.window = GTK_WINDOW(window);
  native.webview = view;
  record->webview_fills_window = true;
  gtk_window_set_title(native.window, config.title.c_str());
  gtk_window_set_default_size(native.window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(native.window, config.resizable);
  gtk_window_set_decorated(native.window, config.decorations);
  gtk_window_set_skip_taskbar_hint(native.window, config.skip_taskbar);
  gtk_window_set_keep_above(native.window, config.always_on_top);
  apply_size_limits(native.window, config);
  if (config.center) gtk_window_set_position(native.window, GTK_WIN_POS_CENTER);
  if (const auto& icon = core.ctx->default_window_icon) {
    native.plain_icons = plain_icon_sizes(*icon);
    set_icon_list(native.window, native.plain_icons);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  gtk::connect_weak(view, "load-changed", G_CALLBACK(on_load_changed), record);
  gtk::connect_weak(window, "delete-event", G_CALLBACK(on_delete), record);
  gtk::connect_weak(window, "focus-in-event", G_CALLBACK(on_focus_change), record);
  gtk::connect_weak(window, "focus-out-event", G_CALLBACK(on_focus_change), record);
  gtk::connect_weak(window, "destroy", G_CALLBACK(on_destroy), record);

  core.windows.push_back(record);
  webkit_web_view_load_uri(view, window_start_url(config.url).c_str());
  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.maximized) gtk_window_maximize(native.window);
    if (config.fullscreen) gtk_window_fullscreen(native.window);
    if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
  return {};
}

Status Window::minimize() const {
  return on_native(impl_, [](NativeWindow& w) {
    gtk_window_iconify(w.window);
    return Status();
  });
}

Status Window::unminimize() const {
  return on_native(impl_, [](NativeWindow& w) {
    gtk_window_deiconify(w.window);
    return Status();
  });
}

Status Window::show() const {
  return on_native(impl_, [](NativeWindow& w) {
    gtk_widget_show(GTK_WIDGET(w.window));
    return Status();
  });
}

Status Window::set_focus() const {
  return on_native(impl_, [](NativeWindow& w) {
    // A focus request after a hand-over carries no user event; the X server's own time keeps
    // window managers from treating it as stale.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(w.window, time);
    gtk_widget_grab_focus(GTK_WIDGET(w.webview));
    return Status();
  });
}

Status Window::set_overlay_icon(const std::optional<Icon>& icon) const {
  return on_native(impl_, [copy = icon](NativeWindow& w) -> Status {
    if (w.plain_icons.empty()) return Error{ErrorKind::Missing, "the window has no icon"};
    if (!copy) {
      set_icon_list(w.window, w.plain_icons);
      return {};
    }
    // Taskbars show the overlay over the bottom-right corner of the application icon.
    auto overlay = gtk::pixbuf_from_rgba(copy->rgba.data(), copy->width, copy->height);
    std::vector<gtk::Ref<GdkPixbuf>> badged;
    for (const auto& plain : w.plain_icons) {
      const int size = gdk_pixbuf_get_width(plain.get());
      const int side = overlay_side(size);
      const int at = size - side;
      gtk::Ref<GdkPixbuf> composed(gdk_pixbuf_copy(plain.get()));
      gdk_pixbuf_composite(overlay.get(), composed.get(), at, at, side, side, at, at,
                           static_cast<double>(side) / copy->width, static_cast<double>(side) / copy->height,
                           GDK_INTERP_BILINEAR, 255);
      badged.push_back(std::move(composed));
    }
    set_icon_list(w.window, badged);
    return {};
  });
}

}  // namespace shell
