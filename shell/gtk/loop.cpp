// The GTK main loop: start, posting from other threads, the web context with its data folders,
// and the clean-up before exit.
#include <glib-unix.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <filesystem>

#include "backend.hpp"
#include "x11.hpp"

namespace shell {

namespace {

// The page with its longest task lists stays well below this.
constexpr guint kWebProcessMemoryLimitMiB = 512;

struct PostedTask {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  gtk::guarded([&] { posted->task(); });
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

gboolean on_loop_ready(gpointer data) {
  gtk::guarded([&] { start_on_loop(*static_cast<AppCore*>(data)); });
  return G_SOURCE_REMOVE;
}

// Set by backend_create when the program, not the user, set the variable; written before any
// other thread starts.
constexpr const char* kDmabufVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
bool g_dmabuf_set_here = false;

gboolean on_end_signal(gpointer data) {
  gtk::guarded([&] {
    const AppHandle app = static_cast<AppCore*>(data)->handle();
    if (!app.request_exit(0).ok()) app.cleanup_and_exit(0);
  });
  return G_SOURCE_CONTINUE;
}

// A session's end (SIGTERM, SIGHUP) and Ctrl+C in a terminal (SIGINT) end the program as the
// tray's "quit" does: an exit request with code 0, then the clean-up before exit. Installed before
// the display is opened: a signal that comes before the loop runs waits in GLib until it does. A
// signal that the program was started ignoring stays ignored (`nohup brimvale`, or a background
// job of a shell without job control, which must outlive the terminal or its Ctrl+C).
void end_on_signals(AppCore& core) {
  for (const int number : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    g_unix_signal_add_full(G_PRIORITY_HIGH, number, on_end_signal, &core, nullptr);
  }
}

// GDK's own handler for a lost X connection ends the process with exit code 1; losing the display
// is a fatal failure of the event loop like any other, so it ends with 101 and says so.
int on_x_connection_lost(Display* display) {
  const char* name = display ? DisplayString(display) : nullptr;
  fatal_stop("lost the connection to the X display", name ? std::optional<std::string_view>(name) : std::nullopt);
}

// A per-user folder as GLib answers it (g_get_user_data_dir ...): the XDG variable when it is set,
// else the default under the home folder. GLib (2.74) hands a relative value back as it is; the
// XDG base directory rules say to ignore one, which leaves the default, `default_under_home`.
std::string user_folder(const gchar* from_glib, const char* default_under_home) {
  if (g_path_is_absolute(from_glib)) return from_glib;
  return std::string(g_get_home_dir()) + "/" + default_under_home;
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

// The web context on the data folders' manager. A web process that grows past these thresholds
// drops its caches before the system has to ask; nothing is ever killed (the kill threshold stays
// off).
gtk::Ref<WebKitWebContext> new_web_context(WebKitWebsiteDataManager* data_manager) {
  const gtk::MemoryPressureSettings pressure(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kWebProcessMemoryLimitMiB);
  return gtk::Ref<WebKitWebContext>(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                                   data_manager, "memory-pressure-settings",
                                                                   pressure.get(), nullptr)));
}

}  // namespace

namespace gtk {

void restore_user_environment(GAppLaunchContext* context) {
  if (g_dmabuf_set_here) g_app_launch_context_unsetenv(context, kDmabufVariable);
}

Ref<GdkPixbuf> pixbuf_from_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height) {
  Bytes bytes(g_bytes_new(rgba, static_cast<gsize>(width) * height * 4));
  return Ref<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width),
                                                  static_cast<int>(height), static_cast<int>(width * 4)));
}

}  // namespace gtk

void backend_create(AppCore& core) {
  // The page is drawn in software (window.cpp's configure_for_one_page turns compositing off),
  // yet WebKit's DMA-BUF renderer would still open the GPU display when the web context is made:
  // 50-100 ms of start-up spent loading a GL driver that is never used. Set here, before the shell
  // starts any thread; a value the user set wins. Programs that the program launches get the
  // user's environment (restore_user_environment).
  g_dmabuf_set_here = g_getenv(kDmabufVariable) == nullptr;
  g_setenv(kDmabufVariable, "1", FALSE);
  core.backend = std::make_shared<Backend>();
}

Status backend_post(AppCore& core, std::function<void()> task) {
  if (!core.backend || core.backend->closing) return Error{ErrorKind::Missing, "the event loop takes no more tasks"};
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task)}, free_posted);
  return {};
}

void backend_run(AppCore& core) {
  core.loop_thread = std::this_thread::get_id();
  core.loop_running = true;
  end_on_signals(core);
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
  const std::string data_dir = user_folder(g_get_user_data_dir(), ".local/share") + "/" + identifier;
  const std::string cache_dir = user_folder(g_get_user_cache_dir(), ".cache") + "/" + identifier;
  if (!make_private_dir(data_dir)) fatal_stop("Failed to setup app: cannot create the data folder " + data_dir);
  make_private_dir(cache_dir);
  gtk::Ref<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(), "base-cache-directory",
                   cache_dir.c_str(), nullptr)));
  core.backend->web_context = new_web_context(data_manager.get());
  // One local page: no page cache of earlier documents, small memory caches.
  webkit_web_context_set_cache_model(core.backend->web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  gtk::register_local_scheme(core.backend->web_context.get(), core);

  // Ahead of every posted task, so that a hand-over that arrived during start-up finds the
  // window and the setup hook's listeners.
  g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, &core, nullptr);
  gtk_main();
  // gtk_main only returns if someone quits it without an exit request: treat as exit 0.
  core.handle().cleanup_and_exit(0);
}

void backend_cleanup(AppCore& core) {
  if (!core.backend) return;
  core.backend->closing = true;
  gtk::cleanup_trays(core);
}

}  // namespace shell
