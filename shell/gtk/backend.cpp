// GTK 3 / WebKitGTK backend of the window shell: event loop, windows with their web views, the
// custom URI scheme that serves the embedded page, the command bridge, window icons and the tray.
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <string>

#include "app_core.hpp"
#include "asset_serving.hpp"

namespace shell::detail {
extern const char kBridgeScript[];
extern const char kSingleFocusScript[];
}

namespace shell {

namespace {
constexpr const char* kScheme = "brimvale";
constexpr const char* kOrigin = "brimvale://localhost/";
constexpr const char* kBridgeWorld = "brimvale-bridge";
constexpr const char* kHandlerName = "brimvale";
// The page with its longest task lists stays well below this.
constexpr guint kWebProcessMemoryLimitMiB = 512;
}  // namespace

struct Window::Impl {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  // The address of the document now shown. The web view's own address changes as soon as a load
  // starts, while the old document can still call commands.
  std::string committed_uri;
  GdkPixbuf* plain_icon = nullptr;  // the window icon without overlay
  std::weak_ptr<detail::AppCore> core;
  bool destroyed = false;
};

struct TrayIcon::Impl {
  std::string id;
  AppIndicator* indicator = nullptr;
  GDBusConnection* session_bus = nullptr;  // held from before the indicator is created
  GtkWidget* menu = nullptr;
  std::string icon_dir;
  std::function<void(const AppHandle&, const MenuEvent&)> on_menu_event;
  std::weak_ptr<detail::AppCore> core;
};

const std::string& TrayIcon::id() const { return impl_->id; }

namespace detail {

struct Backend {
  std::function<void(const AppHandle&, RunEvent&)> on_run_event;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::shared_ptr<Window::Impl>> windows;
  std::vector<std::shared_ptr<TrayIcon::Impl>> trays;
  std::atomic<bool> closing{false};
};

namespace {

// Exceptions must not cross GLib's C frames; one escaping a handler on the loop is fatal.
template <class F>
void guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    fatal_stop("the event loop stopped on an unhandled error", e.what());
  } catch (...) {
    fatal_stop("the event loop stopped on an unhandled error");
  }
}

struct PostedTask {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  guarded([&] { posted->task(); });
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

std::string env_dir(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && *v && v[0] == '/') return v;
  return std::string(g_get_home_dir()) + "/" + fallback_under_home;
}

// Creates the directory and its parents; the last component gets mode 0700.
bool make_private_dir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 0777) != 0700) chmod(path.c_str(), 0700);
  return true;
}

GdkPixbuf* pixbuf_from_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  GBytes* bytes = g_bytes_new(rgba, static_cast<gsize>(width) * height * 4);
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                            static_cast<int>(height), static_cast<int>(width * 4));
  g_bytes_unref(bytes);
  return pb;
}

// ---------------------------------------------------------------- custom scheme

void serve_request_now(WebKitURISchemeRequest* request, AppCore* core) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*core->ctx->assets, path ? path : "/");
  if (!served.ok()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(served.value().body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served.value().mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_request(WebKitURISchemeRequest* request, gpointer user_data) {
  guarded([&] { serve_request_now(request, static_cast<AppCore*>(user_data)); });
}

// ---------------------------------------------------------------- command bridge

struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  ~PendingReply() {
    // WebKit and JavaScriptCore objects may only be released on the loop thread; the last
    // reference can end on a worker that answered the call.
    if (g_main_context_is_owner(nullptr)) {
      release(reply, js);
    } else {
      struct Refs {
        WebKitScriptMessageReply* reply;
        JSCContext* js;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) {
            auto* refs = static_cast<Refs*>(data);
            release(refs->reply, refs->js);
            delete refs;
            return G_SOURCE_REMOVE;
          },
          new Refs{reply, js}, nullptr);
    }
  }
  static void release(WebKitScriptMessageReply* reply, JSCContext* js) {
    if (reply) webkit_script_message_reply_unref(reply);
    if (js) g_object_unref(js);
  }
};

