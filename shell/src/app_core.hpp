// Shared state of one application and the seam between the neutral core and its backend.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "shell/shell.hpp"

namespace shell {
class CommandAuthorityCheck;
}

namespace shell::detail {

struct Backend;  // defined by the backend

struct AppCore {
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::unique_ptr<Service>> services;
  Builder::InvokeHandler invoke_handler;
  Builder::SetupHook setup_hook;
  std::vector<Builder::WindowEventHandler> window_event_handlers;

  std::optional<context::ApplicationContext> ctx;
  std::shared_ptr<CommandAuthorityCheck> authority;

  std::mutex listeners_mutex;
  std::map<std::string, std::vector<std::pair<EventId, std::function<void(const Event&)>>>> listeners;
  std::atomic<EventId> next_event_id{1};

  std::atomic<bool> loop_running{false};
  std::thread::id loop_thread;

  std::shared_ptr<Backend> backend;
  std::weak_ptr<AppCore> self;

  AppHandle handle() { return AppHandle(self.lock()); }
};

// Routes one command call of a page: access check, then the shell's own modules, a service's
// commands, or the application's invoke handler. Always answers through call.responder.
void dispatch_invoke(AppCore& core, Invoke call);

// ---- backend seam (implemented in shell/gtk) ----
void backend_create(AppCore& core);
[[noreturn]] void backend_run(AppCore& core, std::function<void(const AppHandle&, RunEvent&)> on_run_event);
bool backend_post(AppCore& core, std::function<void()> task);  // any thread
void backend_cleanup(AppCore& core);
std::optional<Window> backend_find_webview_window(AppCore& core, std::string_view label);
Result<TrayIcon> backend_build_tray(AppCore& core, TrayIconBuilder builder);
std::optional<std::string> backend_open_uri(const std::string& uri);  // any thread

}  // namespace shell::detail
