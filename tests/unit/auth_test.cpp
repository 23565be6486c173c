// AuthCallbackState with its poisoned flag and the sign_in state machine (src/auth.*), with
// callbacks delivered as the URL-scheme service announces them. No display: the browser opener, the wait length and
// the blocking-job start are injected; the real task runtime is used where it matters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth.hpp"
#include "callback.hpp"
#include "sign_in_support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace sign_in_support;
using app::AuthCallbackState;
using app::TokenReceiver;

// The sign-in's refusal texts as the page receives them, written out here rather than taken from
// the program, so that a changed character in the program's texts shows.
namespace expected {
const std::string kPoisoned = "認証状態を開始できませんでした。";
const std::string kInProgress = "サインイン処理はすでに進行中です。";
const std::string kBrowserFailed = "ブラウザを開けませんでした: ";  // followed by the opener's reason
const std::string kTimedOut = "サインインがタイムアウトしました。もう一度お試しください。";
const std::string kNotCompleted = "サインインを完了できませんでした。";
}  // namespace expected

// One answer of a command call.
struct Answer {
  bool ok = false;
  std::string payload;  // JSON text or error text
};

// The answers live in shared state that the responder keeps alive, so the box may go away
// while a worker is still notifying.
class AnswerBox {
 public:
  // The callback holds its own copy of the shared_ptr to Inner. A worker that answers after the
  // AnswerBox is destroyed still writes into live state. The answer is stored under the lock, and
  // waiters are notified only after the lock is released.
  shell::Responder responder() {
    return shell::Responder([inner = inner_](bool ok, std::string payload) {
      {
        std::lock_guard lock(inner->mutex);
        inner->answers.push_back({ok, std::move(payload)});
      }
      inner->cv.notify_all();
    });
  }
  // The first answer, waiting up to `timeout`.
  std::optional<Answer> wait(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(inner_->mutex);
    // The predicate form also returns at once when an answer came in before the wait began, and it
    // ignores spurious wakeups. On timeout it gives nullopt rather than blocking the test.
    if (!inner_->cv.wait_for(lock, timeout, [&] { return !inner_->answers.empty(); })) return std::nullopt;
    // Only the first answer is returned, as a copy. A second answer to the same call would be
    // stored but never seen here.
    return inner_->answers.front();
  }
  // Never blocks. The tests use it right after a call to tell an immediate refusal from a sign-in
  // that is still waiting.
  bool answered() {
    std::lock_guard lock(inner_->mutex);
    return !inner_->answers.empty();
  }

 private:
  struct Inner {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answer> answers;
  };
  std::shared_ptr<Inner> inner_ = std::make_shared<Inner>();
};

// Builds a "sign_in" call with any argument object, so that the argument tests can send wrong keys
// or types; the call's responder writes into `box`, so `box` receives its answer.
shell::Invoke sign_in_args_call(AnswerBox& box, shell::json args) {
  shell::Invoke call;
  call.command = "sign_in";
  call.args = std::move(args);
  call.responder = box.responder();
  return call;
}

// The well-formed call: a single "authUrl" string, passed on unchanged, with no trimming or
// checking here.
shell::Invoke sign_in_call(AnswerBox& box, const std::string& auth_url) {
  return sign_in_args_call(box, shell::json{{"authUrl", auth_url}});
}