void send_reply(const std::shared_ptr<PendingReply>& pending, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(pending->js, envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
}

std::string envelope_for(long long id, bool ok, const std::string& payload);

// An answer given in parts (Responder::TextFn), sent as the object {id, ok: true, value}, where
// value is `members` with the text member added. The text becomes a JavaScript string straight
// from its bytes, with no JSON text written and parsed again on either side; its own copy is
// released as soon as the string exists.
struct TextAnswer {
  json members;
  std::string key;
  std::string text;
};

void send_text_reply(const std::shared_ptr<PendingReply>& pending, long long id, TextAnswer& answer) {
  JSCContext* js = pending->js;
  const std::string members = answer.members.dump(-1, ' ', false, json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_from_json(js, members.c_str());
  if (!value || !jsc_value_is_object(value)) {
    if (value) g_object_unref(value);
    send_reply(pending, envelope_for(id, false, "the answer could not be handed to the page"));
    return;
  }
  auto* owned = new std::string(std::move(answer.text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  JSCValue* text = jsc_value_new_string_from_bytes(js, bytes);  // bytes, so that U+0000 stays
  g_bytes_unref(bytes);
  jsc_value_object_set_property(value, answer.key.c_str(), text);
  g_object_unref(text);
  JSCValue* envelope = jsc_value_new_object(js, nullptr, nullptr);
  JSCValue* id_value = jsc_value_new_number(js, static_cast<double>(id));
  JSCValue* ok_value = jsc_value_new_boolean(js, TRUE);
  jsc_value_object_set_property(envelope, "id", id_value);
  jsc_value_object_set_property(envelope, "ok", ok_value);
  jsc_value_object_set_property(envelope, "value", value);
  webkit_script_message_reply_return_value(pending->reply, envelope);
  g_object_unref(id_value);
  g_object_unref(ok_value);
  g_object_unref(value);
  g_object_unref(envelope);
}

std::string envelope_for(long long id, bool ok, const std::string& payload) {
  if (ok) return "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":" + payload + "}";
  json e = {{"id", id}, {"ok", false}, {"error", payload}};
  return e.dump(-1, ' ', false, json::error_handler_t::replace);
}

void handle_script_message(JSCValue* message, WebKitScriptMessageReply* reply, Window::Impl* impl);

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  guarded([&] { handle_script_message(message, reply, static_cast<Window::Impl*>(user_data)); });
  return TRUE;
}

void handle_script_message(JSCValue* message, WebKitScriptMessageReply* reply, Window::Impl* impl) {
  auto core = impl->core.lock();
  if (!core) {
    webkit_script_message_reply_return_error_message(reply, "the application has ended");
    return;
  }

  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));

  long long id = 0;
  json request;
  bool well_formed = false;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    request = json::parse(text, nullptr, false);
    g_free(text);
    well_formed = request.is_object() && request.contains("id") && request["id"].is_number_integer() &&
                  request.contains("cmd") && request["cmd"].is_string();
    if (request.is_object() && request.contains("id") && request["id"].is_number_integer()) {
      id = request["id"].get<long long>();
    }
  }
  if (!well_formed) {
    send_reply(pending, envelope_for(id, false, "malformed command call"));
    return;
  }

  std::weak_ptr<AppCore> weak_core = core;
  Invoke call;
  call.command = request["cmd"].get<std::string>();
  call.args = request.contains("args") ? request["args"] : json::object();
  call.app_core = core;
  call.webview_label = impl->label;
  call.window_webview = true;
  for (auto& w : core->backend->windows) {
    if (w.get() == impl) call.window = Window(w);
  }
  call.page_url = impl->committed_uri;
  call.origin = call.page_url.rfind(kOrigin, 0) == 0 ? Origin::Local : Origin::Remote;
  call.responder = Responder(
      [weak_core, pending, id](bool ok, std::string payload) {
        auto c = weak_core.lock();
        if (!c) return;
        std::string envelope = envelope_for(id, ok, payload);
        if (AppHandle(c).on_loop_thread()) {
          send_reply(pending, envelope);
        } else {
          backend_post(*c, [pending, envelope = std::move(envelope)] { send_reply(pending, envelope); });
        }
      },
      [weak_core, pending, id](json members, std::string key, std::string text) {
        auto c = weak_core.lock();
        if (!c) return;
        auto answer = std::make_shared<TextAnswer>(TextAnswer{std::move(members), std::move(key), std::move(text)});
        if (AppHandle(c).on_loop_thread()) {
          send_text_reply(pending, id, *answer);
        } else {
          backend_post(*c, [pending, id, answer] { send_text_reply(pending, id, *answer); });
        }
      });
  dispatch_invoke(*core, std::move(call));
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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* impl = static_cast<Window::Impl*>(user_data);
  const char* uri = webkit_web_view_get_uri(view);
  impl->committed_uri = uri ? uri : "";
}

// ---------------------------------------------------------------- windows

