// The sign-in flow: `AuthCallbackState` (the pending sign-in), the command body `sign_in`, its
// wait `wait_for_sign_in_token` and `clear_pending_sign_in`. The callback's side: callback.hpp.
//
// Threads: `sign_in` runs as a task of the asynchronous runtime and answers from a blocking
// worker; `handle_open_url` runs on the announcing thread (the event loop); the state, the
// channel and `clear_pending_sign_in` may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "shell/runtime.hpp"
#include "token_channel.hpp"
#include "context/context.hpp"
#include "shell/shell.hpp"
#include "shell/url.hpp"

namespace app {

// ---------------------------------------------------------------- texts (UTF-8)

inline constexpr std::string_view kSignInPoisoned = "認証状態を開始できませんでした。";
inline constexpr std::string_view kSignInInProgress = "サインイン処理はすでに進行中です。";
inline constexpr std::string_view kBrowserOpenFailed = "ブラウザを開けませんでした: ";
inline constexpr std::string_view kSignInTimedOut = "サインインがタイムアウトしました。もう一度お試しください。";
inline constexpr std::string_view kSignInNotCompleted = "サインインを完了できませんでした。";

inline constexpr std::chrono::seconds kSignInWait{300};

// The sign-in callback URL: "<scheme>://callback?ckWebAuthToken=<token>".
inline constexpr std::string_view kCallbackScheme = context::kUrlScheme;
inline constexpr std::string_view kCallbackHost = "callback";
inline constexpr std::string_view kTokenParam = "ckWebAuthToken";

// ---------------------------------------------------------------- AuthCallbackState

// The pending sign-in: a lock with a poisoned flag around `pending_sender`. The flag is set when
// an exception unwinds through a guard (the lock's holder failed) and is never cleared.
class AuthCallbackState {
 public:
  class Guard {
   public:
    Guard(Guard&&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    // The lock was poisoned when it was taken: the caller must not use `pending_sender`.
    bool poisoned() const { return poisoned_; }
    std::optional<TokenSender>& pending_sender() { return state_.pending_sender_; }

   private:
    friend class AuthCallbackState;
    explicit Guard(AuthCallbackState& state);
    AuthCallbackState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool poisoned_;
  };

  // Takes the lock (waits for it).
  Guard lock() { return Guard(*this); }
  bool is_poisoned() const;

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::optional<TokenSender> pending_sender_;
};

// ---------------------------------------------------------------- the operations

using WaitResult = shell::Result<std::string>;  // the token, or why none came

// Blocks until a token, the deadline (now + `wait`; an unrepresentable deadline means none), or
// the channel's disconnection; drops the receiving end before returning.
WaitResult wait_for_sign_in_token(TokenReceiver receiver, std::chrono::steady_clock::duration wait = kSignInWait);

// Empties `pending_sender` (dropping the sending end while the lock is held); does nothing when
// the lock is poisoned.
void clear_pending_sign_in(AuthCallbackState& state);
void clear_pending_sign_in(const shell::AppHandle& app);

// What `sign_in` uses of the outside world; tests replace the parts.
struct SignInEnv {
  using SpawnWait = std::function<void(std::function<WaitResult()> job,
                                       std::function<void(std::variant<WaitResult, shell::rt::JoinError>)> done)>;
  std::function<std::shared_ptr<AuthCallbackState>()> state;
  // Opens a URL in the default browser; the error's text is its display text.
  std::function<shell::Status(const std::string& url)> open_browser;
  std::chrono::steady_clock::duration wait = kSignInWait;
  // Runs the job on a blocking worker and hands its outcome to `done` (default:
  // shell::rt::spawn_blocking).
  SpawnWait spawn_wait;
};

SignInEnv default_sign_in_env(const shell::AppHandle& app);

// The command `sign_in`. Starts the command as a task of the task runtime and returns at once;
// call on any thread (the dispatcher calls it on the event-loop thread). The task is
// `sign_in_with(default_sign_in_env(app), call)`; the first form takes the application from
// call.app(). (In the second form an `app` without a core, as from a moved-from request, is
// replaced by call.app().)
void sign_in(shell::Invoke call);
void sign_in(const shell::AppHandle& app, shell::Invoke call);

// The command's body, run on the calling thread up to the start of the wait: reads "authUrl"
// (the common argument rules), registers the sign-in, opens the browser, starts the wait on a blocking
// worker and returns; the answer goes through call.responder from that worker. Safety rule of
// this build: only an absolute http or https URL goes to the browser (its serialisation); any
// other text is refused with "ブラウザを開けませんでした: " and a reason ("invalid URL",
// "unsupported URL scheme: <scheme>"), after clear_pending_sign_in.
void sign_in_with(SignInEnv env, shell::Invoke call);

}  // namespace app