// The guard is held while an exception leaves the scope, so the guard is released during
// unwinding. That is the situation the state reports as poisoned. The exception is caught here, so
// only the poisoned flag outlives the call.
void poison(AuthCallbackState& state) {
  try {
    auto guard = state.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

// The outside world of sign_in, recorded.
struct Harness {
  // Held by shared_ptr because env() hands the sign-in a getter that returns copies of it. The
  // state stays alive while a wait job still holds one.
  std::shared_ptr<AuthCallbackState> state = std::make_shared<AuthCallbackState>();
  std::mutex mutex;
  std::vector<std::string> opened;
  shell::Status browser_outcome;
  std::function<void()> on_open;  // runs inside the opener, after recording
  // The default is long enough that tests which deliver a callback never hit the deadline by
  // chance. Tests about the timeout shorten it.
  std::chrono::steady_clock::duration wait = 10s;
  app::SignInEnv::SpawnWait spawn_wait;  // empty: the real runtime
  // Atomic because handle_open_url may run on a worker thread, for example from inside the opener
  // or a detached job thread.
  std::atomic<int> shows{0};

  // Each call builds a fresh SignInEnv. The opener captures `this`, so the Harness must outlive
  // every sign-in started through it.
  app::SignInEnv env() {
    app::SignInEnv e;
    e.state = [s = state] { return s; };
    // The URL is recorded before on_open runs, so a callback fired from on_open happens after the
    // browser was "opened". A default-constructed browser_outcome is treated as success by the
    // tests.
    e.open_browser = [this](const std::string& url) -> shell::Status {
      {
        std::lock_guard lock(mutex);
        opened.push_back(url);
      }
      if (on_open) on_open();
      return browser_outcome;
    };
    e.wait = wait;
    // When a test injects no spawn_wait, the job runs through the runtime's spawn_blocking. The
    // completion then receives either the job's WaitResult or a JoinError.
    e.spawn_wait = spawn_wait ? spawn_wait
                              : [](std::function<app::WaitResult()> job,
                                   std::function<void(std::variant<app::WaitResult, shell::rt::JoinError>)> done) {
                                  shell::rt::spawn_blocking<app::WaitResult>(std::move(job), std::move(done));
                                };
    return e;
  }
  std::vector<std::string> opened_urls() {
    std::lock_guard lock(mutex);
    return opened;
  }
  // Delivers URLs the way the URL-scheme service does. Each call of the show callback, which
  // brings the window forward, is counted in `shows`.
  void callback(const std::vector<shell::url::Url>& urls) {
    app::handle_open_url(state.get(), urls, [this] { ++shows; });
  }
};

TEST(WaitForSignInToken, Outcomes) {
  {
    // Token sent before the wait starts: the wait returns it at once. The receiver is consumed by
    // the call, so a later send reports failure.
    auto [tx, rx] = app::token_channel();
    tx.send("tok");
    auto r = app::wait_for_sign_in_token(std::move(rx), 10s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "tok");
    EXPECT_FALSE(tx.send("after"));  // the receiving end was dropped
  }
  {
    auto [tx, rx] = app::token_channel();
    // No token within 50ms: the TimedOut kind with the timeout text. The receiver is dropped on
    // the way out, so the late send fails too.
    auto r = app::wait_for_sign_in_token(std::move(rx), 50ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, expected::kTimedOut);
    EXPECT_EQ(r.error().kind, shell::ErrorKind::TimedOut);
    EXPECT_FALSE(tx.send("late"));
  }
  {
    // The only sender is destroyed before the wait. The closed channel ends the wait with the
    // Missing kind and the not-completed text, without waiting out the 10s.
    auto [tx, rx] = app::token_channel();
    { app::TokenSender gone = std::move(tx); }
    auto r = app::wait_for_sign_in_token(std::move(rx), 10s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, expected::kNotCompleted);
    EXPECT_EQ(r.error().kind, shell::ErrorKind::Missing);
  }
  {
    // An unrepresentable deadline means no deadline.
    auto [tx, rx] = app::token_channel();
    tx.send("t");
    // now() + max() cannot be represented as a time point. The wait must treat it as unbounded and
    // still return the queued token.
    auto r = app::wait_for_sign_in_token(std::move(rx), std::chrono::steady_clock::duration::max());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "t");
  }
  // The default sign-in wait is pinned at five minutes.
  EXPECT_EQ(app::kSignInWait, std::chrono::seconds(300));
}

TEST(Texts, ExactBytes) {
  // The program's texts are compared against the literals first. The size checks after that fix
  // the byte length, since size() counts bytes rather than characters.
  EXPECT_EQ(app::kSignInPoisoned, expected::kPoisoned);
  EXPECT_EQ(app::kSignInInProgress, expected::kInProgress);
  EXPECT_EQ(app::kBrowserOpenFailed, expected::kBrowserFailed);
  EXPECT_EQ(app::kSignInTimedOut, expected::kTimedOut);
  EXPECT_EQ(app::kSignInNotCompleted, expected::kNotCompleted);
  EXPECT_EQ(app::kSignInPoisoned.size(), 48u);
  EXPECT_EQ(app::kSignInInProgress.size(), 51u);
  EXPECT_EQ(app::kBrowserOpenFailed.size(), 41u);
  EXPECT_EQ(app::kSignInTimedOut.size(), 87u);
  EXPECT_EQ(app::kSignInNotCompleted.size(), 51u);
  // For the callback scheme only the length is pinned here.
  EXPECT_EQ(app::kCallbackScheme.size(), 33u);
}

// ---------------------------------------------------------------- AuthCallbackState

TEST(AuthCallbackState, PoisonedWhenHolderThrows) {
  AuthCallbackState state;
  EXPECT_FALSE(state.is_poisoned());
  { auto guard = state.lock(); EXPECT_FALSE(guard.poisoned()); }
  EXPECT_FALSE(state.is_poisoned());
  poison(state);
  EXPECT_TRUE(state.is_poisoned());
  // Poisoning does not block locking. The lock is still granted, and the guard reports the
  // poisoning so that each holder can refuse.
  auto guard = state.lock();
  EXPECT_TRUE(guard.poisoned());
}

// The guard is both taken and released inside a destructor that runs while an unrelated exception
// unwinds. The state must stay clean, so poisoning has to depend on an exception that started
// while the guard was held, not merely on unwinding being under way at release.
TEST(AuthCallbackState, GuardInsideUnwindingDoesNotPoisonByItself) {
  AuthCallbackState state;
  struct Unwinder {
    AuthCallbackState& s;
    ~Unwinder() {
      // Taken and released during another exception's unwinding, without failing itself.
      auto guard = s.lock();
    }
  };
  try {
    Unwinder u{state};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.is_poisoned());
}

// ---------------------------------------------------------------- sign_in

TEST(SignIn, DeliversTheCallbackToken) {
  Harness h;
  AnswerBox box;
  // sign_in_with returns before any answer. The browser gets the URL, a sender is registered, and
  // the call stays unanswered until a callback comes.
  app::sign_in_with(h.env(), sign_in_call(box, "https://idmsa.apple.com/appleauth/auth?x=1"));
  EXPECT_EQ(h.opened_urls(), std::vector<std::string>{"https://idmsa.apple.com/appleauth/auth?x=1"});
  EXPECT_TRUE(has_pending(*h.state));
  EXPECT_FALSE(box.answered());
  // The token is percent-decoded with '+' read as a space: "tok%2Ben+x" gives "tok+en x". The
  // answer is that string as JSON text, quotes included.
  h.callback(callback_urls("tok%2Ben+x"));
  auto answer = box.wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->payload, "\"tok+en x\"");
  // The window is brought forward once for the delivered callback. Afterwards the registered
  // sender is gone, so the state is ready for another sign-in.
  EXPECT_EQ(h.shows.load(), 1);
  EXPECT_FALSE(has_pending(*h.state));
}

