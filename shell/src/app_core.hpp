// The shell library's state of one application, and the seam between the neutral core and a
// backend. Private to the shell library.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

class CommandAuthorityCheck;
struct Backend;  // defined by the backend

struct AppHandle::Core {
  std::map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::unique_ptr<Service>> services;
  std::vector<std::string> command_line;
  Builder::InvokeHandler invoke_handler;
  Builder::SetupHook setup_hook;
  std::vector<Builder::WindowEventHandler> window_event_handlers;
  std::function<void(const AppHandle&, RunEvent&)> on_run_event;

  std::optional<context::ApplicationContext> ctx;
  std::shared_ptr<CommandAuthorityCheck> authority;

  std::mutex listeners_mutex;
  std::map<std::string, std::vector<std::pair<EventId, std::function<void(const Event&)>>>> listeners;
  std::atomic<EventId> next_event_id{1};

  std::atomic<bool> loop_running{false};
  std::thread::id loop_thread;

  std::vector<std::shared_ptr<Window::Impl>> windows;  // every window made, in order; loop thread
  std::vector<std::shared_ptr<TrayIcon::Impl>> trays;  // loop thread
  std::shared_ptr<Backend> backend;
  std::weak_ptr<Core> self;

  AppHandle handle() { return AppHandle(self.lock()); }
  bool on_loop_thread() const { return loop_running && loop_thread == std::this_thread::get_id(); }
};

using AppCore = AppHandle::Core;

// The application's own content is served under this origin; every backend serves it there.
inline constexpr std::string_view kLocalScheme = "brimvale";
inline constexpr std::string_view kLocalOrigin = "brimvale://localhost/";

// Local for a page of the application's own content, Remote for any other address.
Origin origin_of(std::string_view page_url);
// A window's configured address: a relative one ("index.html") is a page of the own content.
std::string window_start_url(std::string_view configured);

// Routes one command call of a page: access check, then the shell's own modules, a service's
// commands, or the application's invoke handler. Always answers through call.responder.
void dispatch_invoke(AppCore& core, Invoke call);

// What the neutral core does once the backend's loop runs, in this order: the run event Ready,
// the windows to be created at start, the asset store's set-up step, the setup hook. A failure
// is a fatal stop "Failed to setup app: ...". Loop thread.
void start_on_loop(AppCore& core);

// Runs `op` on the loop thread: at once when called there (its result is returned), otherwise
// posted (success once posted; Missing when the loop takes no more tasks). Any thread.
Status on_loop(AppCore& core, std::function<Status()> op);

// ---- backend seam: each backend folder implements these ----

void backend_create(AppCore& core);
// Marks the loop thread, starts the loop and calls start_on_loop ahead of every posted task;
// never returns.
[[noreturn]] void backend_run(AppCore& core);
// Any thread; Missing once the loop takes no more tasks (it is closing).
Status backend_post(AppCore& core, std::function<void()> task);
void backend_cleanup(AppCore& core);
// Creates one configured window with its web view: its record (records.hpp) with the native
// part, added to core.windows.
Status backend_create_window(AppCore& core, const context::WindowConfig& config);
// Makes the tray icon: its record (records.hpp) with the native part, added to core.trays.
Result<TrayIcon> backend_build_tray(AppCore& core, TrayIconBuilder builder);
Status backend_open_uri(const std::string& uri);  // any thread
// The application's count badge (AppHandle::set_badge_count). Loop thread.
Status backend_set_badge_count(AppCore& core, std::int64_t count);

}  // namespace shell
