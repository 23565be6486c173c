// The shell's asynchronous task runtime (shell/runtime.hpp) and the debug quoting it uses.

#include "shell/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "shell/http.hpp"
#include "loopback_http.hpp"

namespace {

using namespace std::chrono_literals;
using shell::rt::JoinError;

// Runs one job on the blocking pool and hands back what its completion callback received. The
// callback fills a promise that lives on this stack frame. f.get() blocks until that value is set,
// even if the 30s wait failed, so the promise outlives the callback.
template <class T>
std::variant<T, JoinError> run_blocking(std::function<T()> job, std::uint64_t* id_out = nullptr) {
  std::promise<std::variant<T, JoinError>> p;
  auto f = p.get_future();
  // The task number is taken from spawn_blocking before waiting, so tests can compare it with the
  // task_id carried by a JoinError.
  const auto id = shell::rt::spawn_blocking<T>(std::move(job), [&p](std::variant<T, JoinError> r) {
    p.set_value(std::move(r));
  });
  if (id_out) *id_out = id;
  EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  return f.get();
}

TEST(Runtime, BlockingJobGivesItsResult) {
  auto r = run_blocking<int>([] { return 42; });
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), 42);

  auto s = run_blocking<std::string>([] { return std::string("token-abc"); });
  ASSERT_EQ(s.index(), 0u);
  EXPECT_EQ(std::get<0>(s), "token-abc");
}

TEST(Runtime, ExceptionBecomesPanickedWithMessage) {
  std::uint64_t id = 0;
  // The message holds a quote, a newline, a tab and a backslash. The expected text shows each one
  // escaped (\" \n \t \\) inside double quotes after "panicked with message".
  auto r = run_blocking<int>([]() -> int { throw std::runtime_error("boom \"quoted\"\nline\t\\"); }, &id);
  ASSERT_EQ(r.index(), 1u);
  const JoinError& e = std::get<1>(r);
  EXPECT_EQ(e.task_id, id);
  EXPECT_EQ(e.kind, JoinError::Kind::Panicked);
  EXPECT_EQ(e.to_string(), "task " + std::to_string(id) +
                               " panicked with message \"boom \\\"quoted\\\"\\nline\\t\\\\\"");
}

TEST(Runtime, NonStdExceptionBecomesPanickedWithoutMessage) {
  std::uint64_t id = 0;
  // An exception that is not a std::exception carries no text, so the error text stops at
  // "panicked".
  auto r = run_blocking<int>([]() -> int { throw 7; }, &id);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r).to_string(), "task " + std::to_string(id) + " panicked");
}

TEST(Runtime, JoinErrorTexts) {
  EXPECT_EQ((JoinError{5, JoinError::Kind::Cancelled, std::nullopt}).to_string(), "task 5 was cancelled");
  EXPECT_EQ((JoinError{9, JoinError::Kind::Panicked, std::nullopt}).to_string(), "task 9 panicked");
  EXPECT_EQ((JoinError{9, JoinError::Kind::Panicked, std::string("x\ry")}).to_string(),
            "task 9 panicked with message \"x\\ry\"");
  EXPECT_EQ((JoinError{3, JoinError::Kind::Panicked, std::string("\x01\x7f\0end", 6)}).to_string(),
            "task 3 panicked with message \"\\u{1}\\u{7f}\\0end\"");
  // Non-ASCII UTF-8 and an apostrophe pass through unescaped.
  EXPECT_EQ((JoinError{3, JoinError::Kind::Panicked, std::string("サインイン / ok'")}).to_string(),
            "task 3 panicked with message \"サインイン / ok'\"");
}

// spawn and spawn_blocking draw their numbers from one rising sequence, starting at 1 or above.
TEST(Runtime, TaskNumbersIncrease) {
  const auto a = shell::rt::spawn([] {});
  const auto b = shell::rt::spawn_blocking<int>([] { return 1; }, [](std::variant<int, JoinError>) {});
  const auto c = shell::rt::spawn([] {});
  EXPECT_GE(a, 1u);
  EXPECT_GT(b, a);
  EXPECT_GT(c, b);
}