TEST(SignIn, SecondCallRefusedWhileOneWaits) {
  Harness h;
  AnswerBox first, second;
  app::sign_in_with(h.env(), sign_in_call(first, "https://a.example/"));
  // The second call is refused as soon as it is made. It neither opens a browser nor replaces the
  // first call's sender, so the later callback still reaches the first call.
  app::sign_in_with(h.env(), sign_in_call(second, "https://b.example/"));
  auto refused = second.wait();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->payload, expected::kInProgress);
  EXPECT_EQ(h.opened_urls(), std::vector<std::string>{"https://a.example/"});
  EXPECT_TRUE(has_pending(*h.state));
  EXPECT_FALSE(first.answered());
  h.callback(callback_urls("first"));
  auto answer = first.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "\"first\"");
}

TEST(SignIn, ConcurrentCallsRegisterExactlyOne) {
  Harness h;
  constexpr int kCalls = 8;
  std::vector<std::unique_ptr<AnswerBox>> boxes;
  for (int i = 0; i < kCalls; ++i) boxes.push_back(std::make_unique<AnswerBox>());
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    // All eight calls race on the same state, and exactly one of them may register. Checking
    // answered() right after join relies on each refusal having been sent before sign_in_with
    // returned.
    threads.emplace_back([&, i] { app::sign_in_with(h.env(), sign_in_call(*boxes[i], "https://x.example/")); });
  }
  for (auto& t : threads) t.join();
  int refused = 0;
  for (auto& b : boxes) {
    if (b->answered()) {
      EXPECT_EQ(b->wait()->payload, expected::kInProgress);
      ++refused;
    }
  }
  EXPECT_EQ(refused, kCalls - 1);
  EXPECT_EQ(h.opened_urls().size(), 1u);
  h.callback(callback_urls("one"));
  int delivered = 0;
  for (auto& b : boxes) {
    // Refused boxes hand back their stored refusal at once, with ok false. Only the registered
    // call can produce an ok answer, so `delivered` counts the winner alone.
    auto a = b->wait(2000ms);
    if (a && a->ok) ++delivered;
  }
  EXPECT_EQ(delivered, 1);
}

