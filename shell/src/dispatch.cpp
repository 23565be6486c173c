// The neutral core's share of every backend: the routing of a page's command call with its
// access check, the start-up order inside the loop, and the hop to the loop thread.
#include <exception>

#include "app_core.hpp"
#include "authority.hpp"
#include "context/version.hpp"
#include "refusals.hpp"

namespace shell {

namespace {

// The shell is built and released with the program, not on its own: its version is the project's.
constexpr std::string_view kShellVersion = context::kProjectVersion;
// Plugin command names look like "plugin:<module>|<command>".
constexpr std::string_view kPluginPrefix = "plugin:";

// Answers the read-only queries about the running program from the context. Any other command of
// the app module is rejected with the full command name.
void answer_shell_app_command(AppCore& core, const std::string& name, const std::string& command, Invoke& call) {
  if (command == "version") {
    call.responder.resolve(core.ctx->package.version.to_string());
  } else if (command == "name") {
    call.responder.resolve(core.ctx->package.name);
  } else if (command == "identifier") {
    call.responder.resolve(core.ctx->config.identifier);
  } else if (command == context::kShellVersionCommand) {
    call.responder.resolve(std::string(kShellVersion));
  } else {
    call.responder.reject(not_available_text(name));
  }
}

}  // namespace

// A prefix test only: any page URL that does not start with kLocalOrigin counts as Remote.
Origin origin_of(std::string_view page_url) {
  return page_url.starts_with(kLocalOrigin) ? Origin::Local : Origin::Remote;
}

// A URL with "://" is kept as it is; a path gets the local origin, after one leading slash is
// dropped, so "/index.html" and "index.html" both give kLocalOrigin + "index.html".
std::string window_start_url(std::string_view configured) {
  if (configured.find("://") != std::string_view::npos) return std::string(configured);
  if (configured.starts_with('/')) configured.remove_prefix(1);
  return std::string(kLocalOrigin).append(configured);
}

// The access check runs before the name is parsed, so refused names get the ACL refusal whatever
// their form. The name and responder are copied first because `call` is handed on by reference.
void dispatch_invoke(AppCore& core, Invoke call) {
  const std::string name = call.command;
  const Responder responder = call.responder;
  auto grants = core.authority->check(name, call.window.label(), call.webview_label, call.origin, call.page_url);
  if (!grants) {
    responder.reject(acl_refusal_text(name));
    return;
  }
  try {
    if (name.starts_with(kPluginPrefix)) {
      // "plugin:opener|open_url" gives module "opener" and command "open_url"; a name without '|'
      // is not found.
      const auto bar = name.find('|');
      if (bar == std::string::npos) {
        responder.reject(not_found_text(name));
        return;
      }
      const std::string module = name.substr(kPluginPrefix.size(), bar - kPluginPrefix.size());
      const std::string command = name.substr(bar + 1);
      if (module == "app") {
        answer_shell_app_command(core, name, command, call);
        return;
      }
      AppHandle handle = core.handle();
      if (Service* service = handle.service(module)) {
        const CommandScope scope = core.authority->scope_for(module, *grants);
        // A service returns false only for a command it does not know, which is answered as not
        // found.
        if (!service->invoke(handle, command, call, scope)) responder.reject(not_found_text(name));
        return;
      }
      // Only granted names get here; the shell leaves the rest of its modules out.
      responder.reject(not_available_text(name));
      return;
    }
    // Non-plugin names go to the program's own handler; with no handler, or an unclaimed call, the
    // name is not found.
    const bool claimed = core.invoke_handler && core.invoke_handler(call);
    if (!claimed) responder.reject(not_found_text(name));
  } catch (const std::exception& e) {
    responder.reject(command_failed_text(name, e.what()));
  }
}

// The order is fixed: the Ready event first, then the windows marked for creation, then the asset
// store, then the setup hook. Any failure stops the program.
void start_on_loop(AppCore& core) {
  AppHandle handle = core.handle();
  if (core.on_run_event) {
    RunEvent ready{RunEventKind::Ready, 0};
    core.on_run_event(handle, ready);
  }
  for (const auto& config : core.ctx->config.windows) {
    if (!config.create) continue;
    if (Status made = backend_create_window(core, config); !made.ok()) {
      fatal_stop("Failed to setup app: " + made.error().text);
    }
  }
  core.ctx->assets->asset_store_setup();
  if (core.setup_hook) {
    App app(core.self.lock());
    if (Status set_up = core.setup_hook(app); !set_up.ok()) {
      fatal_stop("Failed to setup app: error encountered during setup hook: " + set_up.error().text);
    }
  }
}

// On the loop thread `op` runs at once and its status is returned; from any other thread the
// status is only that of the post, and op's own status is dropped.
Status on_loop(AppCore& core, std::function<Status()> op) {
  if (core.on_loop_thread()) return op();
  return backend_post(core, [op = std::move(op)] { (void)op(); });
}

}  // namespace shell
