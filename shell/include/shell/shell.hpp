// The window shell: application builder, managed state, services, command bridge, events,
// windows, tray and exit. Platform-neutral: no platform type appears here; a backend folder
// (shell/gtk) fills in each class's private Impl.
//
// Threads: the thread that calls App::run becomes the event-loop thread. Unless a comment says
// "any thread", call these functions on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "shell/result.hpp"

namespace shell {

using json = nlohmann::json;

class AppHandle;

// Icon pixels for a window or a tray: RGBA, 4 bytes a pixel, rows top to bottom.
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Checks, in this order: width and height not 0; byte count a multiple of 4;
  // byte count / 4 == width * height (64-bit, no overflow). Fails as Invalid.
  static Result<Icon> from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);
};

// The JSON text of the object {members…, key: text}, the text member last (the members keep the
// JSON writer's order). Throws json::exception for text that is not UTF-8.
std::string json_object_with_text(const json& members, std::string_view key, std::string text);

// Answers one command call exactly once; later answers are ignored. Any thread.
class Responder {
 public:
  // ok: `payload` is JSON text; otherwise it is the error text.
  using Fn = std::function<void(bool ok, std::string payload)>;
  // An object answer with one text member carried as it is: `members` (a JSON object) followed
  // by `key`: `text` (valid UTF-8).
  using TextFn = std::function<void(json members, std::string key, std::string text)>;
  Responder() = default;
  // Without `text_fn`, resolve_with_text answers through `fn` with the object's JSON text.
  explicit Responder(Fn fn, TextFn text_fn = nullptr);
  void resolve(const json& value) const;
  void resolve_json_text(std::string json_text) const;
  // Answers the object {members…, key: text}. A large text is neither escaped nor copied into
  // JSON text on the way, where the receiving side can take it apart (see TextFn).
  void resolve_with_text(json members, std::string key, std::string text) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  void answer(bool ok, std::string payload) const;
  struct State;
  std::shared_ptr<State> state_;
};

// A native window. Copyable handle. The operations fail as Missing when the window is gone. Any
// thread: calls from other threads are posted to the event loop (and then succeed once posted).
class Window {
 public:
  struct Impl;  // the shell's record of the window
  Window() = default;
  explicit Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  const std::string& label() const;
  Status minimize() const;
  Status unminimize() const;
  Status show() const;
  Status set_focus() const;
  // The window's overlay badge: the image drawn over the bottom-right corner of its icon;
  // nullopt removes it. On the loop thread the change is made before this returns. Missing when
  // the window has no icon to draw it on.
  Status set_overlay_icon(const std::optional<Icon>& icon) const;
  // True when the window holds exactly one web view that fills it.
  bool is_webview_window() const;
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  std::shared_ptr<Impl> impl_;
};

// Where a page's URL comes from, decided by the shell from the web view's current URI.
enum class Origin { Local, Remote };

struct Invoke;

class CloseRequestApi {
 public:
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused };
  Kind kind = Kind::Focused;
  bool focused = false;                     // Focused
  CloseRequestApi* close_request = nullptr;  // CloseRequested
};

using EventId = std::uint64_t;
struct Event {
  EventId id = 0;
  std::string payload;  // JSON text
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  // A keyboard accelerator; tray menus on this desktop show none, and the program sets none.
  std::optional<std::string> accelerator;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct MenuEvent {
  std::string id;
};

// A tray icon that the shell keeps until the process ends; dropping the handle removes nothing.
class TrayIcon {
 public:
  struct Impl;
  TrayIcon() = default;
  explicit TrayIcon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

struct TrayIconBuilder {
  std::string id;
  std::optional<Icon> icon;
  std::string tooltip;
  std::optional<Menu> menu;
  // Whether the left button opens the menu too (the right button always does). The tray hosts
  // of this desktop open it on either button, which is what the program asks for.
  bool menu_on_left_click = true;
  std::function<void(const AppHandle&, const MenuEvent&)> on_menu_event;
};

// Scope values a service's command gets: the service's plug-in scope and those of the grants
// that applied to the call.
struct CommandScope {
  std::vector<json> allow;
  std::vector<json> deny;
};

// A unit with a name, a set-up step run while the application is built, and its own commands,
// which the page calls as "plugin:<name>|<command>".
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // Runs while the application is built, in order of registration, before any window exists.
  // An error fails the build (Builder::build), and so does an exception that escapes.
  virtual Status setup(const AppHandle& app) {
    (void)app;
    return {};
  }
  // Handles one of its commands; false when it has no such command. Must answer through
  // call.responder when it returns true.
  virtual bool invoke(const AppHandle& app, const std::string& command, Invoke& call,
                      const CommandScope& scope) {
    (void)app, (void)command, (void)call, (void)scope;
    return false;
  }
  // Part of the shell's clean-up before exit, on the event-loop thread (or the exiting thread).
  virtual void cleanup() {}
};

// Cheap, copyable handle to the running application. Functions marked "any thread" may be called
// from any thread.
class AppHandle {
 public:
  struct Core;  // the shell library's own state of one application
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  explicit operator bool() const { return static_cast<bool>(core_); }
  bool operator==(const AppHandle& other) const { return core_ == other.core_; }