// The first two jobs throw. done is set only if later jobs still run on the runtime afterwards.
TEST(Runtime, AsyncJobsRunAndSurviveExceptions) {
  std::promise<void> done;
  shell::rt::spawn([] { throw std::runtime_error("ignored"); });
  shell::rt::spawn([] { throw 1; });
  shell::rt::spawn([&done] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);

  // Many jobs, all run.
  std::atomic<int> count{0};
  std::promise<void> all;
  constexpr int kJobs = 1000;
  for (int i = 0; i < kJobs; ++i) {
    shell::rt::spawn([&] {
      // The atomic pre-increment returns the new count, so exactly one job sees kJobs and sets the
      // promise once.
      if (++count == kJobs) all.set_value();
    });
  }
  EXPECT_EQ(all.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Runtime, AsyncJobsRunOffTheCallingThread) {
  std::promise<std::thread::id> p;
  shell::rt::spawn([&p] { p.set_value(std::this_thread::get_id()); });
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  // The id set by the job must differ from the test thread's id.
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(Runtime, BlockingJobsRunConcurrently) {
  // Two jobs that each wait for the other: they finish only if both run at the same time.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  auto meet = [&]() -> int {
    std::unique_lock lock(m);
    ++arrived;
    cv.notify_all();
    // Yields 1 only if the other job arrived within 20s. A pool running the two jobs one after the
    // other would leave the first waiting until it timed out and yielded 0.
    return cv.wait_for(lock, 20s, [&] { return arrived >= 2; }) ? 1 : 0;
  };
  std::promise<int> p1, p2;
  shell::rt::spawn_blocking<int>(meet, [&](std::variant<int, JoinError> r) { p1.set_value(std::get<0>(r)); });
  shell::rt::spawn_blocking<int>(meet, [&](std::variant<int, JoinError> r) { p2.set_value(std::get<0>(r)); });
  auto f1 = p1.get_future(), f2 = p2.get_future();
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f1.get(), 1);
  EXPECT_EQ(f2.get(), 1);
}

TEST(Runtime, BlockingPoolGrowsForManyWaiters) {
  // 64 jobs that all wait until every one of them has started.
  constexpr int kJobs = 64;
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> ok{0};
  std::promise<void> all;
  std::atomic<int> finished{0};
  for (int i = 0; i < kJobs; ++i) {
    shell::rt::spawn_blocking<bool>(
        [&]() {
          std::unique_lock lock(m);
          ++started;
          cv.notify_all();
          return cv.wait_for(lock, 20s, [&] { return started >= kJobs; });
        },
        [&](std::variant<bool, JoinError> r) {
          if (r.index() == 0 && std::get<0>(r)) ++ok;
          if (++finished == kJobs) all.set_value();
        });
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ok.load(), kJobs);
  // All 64 jobs had to run at once, and finished threads stay alive for the keep-alive, so at
  // least 64 are counted.
  EXPECT_GE(shell::rt::blocking_threads_alive(), static_cast<std::size_t>(kJobs));
}

TEST(Runtime, IdleExpiryDoesNotLoseJobs) {
  // With a very short keep-alive, threads keep ending while jobs keep coming: every job must
  // still run, and once idle every thread goes away.
  shell::rt::detail::set_blocking_keep_alive(5ms);
  constexpr int kJobs = 300;
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < kJobs; ++i) {
    shell::rt::spawn_blocking<int>([i] { return i; }, [&](std::variant<int, JoinError> r) {
      if (r.index() == 0 && ++ran == kJobs) all.set_value();
    });
    // Gaps around the keep-alive, so that submissions race with expiring threads.
    std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 9000));
  }
  ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ran.load(), kJobs);

  // Threads expire on their own clock, so this polls for up to 20s until none are left.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (shell::rt::blocking_threads_alive() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(shell::rt::blocking_threads_alive(), 0u);

  // The pool starts threads again afterwards.
  auto r = run_blocking<int>([] { return 5; });
  EXPECT_EQ(std::get<0>(r), 5);
  shell::rt::detail::set_blocking_keep_alive(shell::rt::kBlockingKeepAlive);
}

TEST(RuntimeDeathTest, ProcessExitDoesNotWaitForWork) {
  // A blocking job that never ends, an idle pool and an HTTP request that never gets an answer:
  // exit still ends the process at once with its code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> started;
        shell::rt::spawn_blocking<int>(
            [&started]() -> int {
              started.set_value();
              // This keeps one blocking thread busy for an hour. std::exit(3) must end the process
              // without joining it.
              std::this_thread::sleep_for(std::chrono::hours(1));
              return 0;
            },
            [](std::variant<int, JoinError>) {});
        started.get_future().wait();
        shell::rt::spawn([] {});
        loopback::Server silent([](const loopback::Received&, loopback::Connection&) {
          // The handler never answers, so the HTTP request sent below stays pending when exit is
          // called.
          std::this_thread::sleep_for(std::chrono::hours(1));
        });
        shell::http::send({false, silent.url("/never"), std::nullopt}, [](shell::Result<shell::http::Response>) {});
        std::this_thread::sleep_for(200ms);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