TEST(SignIn, BrowserFailureClearsPendingSender) {
  Harness h;
  // The opener's reason is appended verbatim after the fixed prefix. The sender registered before
  // opening must be removed again, or every later call would be refused as in progress.
  h.browser_outcome = shell::Error{shell::ErrorKind::Platform, "no default handler for https"};
  AnswerBox box;
  app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
  auto answer = box.wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->payload, expected::kBrowserFailed + "no default handler for https");
  EXPECT_FALSE(has_pending(*h.state));
  // The next call starts a fresh sign-in at once.
  h.browser_outcome = {};
  AnswerBox next;
  app::sign_in_with(h.env(), sign_in_call(next, "https://a.example/"));
  EXPECT_TRUE(has_pending(*h.state));
  EXPECT_FALSE(next.answered());
  h.callback(callback_urls("n"));
  EXPECT_EQ(next.wait()->payload, "\"n\"");
}

TEST(SignIn, OnlyHttpAndHttpsReachTheBrowser) {
  struct Case {
    std::string auth_url;
    std::string reason;
  };
  // Only http and https reach the opener. The scheme is matched without regard to case, and the
  // refusal names it in lower case ("FILE" gives "file"). Text that does not parse as a URL, such
  // as a bare path, an empty string, a URL with no host, or a host containing a space, gets
  // "invalid URL". The program's own callback scheme is refused as well.
  const std::vector<Case> cases = {
      {"file:///etc/passwd", "unsupported URL scheme: file"},
      {"FILE:///usr/bin/xterm", "unsupported URL scheme: file"},
      {"javascript:alert(1)", "unsupported URL scheme: javascript"},
      {"ftp://example.com/x", "unsupported URL scheme: ftp"},
      {"cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=x", "unsupported URL scheme: cloudkit-icloud.com.vesk.brimvale"},
      {"/usr/bin/xterm", "invalid URL"},
      {"xterm", "invalid URL"},
      {"", "invalid URL"},
      {"https://", "invalid URL"},
      {"http://exa mple.com/", "invalid URL"},
  };
  // A fresh Harness for each case, so a leftover sender from one case cannot turn the next case
  // into an in-progress refusal.
  for (const auto& c : cases) {
    Harness h;
    AnswerBox box;
    app::sign_in_with(h.env(), sign_in_call(box, c.auth_url));
    auto answer = box.wait();
    ASSERT_TRUE(answer) << c.auth_url;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->payload, expected::kBrowserFailed + c.reason) << c.auth_url;
    EXPECT_TRUE(h.opened_urls().empty()) << c.auth_url;
    EXPECT_FALSE(has_pending(*h.state)) << c.auth_url;
  }
}

TEST(SignIn, BrowserGetsTheSerialisedUrl) {
  Harness h;
  AnswerBox box;
  // The opener receives the parsed URL in serialised form, not the raw argument. Surrounding
  // whitespace is trimmed, the scheme and host are lower-cased, the default port 443 is dropped,
  // and the space in the query is percent-encoded.
  app::sign_in_with(h.env(), sign_in_call(box, " HTTPS://IdMSA.Apple.com:443/auth?a=b c\n"));
  EXPECT_EQ(h.opened_urls(), std::vector<std::string>{"https://idmsa.apple.com/auth?a=b%20c"});
  // Dropping the sender ends the 10s wait at once with the not-completed answer, so the test does
  // not wait out the deadline.
  app::clear_pending_sign_in(*h.state);
  EXPECT_EQ(box.wait()->payload, expected::kNotCompleted);
}

TEST(SignIn, TimeOutClearsPendingSender) {
  Harness h;
  h.wait = 200ms;
  AnswerBox box;
  const auto start = std::chrono::steady_clock::now();
  app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
  auto answer = box.wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->payload, expected::kTimedOut);
  // The answer must not come before the 200ms deadline. The sender is cleared as well, so a later
  // callback finds nothing pending.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(has_pending(*h.state));
}

TEST(SignIn, ClosedChannelClearsPendingSender) {
  Harness h;
  AnswerBox box;
  app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
  ASSERT_TRUE(has_pending(*h.state));
  // Closing the channel this way is the path that yields the Missing outcome inside sign-in. The
  // state ends with no sender either way.
  app::clear_pending_sign_in(*h.state);  // drops the only sending end
  auto answer = box.wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->payload, expected::kNotCompleted);
  EXPECT_FALSE(has_pending(*h.state));
}

