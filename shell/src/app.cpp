// Platform-neutral parts of the window shell: builder, application handle, events, exit and the
// routing of command calls.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app_core.hpp"
#include "authority.hpp"

namespace shell {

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

Result<Icon> Icon::from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0) return Result<Icon>::fail("icon width and height must not be zero");
  if (rgba.size() % 4 != 0) return Result<Icon>::fail("icon pixel data is not a whole number of RGBA pixels");
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (rgba.size() / 4 != pixels) return Result<Icon>::fail("icon pixel count does not match width × height");
  return Icon{std::move(rgba), width, height};
}

// ---------------------------------------------------------------- Builder

Builder::Builder() : core_(std::make_unique<detail::AppCore>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::manage_raw(std::type_index type, std::shared_ptr<void> value) {
  if (!core_->states.emplace(type, std::move(value)).second) {
    fatal_stop("state for this type is already being managed");
  }
  return *this;
}

Builder& Builder::service(std::unique_ptr<Service> service) {
  core_->services.push_back(std::move(service));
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

Builder& Builder::on_window_event(WindowEventHandler handler) {
  core_->window_event_handlers.push_back(std::move(handler));
  return *this;
}

App Builder::build(context::ApplicationContext ctx) {
  std::shared_ptr<detail::AppCore> core(core_.release());
  core_ = std::make_unique<detail::AppCore>();
  core->self = core;
  core->authority = std::make_shared<CommandAuthorityCheck>(std::move(ctx.authority));
  core->ctx.emplace(std::move(ctx));
  detail::backend_create(*core);
  AppHandle handle(core);
  for (auto& service : core->services) service->setup(handle);
  return App(core);
}

// ---------------------------------------------------------------- App

App::App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

AppHandle App::handle() const { return AppHandle(core_); }

void App::run(std::function<void(const AppHandle&, RunEvent&)> on_run_event) {
  detail::backend_run(*core_, std::move(on_run_event));
}

// ---------------------------------------------------------------- AppHandle

std::shared_ptr<void> AppHandle::state_raw(std::type_index type) const {
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

Service* AppHandle::service(std::string_view name) const {
  for (auto& s : core_->services) {
    if (s->name() == name) return s.get();
  }
  return nullptr;
}

const context::ApplicationContext& AppHandle::context() const { return *core_->ctx; }

const context::Image* AppHandle::default_window_icon() const {
  const auto& icon = core_->ctx->default_window_icon;
  return icon ? &*icon : nullptr;
}

std::optional<Window> AppHandle::get_webview_window(std::string_view label) const {
  return detail::backend_find_webview_window(*core_, label);
}

bool AppHandle::post(std::function<void()> task) const { return detail::backend_post(*core_, std::move(task)); }

bool AppHandle::on_loop_thread() const {
  return core_->loop_running && core_->loop_thread == std::this_thread::get_id();
}

bool AppHandle::request_exit(int code) const {
  auto core = core_;
  return detail::backend_post(*core_, [core, code] {
    AppHandle(core).cleanup_and_exit(code);
  });
}

void AppHandle::cleanup_and_exit(int code) const {
  for (auto it = core_->services.rbegin(); it != core_->services.rend(); ++it) (*it)->cleanup();
  detail::backend_cleanup(*core_);
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be running; skip static destructors that would race with them.
  _exit(code);
}

EventId AppHandle::listen_any(std::string name, std::function<void(const Event&)> handler) const {
  const EventId id = core_->next_event_id++;
  std::lock_guard lock(core_->listeners_mutex);
  core_->listeners[std::move(name)].emplace_back(id, std::move(handler));
  return id;
}

void AppHandle::unlisten(EventId id) const {
  std::lock_guard lock(core_->listeners_mutex);
  for (auto& [name, list] : core_->listeners) {
    std::erase_if(list, [id](const auto& entry) { return entry.first == id; });
  }
}

bool AppHandle::emit(std::string_view name, const json& payload) const {
  std::string text;
  try {
    text = payload.dump();
  } catch (const json::exception&) {
    return false;
  }
  std::vector<std::pair<EventId, std::function<void(const Event&)>>> targets;
  {
    std::lock_guard lock(core_->listeners_mutex);
    auto it = core_->listeners.find(std::string(name));
    if (it != core_->listeners.end()) targets = it->second;
  }
  // Listeners run without the registry lock so that they may listen or emit themselves.
  for (auto& [id, handler] : targets) handler(Event{id, text});
  return true;
}

Result<MenuItem> AppHandle::create_menu_item(std::string id, std::string text, bool enabled,
                                             std::optional<std::string> accelerator) const {
  if (id.empty()) return Result<MenuItem>::fail("a menu item needs an identifier");
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<Menu> AppHandle::create_menu(std::vector<MenuItem> items) const { return Menu{std::move(items)}; }

Result<TrayIcon> AppHandle::build_tray_icon(TrayIconBuilder builder) const {
  return detail::backend_build_tray(*core_, std::move(builder));
}

std::optional<std::string> AppHandle::open_with_default_handler(const std::string& url) const {
  return detail::backend_open_uri(url);
}

// ---------------------------------------------------------------- command routing

namespace detail {

namespace {

constexpr const char* kShellVersion = "1.0.0";

void answer_shell_app_command(AppCore& core, const std::string& command, Invoke& call) {
  if (command == "version") {
    call.responder.resolve(core.ctx->package.version.to_string());
    return;
  }
  if (command == "name") {
    call.responder.resolve(core.ctx->package.name);
    return;
  }
  if (command == "identifier") {
    call.responder.resolve(core.ctx->config.identifier);
    return;
  }
  if (command == context::kShellVersionCommand) {
    call.responder.resolve(kShellVersion);
    return;
  }
  call.responder.reject("command plugin:app|" + command + " is not available in this shell");
}

}  // namespace

void dispatch_invoke(AppCore& core, Invoke call) {
  const std::string name = call.command;
  const Responder responder = call.responder;
  auto grants = core.authority->check(name, call.window.label(), call.webview_label, call.origin, call.page_url);
  if (!grants) {
    call.responder.reject("Command " + name + " not allowed by ACL");
    return;
  }
  try {
    if (name.rfind("plugin:", 0) == 0) {
      const auto bar = name.find('|');
      if (bar == std::string::npos) {
        call.responder.reject("Command " + name + " not found");
        return;
      }
      const std::string module = name.substr(7, bar - 7);
      const std::string command = name.substr(bar + 1);
      if (module == "app") {
        answer_shell_app_command(core, command, call);
        return;
      }
      AppHandle handle = core.handle();
      if (Service* service = handle.service(module)) {
        const CommandScope scope = core.authority->scope_for(module, *grants);
        if (service->invoke(handle, command, call, scope)) return;
        call.responder.reject("Command " + name + " not found");
        return;
      }
      // Only granted names get here; the shell leaves the rest of its modules out.
      call.responder.reject("command " + name + " is not available in this shell");
      return;
    }
    const bool claimed = core.invoke_handler && core.invoke_handler(call);
    if (!claimed) responder.reject("Command " + name + " not found");
  } catch (const std::exception& e) {
    responder.reject(std::string("command ") + name + " failed: " + e.what());
  }
}

}  // namespace detail
}  // namespace shell
