// Entry point: wires the window shell, builds the application context on a thread of its own and
// runs the event loop.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "commands.hpp"
#include "context/context.hpp"
#include "host.hpp"
#include "shell/services.hpp"
#include "shell/shell.hpp"

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  // The registrations, in the order in which the shell also sets the services up. The command
  // line is passed on unread: the single instance hands it over, the URL-scheme service looks
  // for a callback URL in it.
  shell::Builder builder;
  builder.command_line(std::vector<std::string>(argv, argv + argc));
  builder.manage(std::make_shared<app::AuthCallbackState>());
  builder.service(std::make_unique<shell::SingleInstanceService>(app::on_second_instance));
  builder.service(std::make_unique<shell::DeepLinkService>());
  builder.service(std::make_unique<shell::OpenerService>());
  builder.invoke_handler(app::invoke_handler);
  builder.setup(app::setup_app);
  builder.on_window_event(app::on_main_window_event);

  // The context is built on a short-lived thread with a large stack, while this thread waits.
  context::EmbeddedAssetStore assets = context::embedded_assets();
  std::optional<context::ApplicationContext> built;
  const auto started = shell::run_thread_and_wait("gen-app-context", kContextThreadStack, [&] {
    try {
      built.emplace(context::build_context(std::move(assets)));
    } catch (...) {
      // `built` stays empty: reported below.
    }
  });
  if (!started.ok()) shell::fatal_stop("unable to create thread with 8MiB stack", started.error().text);
  if (!built) {
    std::fputs("creating the generated application context failed\n", stderr);
    std::fflush(stderr);
    return 101;
  }

  // Building sets the services up; a second copy hands over and ends inside build().
  shell::Result<shell::App> app = builder.build(std::move(*built));
  if (!app.ok()) shell::fatal_stop("error while building Brimvale", app.error().text);

  // The loop runs on this thread from now on; the run events need nothing of the program.
  app.value().run([](const shell::AppHandle&, shell::RunEvent&) {});
}