std::shared_ptr<Window::Impl> find_impl(AppCore& core, GtkWindow* window) {
  for (auto& w : core.backend->windows) {
    if (w->window == window) return w;
  }
  return nullptr;
}

void deliver_window_event(AppCore& core, const std::shared_ptr<Window::Impl>& impl, WindowEvent& event) {
  Window window(impl);
  for (auto& handler : core.window_event_handlers) handler(window, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  auto core = impl->core.lock();
  if (!core) return FALSE;
  CloseRequestApi api;
  guarded([&] {
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    event.close_request = &api;
    deliver_window_event(*core, find_impl(*core, impl->window), event);
  });
  return api.prevented() ? TRUE : FALSE;
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* focus, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  if (auto core = impl->core.lock()) {
    guarded([&] {
      WindowEvent event;
      event.kind = WindowEvent::Kind::Focused;
      event.focused = focus->in != 0;
      deliver_window_event(*core, find_impl(*core, impl->window), event);
    });
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  impl->destroyed = true;
  if (auto core = impl->core.lock()) {
    guarded([&] {
      WindowEvent event;
      event.kind = WindowEvent::Kind::Destroyed;
      deliver_window_event(*core, find_impl(*core, impl->window), event);
    });
  }
}

std::optional<std::string> create_window(AppCore& core, const context::WindowConfig& config) {
  auto impl = std::make_shared<Window::Impl>();
  impl->label = config.label;
  impl->core = core.self;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // WebKitGTK sends two "focus" events for one focus gain; the script keeps the first (see there).
  WebKitUserScript* single_focus = webkit_user_script_new(kSingleFocusScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, single_focus);
  webkit_user_script_unref(single_focus);
  if (core.ctx->config.with_global_script_interface && core.ctx->global_scripts) {
    for (std::string_view text : *core.ctx->global_scripts) {
      std::string source(text);
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    WebKitUserScript* bridge =
        webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld)) {
      g_object_unref(content);
      return "the command bridge could not be registered";
    }
    g_signal_connect(content, "script-message-with-reply-received::brimvale", G_CALLBACK(on_script_message),
                     impl.get());
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.backend->web_context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Copying a task title happens after an awaited command, outside the click's user gesture.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  configure_for_one_page(settings);
  if (const char* console = std::getenv("BRIMVALE_WEB_CONSOLE"); console && std::strcmp(console, "1") == 0) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = GTK_WINDOW(window);
  impl->webview = view;
  gtk_window_set_title(impl->window, config.title.c_str());
  gtk_window_set_default_size(impl->window, static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(impl->window, config.resizable);
  gtk_window_set_decorated(impl->window, config.decorations);
  gtk_window_set_skip_taskbar_hint(impl->window, config.skip_taskbar);
  gtk_window_set_keep_above(impl->window, config.always_on_top);
  if (config.min_width || config.min_height || config.max_width || config.max_height) {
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
    gtk_window_set_geometry_hints(impl->window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  if (config.center) gtk_window_set_position(impl->window, GTK_WIN_POS_CENTER);
  if (const context::Image* icon = core.ctx->default_window_icon ? &*core.ctx->default_window_icon : nullptr) {
    impl->plain_icon = pixbuf_from_rgba(icon->pixels.data(), icon->width, icon->height);
    gtk_window_set_icon(impl->window, impl->plain_icon);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), impl.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), impl.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), impl.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), impl.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), impl.get());

  core.backend->windows.push_back(impl);
  std::string url = config.url;
  if (url.find("://") == std::string::npos) url = std::string(kOrigin) + (url.rfind('/', 0) == 0 ? url.substr(1) : url);
  webkit_web_view_load_uri(view, url.c_str());
  if (config.visible) {
    gtk_widget_show_all(window);
    if (config.maximized) gtk_window_maximize(impl->window);
    if (config.fullscreen) gtk_window_fullscreen(impl->window);
    if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
  }
  return std::nullopt;
}

// GDK's own handler for a lost X connection ends the process with exit code 1; losing the display
// is a fatal failure of the event loop like any other, so it ends with 101 and says so.
int on_x_connection_lost(Display* display) {
  const char* name = display ? DisplayString(display) : nullptr;
  fatal_stop("lost the connection to the X display", name ? std::optional<std::string_view>(name) : std::nullopt);
}