TEST(SignIn, FailedJobClearsPendingSender) {
  {
    // The real runtime's description of a job that ended abnormally.
    Harness h;
    // The injected job is swapped for one that throws, and it runs on the real runtime. The
    // runtime's join error is passed through as the answer text. Its task number is not known in
    // advance, so only the "task " prefix and the message part are checked.
    h.spawn_wait = [](std::function<app::WaitResult()>,
                      std::function<void(std::variant<app::WaitResult, shell::rt::JoinError>)> done) {
      shell::rt::spawn_blocking<app::WaitResult>([]() -> app::WaitResult { throw std::runtime_error("boom"); },
                                                 std::move(done));
    };
    AnswerBox box;
    app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->payload.rfind("task ", 0), 0u) << answer->payload;
    EXPECT_NE(answer->payload.find(" panicked with message \"boom\""), std::string::npos) << answer->payload;
    EXPECT_FALSE(has_pending(*h.state));
  }
  {
    Harness h;
    h.spawn_wait = [](std::function<app::WaitResult()>,
                      std::function<void(std::variant<app::WaitResult, shell::rt::JoinError>)> done) {
      // The completion is called at once, on the calling thread, with a cancelled join error for
      // task 17. The answer text is built from that number and kind alone.
      done(shell::rt::JoinError{17, shell::rt::JoinError::Kind::Cancelled, std::nullopt});
    };
    AnswerBox box;
    app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, "task 17 was cancelled");
    EXPECT_FALSE(has_pending(*h.state));
  }
  {
    // The wait cannot be started at all.
    Harness h;
    h.spawn_wait = [](std::function<app::WaitResult()>,
                      std::function<void(std::variant<app::WaitResult, shell::rt::JoinError>)>) {
      // Starting the job throws, so no job and no completion ever run. sign_in_with must still
      // answer with the not-completed text and remove the sender itself.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    AnswerBox box;
    app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, expected::kNotCompleted);
    EXPECT_FALSE(has_pending(*h.state));
  }
}

TEST(SignIn, TokenQueuedBeforeTheWaitIsReceivedAtOnce) {
  Harness h;
  // The callback arrives after the browser was opened, before the wait has begun.
  h.on_open = [&h] { h.callback(callback_urls("early")); };
  h.wait = 60s;
  AnswerBox box;
  const auto start = std::chrono::steady_clock::now();
  app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
  auto answer = box.wait(5000ms);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->payload, "\"early\"");
  // With a 60s deadline, an answer within 5s shows that the queued token was taken at once rather
  // than after the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(h.shows.load(), 1);
}

TEST(SignIn, CallbackAfterDeadlineBeforeClear) {
  Harness h;
  h.wait = 50ms;
  // Runs the wait, then lets a callback arrive before the outcome is handled.
  h.spawn_wait = [&h](std::function<app::WaitResult()> job,
                      std::function<void(std::variant<app::WaitResult, shell::rt::JoinError>)> done) {
    std::thread([&h, job = std::move(job), done = std::move(done)] {
      auto result = job();
      h.callback(callback_urls("late"));
      done(std::move(result));
    }).detach();
  };
  AnswerBox box;
  app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
  auto answer = box.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, expected::kTimedOut);
  // The late callback still finds and takes the sender. Its send fails because the receiver ended
  // with the wait, yet the window is shown. The answer stays the timeout.
  EXPECT_EQ(h.shows.load(), 1);  // the sending end was taken, the send failed, the window shown
  EXPECT_FALSE(has_pending(*h.state));
}

TEST(SignIn, PoisonedLockRefusesEverything) {
  Harness h;
  // A sign-in is registered, then a holder of the lock fails.
  {
    // A sender is put in place by hand, so that a sign-in appears to be registered when the state
    // becomes poisoned.
    auto [tx, rx] = app::token_channel();
    auto guard = h.state->lock();
    guard.pending_sender() = std::move(tx);
  }
  poison(*h.state);
  AnswerBox box;
  app::sign_in_with(h.env(), sign_in_call(box, "https://a.example/"));
  auto answer = box.wait();
  ASSERT_TRUE(answer);
  // A poisoned state refuses with its own text before the browser is touched, even though a sender
  // is present.
  EXPECT_EQ(answer->payload, expected::kPoisoned);
  EXPECT_TRUE(h.opened_urls().empty());
  // Callback tokens are dropped, nothing is shown.
  h.callback(callback_urls("x"));
  EXPECT_EQ(h.shows.load(), 0);
  // clear_pending_sign_in changes nothing.
  app::clear_pending_sign_in(*h.state);
  // The sender survives, since clear_pending_sign_in will not change a poisoned state. Callbacks
  // are dropped without showing the window, unlike the late callback in the timeout case, which
  // did show it.
  EXPECT_TRUE(has_pending(*h.state));
  // It stays so.
  AnswerBox again;
  app::sign_in_with(h.env(), sign_in_call(again, "https://a.example/"));
  EXPECT_EQ(again.wait()->payload, expected::kPoisoned);
}