  // Managed state by type; nullptr when none was registered. Any thread.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_raw(std::type_index(typeid(T))));
  }
  // The service registered under `name`, or nullptr. Any thread.
  Service* service(std::string_view name) const;
  template <class T>
  T* service_as(std::string_view name) const {
    return dynamic_cast<T*>(service(name));
  }

  const context::ApplicationContext& context() const;
  // The command line given to the builder (empty when none was). Any thread.
  const std::vector<std::string>& command_line() const;
  const context::Image* default_window_icon() const;

  // The window whose web view has this label, if any.
  std::optional<Window> get_webview_window(std::string_view label) const;

  // Posts an exit request with `code`. Any thread. Missing when the loop takes no more tasks.
  Status request_exit(int code) const;
  // Runs the shell's clean-up before exit, then ends the process with `code`.
  [[noreturn]] void cleanup_and_exit(int code) const;

  // Application events. Listeners run synchronously on the emitting thread.
  EventId listen_any(std::string name, std::function<void(const Event&)> handler) const;
  // Calls every listener of `name` with the payload's JSON text. Invalid when the payload cannot
  // be serialised (then no listener is called).
  Status emit(std::string_view name, const json& payload) const;

  // Invalid without an identifier.
  Result<MenuItem> create_menu_item(std::string id, std::string text, bool enabled,
                                    std::optional<std::string> accelerator) const;
  Result<Menu> create_menu(std::vector<MenuItem> items) const;
  // Platform when the desktop's tray icon cannot be made.
  Result<TrayIcon> build_tray_icon(TrayIconBuilder builder) const;

  // The count badge that docks and task managers draw on the application's icon: `count` when it
  // is greater than 0, none otherwise. It outlives the windows' own icons (a dock that starts
  // later is told the last count). Any thread; fails when the desktop cannot be told.
  Status set_badge_count(std::int64_t count) const;

  // Opens a URL with the desktop's default handler, synchronously; never through a shell. The
  // error's text is the platform's display text. Any thread.
  Status open_with_default_handler(const std::string& url) const;

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<void> state_raw(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

// One command call of a page.
struct Invoke {
  std::string command;
  json args = json::object();
  // A raw byte payload in place of `args`. The page's bridge never sends one; the argument
  // readers still refuse it with their own reason.
  std::optional<std::vector<std::uint8_t>> bytes_payload;
  Window window;
  std::string webview_label;
  Origin origin = Origin::Local;
  std::string page_url;
  Responder responder;
  AppHandle application;

  // The application the call was made to.
  const AppHandle& app() const { return application; }
};

class App;

// Ready: the loop runs and the start-up windows are about to be created. Exit: the clean-up
// before exit is about to run; the process then ends with `exit_code`.
enum class RunEventKind { Ready, Exit };
struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;
};

class Builder {
 public:
  using InvokeHandler = std::function<bool(Invoke& call)>;
  // An error is a fatal stop: "Failed to setup app: error encountered during setup hook: <text>".
  using SetupHook = std::function<Status(App& app)>;
  using WindowEventHandler = std::function<void(const Window& window, WindowEvent& event)>;

  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Registers a value found later by its type. A second value of the same type is a fatal stop.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    return manage_raw(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& service(std::unique_ptr<Service> service);
  // This copy's command line, program path first. The services read it while the application
  // is built (the single instance hands it over, the URL-scheme service looks for a URL in it).
  Builder& command_line(std::vector<std::string> args);
  // Replaces the default handler, which claims nothing. The handler answers through
  // call.responder when it returns true; on false the bridge answers "Command <name> not found".
  Builder& invoke_handler(InvokeHandler handler);
  // Replaces the default hook, which does nothing.
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);

  // Builds the application: sets the services up in order of registration. The error of the
  // first set-up step that fails; the services after it are not set up. An exception that escapes
  // any step of the build, a set-up step's included, is a Platform error with its what().
  Result<App> build(context::ApplicationContext ctx);

 private:
  Builder& manage_raw(std::type_index type, std::shared_ptr<void> value);
  friend class App;
  std::unique_ptr<AppHandle::Core> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppHandle::Core> core);
  AppHandle handle() const;
  // Runs the event loop on this thread; never returns. The process ends with the code of the
  // first exit request.
  [[noreturn]] void run(std::function<void(const AppHandle&, RunEvent&)> on_run_event);

 private:
  std::shared_ptr<AppHandle::Core> core_;
};

// Runs `job` on a new thread with the given stack size and name and waits for it to end. Platform,
// with the system's error text, when the thread could not be started (then `job` did not run).
Status run_thread_and_wait(std::string_view name, std::size_t stack_size, std::function<void()> job);

// Writes "<message>" (or "<message>: <error>") to standard error and ends the process with 101.
[[noreturn]] void fatal_stop(std::string_view message, std::optional<std::string_view> error = std::nullopt);

}  // namespace shell