gboolean on_loop_ready(gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  guarded([&] {
    AppHandle handle = core->handle();
    RunEvent ready{RunEventKind::Ready, 0};
    if (core->backend->on_run_event) core->backend->on_run_event(handle, ready);
    for (const auto& config : core->ctx->config.windows) {
      if (!config.create) continue;
      if (auto error = create_window(*core, config)) fatal_stop(std::string("Failed to setup app: ") + *error);
    }
    core->ctx->assets->asset_store_setup();
    if (core->setup_hook) {
      App app(core->self.lock());
      if (auto error = core->setup_hook(app)) {
        fatal_stop("Failed to setup app: error encountered during setup hook: " + *error);
      }
    }
  });
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------- tray

void on_tray_item(GtkMenuItem* item, gpointer user_data) {
  auto* impl = static_cast<TrayIcon::Impl*>(user_data);
  auto core = impl->core.lock();
  if (!core || !impl->on_menu_event) return;
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "brimvale-menu-id"));
  guarded([&] { impl->on_menu_event(core->handle(), MenuEvent{id ? id : ""}); });
}

}  // namespace

void backend_create(AppCore& core) {
  // The page is drawn in software (configure_for_one_page turns compositing off), yet WebKit's
  // DMA-BUF renderer would still open the GPU display when the web context is made: 50-100 ms of
  // start-up spent loading a GL driver that is never used. Set here, before the shell starts any
  // thread; a value the user set wins.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  core.backend = std::make_shared<Backend>();
}

bool backend_post(AppCore& core, std::function<void()> task) {
  if (!core.backend || core.backend->closing) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task)}, free_posted);
  return true;
}

void backend_run(AppCore& core, std::function<void(const AppHandle&, RunEvent&)> on_run_event) {
  core.loop_thread = std::this_thread::get_id();
  core.loop_running = true;
  core.backend->on_run_event = std::move(on_run_event);
  // Names the windows' class (WM_CLASS) after the program, as the desktop entry's StartupWMClass
  // expects. GDK would capitalise the class part ("Brimvale"); docks match either part, some
  // exactly, and Wayland's app id is the program name: keep both parts the same.
  g_set_prgname("brimvale");
  g_set_application_name(core.ctx->config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) fatal_stop("Failed to setup app: cannot open the display");
  gdk_set_program_class(g_get_prgname());
  // After gtk_init, which installs GDK's handler.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(on_x_connection_lost);

  const std::string& identifier = core.ctx->config.identifier;
  const std::string data_dir = env_dir("XDG_DATA_HOME", ".local/share") + "/" + identifier;
  const std::string cache_dir = env_dir("XDG_CACHE_HOME", ".cache") + "/" + identifier;
  if (!make_private_dir(data_dir)) fatal_stop("Failed to setup app: cannot create the data folder " + data_dir);
  make_private_dir(cache_dir);
  auto* data_manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                                data_dir.c_str(), "base-cache-directory",
                                                                cache_dir.c_str(), nullptr));
  // A web process that grows past these thresholds drops its caches before the system has to
  // ask; nothing is ever killed (the kill threshold stays off).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  core.backend->web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                              data_manager, "memory-pressure-settings", pressure,
                                                              nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data_manager);
  // One local page: no page cache of earlier documents, small memory caches.
  webkit_web_context_set_cache_model(core.backend->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(core.backend->web_context, kScheme, serve_request, &core, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.backend->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);

  // Ahead of every posted task, so that a hand-over that arrived during start-up finds the
  // window and the setup hook's listeners.
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, &core, nullptr);
  gtk_main();
  // gtk_main only returns if someone quits it without an exit request: treat as exit 0.
  AppHandle(core.self.lock()).cleanup_and_exit(0);
}

void backend_cleanup(AppCore& core) {
  if (!core.backend) return;
  core.backend->closing = true;
  for (auto& tray : core.backend->trays) {
    if (tray->indicator) app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
    if (!tray->icon_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tray->icon_dir, ec);
    }
  }
}

