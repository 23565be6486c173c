// A thread with a stack size and a name of our choice (std::thread offers neither).
#include <pthread.h>

#include <cstring>

#include "shell/shell.hpp"

namespace shell {

namespace {

void* run_job(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_thread_and_wait(std::string_view name, std::size_t stack_size, std::function<void()> job) {
  // The thread names itself: Linux allows 15 bytes.
  const std::string short_name(name.substr(0, 15));
  std::function<void()> named = [&short_name, &job] {
    pthread_setname_np(pthread_self(), short_name.c_str());
    job();
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_job, &named);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{ErrorKind::Platform, std::strerror(rc)};
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace shell
