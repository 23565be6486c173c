// Entry point: wires the window shell, builds the application context on a thread of its own and
// runs the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "auth.hpp"
#include "commands.hpp"
#include "context/context.hpp"
#include "deep_link.hpp"
#include "host.hpp"
#include "opener.hpp"
#include "shell/shell.hpp"
#include "single_instance.hpp"

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<context::EmbeddedAssetStore> assets;
  std::optional<context::ApplicationContext> result;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  pthread_setname_np(pthread_self(), "gen-app-context");
  try {
    job->result.emplace(context::build_context(std::move(*job->assets)));
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

}  // namespace

int main() {
  shell::Builder builder;                                                                       // 1
  builder.manage(std::make_shared<app::AuthCallbackState>());                                   // 2
  builder.service(std::make_unique<shell::SingleInstanceService>(app::on_second_instance));     // 3
  builder.service(std::make_unique<shell::DeepLinkService>());                                  // 4
  builder.service(std::make_unique<shell::OpenerService>());                                    // 5
  builder.invoke_handler(app::invoke_handler);                                                  // 6
  builder.setup(app::setup_app);                                                                // 7
  builder.on_window_event(app::on_main_window_event);                                           // 8

  // 9: the context is built on a short-lived thread with a large stack.
  ContextJob job;
  job.assets.emplace(context::embedded_assets());
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) shell::fatal_stop("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fputs("creating the generated application context failed\n", stderr);
    std::fflush(stderr);
    return 101;
  }

  // 10: a second copy hands over and ends inside build().
  std::optional<shell::App> app;
  try {
    app.emplace(builder.build(std::move(*job.result)));
  } catch (const std::exception& e) {
    shell::fatal_stop("error while building Brimvale", e.what());
  }

  // 11
  app->run([](const shell::AppHandle&, shell::RunEvent&) {});
}
