// The window shell's asynchronous task runtime: a few asynchronous workers for short jobs and a
// growing pool of blocking workers for jobs that wait. Every function here is safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace shell::rt {

// Why a job did not give its result.
struct JoinError {
  enum class Kind { Cancelled, Panicked };
  std::uint64_t task_id = 0;
  Kind kind = Kind::Panicked;
  std::optional<std::string> message;  // the exception's what(), when there was one

  // "task N was cancelled", "task N panicked with message \"...\"" (escaped), "task N panicked".
  std::string to_string() const;
};

// Starts a short job on an asynchronous worker; returns its task number at once.
// A job must not block: waiting belongs in spawn_blocking or in a callback-driven I/O service.
// Jobs run in the order they were started, on one of two worker threads. An exception that
// escapes a job ends that job only (it is caught and dropped: nobody holds the task's handle).
std::uint64_t spawn(std::function<void()> job);

// Runs `job` on a blocking worker thread and hands its result, or the reason it ended abnormally
// (an exception: Panicked; never started because the runtime shut down: Cancelled), to `done`,
// which runs on that worker. Returns the job's task number at once.
template <class T>
std::uint64_t spawn_blocking(std::function<T()> job,
                             std::function<void(std::variant<T, JoinError>)> done);

// Number of blocking worker threads alive now (for tests and benchmarks).
std::size_t blocking_threads_alive();

// Limits of the blocking pool: it starts a thread whenever a job finds no idle one, up to this
// many; beyond that jobs wait in order for a thread to become free.
inline constexpr std::size_t kMaxBlockingThreads = 512;
// An idle blocking thread ends after this long without work.
inline constexpr std::chrono::milliseconds kBlockingKeepAlive{10'000};

namespace detail {
// For tests: how long an idle blocking thread waits for work before it ends (default
// kBlockingKeepAlive). Applies at once, also to threads that are idle now.
void set_blocking_keep_alive(std::chrono::milliseconds keep_alive);

// Type-erased core of spawn_blocking: `run` is called with the task number on a blocking worker;
// `cancelled` is called instead when the job can no longer run.
std::uint64_t spawn_blocking_raw(std::function<void(std::uint64_t)> run,
                                 std::function<void(std::uint64_t)> cancelled);
}  // namespace detail

template <class T>
std::uint64_t spawn_blocking(std::function<T()> job,
                             std::function<void(std::variant<T, JoinError>)> done) {
  auto shared_done = std::make_shared<std::function<void(std::variant<T, JoinError>)>>(std::move(done));
  return detail::spawn_blocking_raw(
      [job = std::move(job), shared_done](std::uint64_t id) {
        std::optional<std::variant<T, JoinError>> outcome;
        try {
          outcome.emplace(std::in_place_index<0>, job());
        } catch (const std::exception& e) {
          outcome.emplace(std::in_place_index<1>,
                          JoinError{id, JoinError::Kind::Panicked, std::string(e.what())});
        } catch (...) {
          outcome.emplace(std::in_place_index<1>, JoinError{id, JoinError::Kind::Panicked, std::nullopt});
        }
        (*shared_done)(std::move(*outcome));
      },
      [shared_done](std::uint64_t id) {
        (*shared_done)(JoinError{id, JoinError::Kind::Cancelled, std::nullopt});
      });
}

}  // namespace shell::rt
