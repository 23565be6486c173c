// Platform-neutral parts of the window shell: builder, application handle, events and exit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include "app_core.hpp"
#include "authority.hpp"
#include "records.hpp"

namespace shell {

// Joins the message and the optional error with ": " into one line. The line goes to stderr in a
// single fwrite, and both streams are flushed. The process then ends with status 101 through
// _exit, so no atexit handlers or static destructors run. Example: ("bad", "x") writes "bad: x\n".
[[noreturn]] void fatal_stop(std::string_view message, std::optional<std::string_view> error) {
  std::string line(message);
  if (error) {
    line += ": ";
    line += *error;
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  _exit(101);
}

// The checks run in order: a zero dimension, a byte count not divisible by 4, then the pixel
// count. The count is computed in 64 bits so that width × height cannot wrap. Example: 2×3 needs
// 24 bytes; 20 bytes passes the divisibility check but fails the count (5 ≠ 6).
Result<Icon> Icon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Error{ErrorKind::Invalid, "icon width and height must not be zero"};
  if (rgba.size() % 4 != 0) return Error{ErrorKind::Invalid, "icon pixel data is not a whole number of RGBA pixels"};
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (rgba.size() / 4 != pixels) return Error{ErrorKind::Invalid, "icon pixel count does not match width × height"};
  return Icon{std::move(rgba), width, height};
}

// ---------------------------------------------------------------- Builder

Builder::Builder() : core_(std::make_unique<AppCore>()) {}
// These are defaulted here, where AppCore is a complete type, which destroying the owned core
// requires.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

// There is one state per type. map::emplace never overwrites, so registering a type a second time
// is a fatal stop rather than a replacement.
Builder& Builder::manage_raw(std::type_index type, std::shared_ptr<void> value) {
  if (!core_->states.emplace(type, std::move(value)).second) {
    fatal_stop("state for this type is already being managed");
  }
  return *this;
}

// Services keep their registration order. build sets them up in this order, and cleanup_and_exit
// cleans them up in reverse.
Builder& Builder::service(std::unique_ptr<Service> service) {
  core_->services.push_back(std::move(service));
  return *this;
}

Builder& Builder::command_line(std::vector<std::string> args) {
  core_->command_line = std::move(args);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  core_->setup_hook = std::move(hook);
  return *this;
}

// Window event handlers accumulate, while the invoke handler and the setup hook are replaced by a
// later call.
Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event_handlers.push_back(std::move(handler));
  return *this;
}

Result<App> Builder::build(context::ApplicationContext ctx) {
  // The build is the boundary: what any of its steps throws (the backend, a set-up step, the
  // memory for the core) fails the build like an error.
  try {
    // The builder gets a fresh, empty core, so a later build starts from no configuration.
    std::shared_ptr<AppCore> core(core_.release());
    core_ = std::make_unique<AppCore>();
    // The weak self pointer lets core.handle() make handles later without the core owning itself.
    core->self = core;
    // ctx.authority is moved out before ctx itself is moved into the core at the next line, so
    // this order must stay.
    core->authority = std::make_shared<CommandAuthorityCheck>(std::move(ctx.authority));
    core->ctx.emplace(std::move(ctx));
    backend_create(*core);
    AppHandle handle(core);
    for (auto& service : core->services) {
      // The first failing service ends the build with its error. Services after it are never set
      // up, and the earlier ones are not cleaned up.
      if (Status set_up = service->setup(handle); !set_up.ok()) return set_up.error();
    }
    return App(core);
  } catch (const std::exception& e) {
    return Error{ErrorKind::Platform, e.what()};
  }
}

// ---------------------------------------------------------------- App

App::App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

AppHandle App::handle() const { return AppHandle(core_); }

// The callback is stored first because backend_run never returns, and start_on_loop sends Ready
// through it.
void App::run(std::function<void(const AppHandle&, RunEvent&)> on_run_event) {
  core_->on_run_event = std::move(on_run_event);
  backend_run(*core_);
}

// ---------------------------------------------------------------- AppHandle

std::shared_ptr<void> AppHandle::state_raw(std::type_index type) const {
  // An unregistered type gives nullptr.
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

// This is a linear search, and with duplicate names the first registered service wins.
Service* AppHandle::service(std::string_view name) const {
  for (auto& s : core_->services) {
    if (s->name() == name) return s.get();
  }
  return nullptr;
}

const context::ApplicationContext& AppHandle::context() const { return *core_->ctx; }

const std::vector<std::string>& AppHandle::command_line() const { return core_->command_line; }

const context::Image* AppHandle::default_window_icon() const {
  const auto& icon = core_->ctx->default_window_icon;
  return icon ? &*icon : nullptr;
}

std::optional<Window> AppHandle::get_webview_window(std::string_view label) const {
  return find_webview_window(*core_, label);
}

Status AppHandle::request_exit(int code) const {
  auto core = core_;
  // The task holds its own copy of the core, so the core outlives this handle. It returns Missing
  // when the loop is closing.
  return backend_post(*core_, [core, code] {
    AppHandle(core).cleanup_and_exit(code);
  });
}

void AppHandle::cleanup_and_exit(int code) const {
  // The Exit run event is sent only on the running loop thread; called from elsewhere, cleanup
  // proceeds without it.
  if (core_->on_run_event && core_->on_loop_thread()) {
    RunEvent exit{RunEventKind::Exit, code};
    core_->on_run_event(*this, exit);
  }
  for (auto it = core_->services.rbegin(); it != core_->services.rend(); ++it) (*it)->cleanup();
  backend_cleanup(*core_);
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be running; skip static destructors that would race with them.
  _exit(code);
}

EventId AppHandle::listen_any(std::string name, std::function<void(const Event&)> handler) const {
  // The id is taken atomically before the lock. Ids start at 1 and grow, and each name keeps its
  // listeners in registration order.
  const EventId id = core_->next_event_id++;
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners[std::move(name)].emplace_back(id, std::move(handler));
  return id;
}

Status AppHandle::emit(std::string_view name, const json& payload) const {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; this turns that into an Invalid error
    // before any listener runs.
    text = payload.dump();
  } catch (const json::exception& e) {
    return Error{ErrorKind::Invalid, e.what()};
  }
  std::vector<std::pair<EventId, std::function<void(const Event&)>>> targets;
  {
    std::lock_guard lock(core_->listeners_mutex);
    auto it = core_->listeners.find(std::string(name));
    // The matching listeners are copied under the lock. A name with no listeners still succeeds.
    if (it != core_->listeners.end()) targets = it->second;
  }
  // Listeners run without the registry lock so that they may listen or emit themselves.
  for (auto& [id, handler] : targets) handler(Event{id, text});
  return {};
}

Result<MenuItem> AppHandle::create_menu_item(std::string id, std::string text, bool enabled,
                                             std::optional<std::string> accelerator) const {
  // Only the identifier is checked; empty text is allowed.
  if (id.empty()) return Error{ErrorKind::Invalid, "a menu item needs an identifier"};
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<Menu> AppHandle::create_menu(std::vector<MenuItem> items) const { return Menu{std::move(items)}; }

Result<TrayIcon> AppHandle::build_tray_icon(TrayIconBuilder builder) const {
  return backend_build_tray(*core_, std::move(builder));
}

Status AppHandle::set_badge_count(std::int64_t count) const {
  auto core = core_;
  // On the loop thread this returns the backend's own result; elsewhere it reports success once
  // the work is posted.
  return on_loop(*core_, [core, count] { return backend_set_badge_count(*core, count); });
}

Status AppHandle::open_with_default_handler(const std::string& url) const { return backend_open_uri(url); }

}  // namespace shell
