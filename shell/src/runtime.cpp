// The asynchronous task runtime: two asynchronous workers and a growing pool of blocking workers.
//
// Both pools are created on first use and never destroyed: their threads are detached and their
// state is deliberately leaked, so that process exit neither waits for a thread nor destroys state
// that a still-running thread uses.

#include "shell/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "text/text.hpp"

namespace shell::rt {

namespace {

std::atomic<std::uint64_t> g_next_task_id{1};

std::uint64_t next_task_id() { return g_next_task_id.fetch_add(1, std::memory_order_relaxed); }

// ---- asynchronous workers -----------------------------------------------------------------

class AsyncPool {
 public:
  static constexpr int kWorkers = 2;

  static AsyncPool& get() {
    static AsyncPool* pool = new AsyncPool();  // leaked on purpose (see the file comment)
    return *pool;
  }

  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  AsyncPool() {
    for (int i = 0; i < kWorkers; ++i) std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        job();
      } catch (...) {
        // A panicking task ends alone; its handle was dropped, so nobody observes the outcome.
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// ---- blocking workers ---------------------------------------------------------------------

class BlockingPool {
 public:
  struct Job {
    std::uint64_t id;
    std::function<void(std::uint64_t)> run;
    std::function<void(std::uint64_t)> cancelled;
  };

  static BlockingPool& get() {
    static BlockingPool* pool = new BlockingPool();  // leaked on purpose (see the file comment)
    return *pool;
  }

  void push(Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (idle_ > 0) {
      // Hand the job to a waiting thread: the token makes sure exactly one waiter leaves its wait.
      --idle_;
      ++wakeups_;
      cv_.notify_one();
      return;
    }
    if (alive_ >= kMaxBlockingThreads) return;  // a busy thread takes it when it is free
    ++alive_;
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      --alive_;
      if (alive_ == 0) {
        // No thread exists that could ever run the queued jobs: they are cancelled.
        std::deque<Job> dropped;
        dropped.swap(queue_);
        lock.unlock();
        for (auto& j : dropped) {
          try {
            j.cancelled(j.id);
          } catch (...) {
          }
        }
      }
      // Otherwise a live thread picks the job up after its current one.
    }
  }

  std::size_t alive() {
    std::lock_guard lock(mutex_);
    return alive_;
  }

  void set_keep_alive(std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mutex_);
      keep_alive_ = d;
    }
    cv_.notify_all();
  }

 private:
  BlockingPool() = default;

  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
          job.run(job.id);
        } catch (...) {
          // run() reports the job's own exceptions; one from its completion callback is dropped.
        }
        job = Job{};  // release the job's captures before waiting
        lock.lock();
        continue;
      }
      ++idle_;
      const auto idle_since = std::chrono::steady_clock::now();
      for (;;) {
        if (wakeups_ > 0) {
          --wakeups_;  // idle_ was already taken down by push()
          break;
        }
        // keep_alive_ is read again after every wake-up: set_keep_alive() wakes all waiters.
        const auto deadline = idle_since + keep_alive_;
        if (std::chrono::steady_clock::now() >= deadline) {
          // Timed out with no job handed to us: leave. push() never counts on a thread that left.
          --idle_;
          --alive_;
          return;
        }
        cv_.wait_until(lock, deadline);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t alive_ = 0;    // threads started and not ended
  std::size_t idle_ = 0;     // threads waiting for work and not yet handed a job
  std::size_t wakeups_ = 0;  // jobs handed to waiting threads that have not woken yet
  std::chrono::milliseconds keep_alive_ = kBlockingKeepAlive;
};

}  // namespace

std::string JoinError::to_string() const {
  std::string out = "task " + std::to_string(task_id);
  switch (kind) {
    case Kind::Cancelled:
      out += " was cancelled";
      break;
    case Kind::Panicked:
      out += " panicked";
      if (message) out += " with message " + ::text::debug_quoted(*message);
      break;
  }
  return out;
}

std::uint64_t spawn(std::function<void()> job) {
  const std::uint64_t id = next_task_id();
  AsyncPool::get().push(std::move(job));
  return id;
}

std::size_t blocking_threads_alive() { return BlockingPool::get().alive(); }

namespace detail {

void set_blocking_keep_alive(std::chrono::milliseconds keep_alive) {
  BlockingPool::get().set_keep_alive(keep_alive);
}

std::uint64_t spawn_blocking_raw(std::function<void(std::uint64_t)> run,
                                 std::function<void(std::uint64_t)> cancelled) {
  const std::uint64_t id = next_task_id();
  BlockingPool::get().push(BlockingPool::Job{id, std::move(run), std::move(cancelled)});
  return id;
}

}  // namespace detail

}  // namespace shell::rt