std::optional<Window> backend_find_webview_window(AppCore& core, std::string_view label) {
  if (!core.backend) return std::nullopt;
  for (auto& w : core.backend->windows) {
    if (w->label == label && !w->destroyed) return Window(w);
  }
  return std::nullopt;
}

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
    std::string base = std::string(g_get_user_runtime_dir()) + "/brimvale-tray-XXXXXX";
    if (char* dir = mkdtemp(base.data())) {
      impl->icon_dir = dir;
      GdkPixbuf* pb = pixbuf_from_rgba(builder.icon->rgba.data(), builder.icon->width, builder.icon->height);
      const std::string file = impl->icon_dir + "/brimvale-tray.png";
      // An icon that cannot be written leaves the tray without an image, which is not an error.
      if (gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr)) icon = file;
      g_object_unref(pb);
    }
  }
  // The indicator watches the tray's registry name and fetches the session bus in two separate
  // asynchronous calls; its name-appeared handler uses the bus from the second. When the bus
  // connection is still being set up, a registry already on the bus can be reported first: the
  // handler then has no bus, GLib logs "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION
  // (connection)' failed" and the item never registers with the tray. With the connection set up
  // here, both fetches of the bus finish at once, ahead of the name owner's answer.
  impl->session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  impl->indicator = app_indicator_new(builder.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl->indicator) return Result<TrayIcon>::fail("the tray icon could not be created");
  app_indicator_set_title(impl->indicator, builder.tooltip.c_str());
  impl->menu = gtk_menu_new();
  if (builder.menu) {
    for (const auto& item : builder.menu->items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      g_object_set_data_full(G_OBJECT(widget), "brimvale-menu-id", g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect(widget, "activate", G_CALLBACK(on_tray_item), impl.get());
      gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    }
  }
  gtk_widget_show_all(impl->menu);
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  core.backend->trays.push_back(impl);
  return TrayIcon(impl);
}

std::optional<std::string> backend_open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error ? error->message : "the default handler could not be started";
  if (error) g_error_free(error);
  return text;
}

}  // namespace detail

// ---------------------------------------------------------------- Window

namespace {

// Runs `op` on the loop thread: at once when called there, otherwise posted.
template <class F>
bool on_loop(const std::shared_ptr<Window::Impl>& impl, F op) {
  if (!impl) return false;
  auto core = impl->core.lock();
  if (!core) return false;
  if (AppHandle(core).on_loop_thread()) return impl->destroyed ? false : op();
  return detail::backend_post(*core, [impl, op] {
    if (!impl->destroyed) op();
  });
}

}  // namespace

const std::string& Window::label() const {
  static const std::string none;
  return impl_ ? impl_->label : none;
}

bool Window::minimize() const {
  return on_loop(impl_, [impl = impl_] {
    gtk_window_iconify(impl->window);
    return true;
  });
}

bool Window::unminimize() const {
  return on_loop(impl_, [impl = impl_] {
    gtk_window_deiconify(impl->window);
    return true;
  });
}

bool Window::show() const {
  return on_loop(impl_, [impl = impl_] {
    gtk_widget_show(GTK_WIDGET(impl->window));
    return true;
  });
}

bool Window::set_focus() const {
  return on_loop(impl_, [impl = impl_] {
    // A focus request after a hand-over carries no user event; the X server's own time keeps
    // window managers from treating it as stale.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl->window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(impl->window, time);
    gtk_widget_grab_focus(GTK_WIDGET(impl->webview));
    return true;
  });
}

bool Window::is_minimized() const {
  if (!impl_ || impl_->destroyed) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(impl_->window));
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
}

bool Window::is_webview_window() const { return impl_ && impl_->webview != nullptr; }

bool Window::set_overlay_icon(const std::optional<Icon>& icon) const {
  std::optional<Icon> copy = icon;
  return on_loop(impl_, [impl = impl_, copy] {
    if (!impl->plain_icon) return false;
    if (!copy) {
      gtk_window_set_icon(impl->window, impl->plain_icon);
      return true;
    }
    // Taskbars draw the badge over the lower-right quarter of the application icon.
    const int base_w = gdk_pixbuf_get_width(impl->plain_icon);
    const int base_h = gdk_pixbuf_get_height(impl->plain_icon);
    const int badge_w = base_w / 2;
    const int badge_h = base_h / 2;
    GdkPixbuf* overlay = detail::pixbuf_from_rgba(copy->rgba.data(), copy->width, copy->height);
    GdkPixbuf* composed = gdk_pixbuf_copy(impl->plain_icon);
    gdk_pixbuf_composite(overlay, composed, base_w - badge_w, base_h - badge_h, badge_w, badge_h, base_w - badge_w,
                         base_h - badge_h, static_cast<double>(badge_w) / copy->width,
                         static_cast<double>(badge_h) / copy->height, GDK_INTERP_BILINEAR, 255);
    gtk_window_set_icon(impl->window, composed);
    g_object_unref(composed);
    g_object_unref(overlay);
    return true;
  });
}

}  // namespace shell