TEST(SignIn, ArgumentRefusals) {
  struct Case {
    shell::json args;
    std::string text;
  };
  // Argument errors are wrapped in this frame, which names the key and the command. The key is
  // matched with regard to case, so "authurl" counts as missing.
  const std::string frame = "invalid args `authUrl` for command `sign_in`: ";
  const std::vector<Case> cases = {
      {shell::json::object(), frame + "command sign_in missing required key authUrl"},
      {shell::json{{"authurl", "https://a/"}}, frame + "command sign_in missing required key authUrl"},
      {shell::json{{"authUrl", 5}}, frame + "invalid type: integer `5`, expected a string"},
      {shell::json{{"authUrl", nullptr}}, frame + "invalid type: null, expected a string"},
      {shell::json{{"authUrl", shell::json::array()}}, frame + "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    Harness h;
    AnswerBox box;
    app::sign_in_with(h.env(), sign_in_args_call(box, c.args));
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->payload, c.text);
    EXPECT_TRUE(h.opened_urls().empty());
    EXPECT_FALSE(has_pending(*h.state));
  }
  // A waiting sign-in is not touched by a refused call.
  Harness h;
  AnswerBox waiting, refused;
  app::sign_in_with(h.env(), sign_in_call(waiting, "https://a.example/"));
  // The refused call does not unregister the sign-in that is waiting. The callback that follows
  // still reaches the first call.
  app::sign_in_with(h.env(), sign_in_args_call(refused, shell::json::object()));
  EXPECT_FALSE(refused.wait()->ok);
  EXPECT_TRUE(has_pending(*h.state));
  h.callback(callback_urls("w"));
  EXPECT_EQ(waiting.wait()->payload, "\"w\"");
}

TEST(SignIn, CommandStartsItsOwnTask) {
  // sign_in() with a real application handle (no display needed up to the browser call): the
  // call returns at once; a refused argument is answered from the task.
  shell::Builder builder;
  // The state is registered with the application, and the real sign_in fetches it from the handle.
  // That is why the pending check reads it back through handle().state.
  builder.manage(std::make_shared<AuthCallbackState>());
  auto application = builder.build(context::ApplicationContext{}).value();
  AnswerBox box;
  // sign_in answers from a task it starts itself, so each check waits on the box rather than
  // reading it at once.
  app::sign_in(application.handle(), sign_in_args_call(box, shell::json{{"authUrl", 1}}));
  auto answer = box.wait();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->payload, "invalid args `authUrl` for command `sign_in`: invalid type: integer `1`, expected a string");
  AnswerBox file;
  app::sign_in(application.handle(), sign_in_call(file, "file:///etc/passwd"));
  EXPECT_EQ(file.wait()->payload, expected::kBrowserFailed + "unsupported URL scheme: file");
  EXPECT_FALSE(has_pending(*application.handle().state<AuthCallbackState>()));
  // The request carries its application; with a handle taken from a moved-from request the
  // request's own serves.
  AnswerBox own;
  // This overload takes the application from the request's own field rather than from a separate
  // handle.
  auto call = sign_in_call(own, "javascript:x");
  call.application = application.handle();
  app::sign_in(std::move(call));
  EXPECT_EQ(own.wait()->payload, expected::kBrowserFailed + "unsupported URL scheme: javascript");
  AnswerBox moved;
  auto call2 = sign_in_call(moved, "file:///x");
  call2.application = application.handle();
  // `taken` now owns the responder and the application. The expected refusal arriving on `moved`
  // shows that the call completes with the handle that call2.app() yields after the move.
  shell::Invoke taken = std::move(call2);
  app::sign_in(call2.app(), std::move(taken));  // NOLINT(bugprone-use-after-move): the case tested
  EXPECT_EQ(moved.wait()->payload, expected::kBrowserFailed + "unsupported URL scheme: file");
}

}  // namespace
