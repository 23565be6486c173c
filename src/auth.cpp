#include "auth.hpp"

#include <exception>
#include <limits>

#include "args.hpp"

namespace app {

// ---------------------------------------------------------------- AuthCallbackState

AuthCallbackState::Guard::Guard(AuthCallbackState& state)
    : state_(state), lock_(state.mutex_), exceptions_at_entry_(std::uncaught_exceptions()), poisoned_(state.poisoned_) {}

AuthCallbackState::Guard::~Guard() {
  // A holder that leaves by an exception poisons the lock for good.
  if (std::uncaught_exceptions() > exceptions_at_entry_) state_.poisoned_ = true;
}

bool AuthCallbackState::is_poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

// ---------------------------------------------------------------- wait and clear

WaitResult wait_for_sign_in_token(TokenReceiver receiver, std::chrono::steady_clock::duration wait) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> deadline;
  const auto now = clock::now();
  if (wait <= clock::time_point::max() - now) deadline = now + wait;  // else: no deadline
  auto outcome = receiver.recv_until(deadline);
  {
    TokenReceiver dropped = std::move(receiver);  // dropped before returning, in every case
  }
  switch (outcome.status) {
    case TokenReceiver::Status::Received:
      return WaitResult(std::move(outcome.text));
    case TokenReceiver::Status::Timeout:
      return shell::Error{shell::ErrorKind::TimedOut, std::string(kSignInTimedOut)};
    case TokenReceiver::Status::Disconnected:
      break;
  }
  return shell::Error{shell::ErrorKind::Missing, std::string(kSignInNotCompleted)};
}

void clear_pending_sign_in(AuthCallbackState& state) {
  auto guard = state.lock();
  if (guard.poisoned()) return;
  std::optional<TokenSender> taken = std::move(guard.pending_sender());
  guard.pending_sender().reset();
  taken.reset();  // dropped while the lock is still held
}

void clear_pending_sign_in(const shell::AppHandle& app) {
  if (auto state = app.state<AuthCallbackState>()) clear_pending_sign_in(*state);
}

// ---------------------------------------------------------------- sign_in

SignInEnv default_sign_in_env(const shell::AppHandle& app) {
  SignInEnv env;
  env.state = [app] { return app.state<AuthCallbackState>(); };
  env.open_browser = [app](const std::string& url) { return app.open_with_default_handler(url); };
  env.wait = kSignInWait;
  env.spawn_wait = [](std::function<WaitResult()> job,
                      std::function<void(std::variant<WaitResult, shell::rt::JoinError>)> done) {
    shell::rt::spawn_blocking<WaitResult>(std::move(job), std::move(done));
  };
  return env;
}

void sign_in(shell::Invoke call) {
  const shell::AppHandle app = call.app();
  sign_in(app, std::move(call));
}

void sign_in(const shell::AppHandle& app, shell::Invoke call) {
  // A caller that writes sign_in(call.app(), std::move(call)) may have moved the request before
  // `app` was taken from it; the request's own application handle serves then.
  const shell::AppHandle handle = app ? app : call.app();
  auto env = std::make_shared<SignInEnv>(default_sign_in_env(handle));
  auto held = std::make_shared<shell::Invoke>(std::move(call));
  shell::rt::spawn([env, held] { sign_in_with(std::move(*env), std::move(*held)); });
}

namespace {

// The command's steps; `registered` names the state while this call's sign-in is registered and
// not yet handed to the wait, so that a failure in between can undo the registration.
void sign_in_steps(SignInEnv env, shell::Invoke call, std::shared_ptr<AuthCallbackState>& registered) {
  const shell::Responder responder = call.responder;

  // The one argument, read by the common argument rules.
  auto auth_url = arg_string(call, "authUrl");
  if (!auth_url.ok()) {
    responder.reject(auth_url.error().text);
    return;
  }

  // The token channel of this sign-in.
  auto [sender, receiver] = token_channel();

  // Register the sign-in, unless one is registered already or the lock is poisoned.
  std::shared_ptr<AuthCallbackState> state = env.state ? env.state() : nullptr;
  if (!state) {
    responder.reject(std::string(kSignInPoisoned));
    return;
  }
  enum class Registration { Registered, Poisoned, Busy };
  Registration registration = Registration::Registered;
  {
    auto guard = state->lock();
    if (guard.poisoned()) {
      registration = Registration::Poisoned;
    } else if (guard.pending_sender()) {
      registration = Registration::Busy;  // the earlier sign-in is not touched
    } else {
      guard.pending_sender() = std::move(sender);
      registered = state;
    }
  }
  if (registration != Registration::Registered) {
    {
      // Both ends of the new channel are dropped, then the call is refused.
      TokenSender unused_sender = std::move(sender);
      TokenReceiver unused_receiver = std::move(receiver);
    }
    responder.reject(std::string(registration == Registration::Poisoned ? kSignInPoisoned : kSignInInProgress));
    return;
  }

  // Only an absolute http(s) URL goes to the browser: an address from a server answer must
  // never start a local program or open a local file.
  const auto url = shell::url::Url::parse(auth_url.value());
  shell::Status opened;
  if (!url) {
    opened = shell::Error{shell::ErrorKind::Invalid, "invalid URL"};
  } else if (url->scheme() != "http" && url->scheme() != "https") {
    opened = shell::Error{shell::ErrorKind::Refused, "unsupported URL scheme: " + url->scheme()};
  } else if (!env.open_browser) {
    opened = shell::Error{shell::ErrorKind::Missing, "no browser opener"};
  } else {
    opened = env.open_browser(url->href());
  }
  // The browser failed: nothing waits, so the registration goes.
  if (!opened.ok()) {
    clear_pending_sign_in(*state);
    responder.reject(std::string(kBrowserOpenFailed) + opened.error().text);
    return;
  }

  // Wait on a blocking worker; nothing here holds the lock or an asynchronous worker.
  auto held = std::make_shared<TokenReceiver>(std::move(receiver));
  const auto wait = env.wait;
  auto job = [held, wait]() -> WaitResult { return wait_for_sign_in_token(std::move(*held), wait); };
  auto done = [state, responder](std::variant<WaitResult, shell::rt::JoinError> outcome) {
    if (outcome.index() == 0) {
      WaitResult& result = std::get<0>(outcome);
      if (result.ok()) {
        // The callback already took the sending end out of the state.
        responder.resolve(shell::json(result.value()));
        return;
      }
      clear_pending_sign_in(*state);  // time-out or closed channel
      responder.reject(result.error().text);
      return;
    }
    clear_pending_sign_in(*state);  // the wait job itself failed
    responder.reject(std::get<1>(outcome).to_string());
  };
  try {
    if (!env.spawn_wait) throw std::runtime_error("no task runtime");
    env.spawn_wait(std::move(job), std::move(done));
    registered.reset();  // the wait's end clears it now
  } catch (...) {
    // The wait could not be started at all: end the sign-in as a closed channel would.
    registered.reset();
    clear_pending_sign_in(*state);
    responder.reject(std::string(kSignInNotCompleted));
  }
}

}  // namespace

void sign_in_with(SignInEnv env, shell::Invoke call) {
  const shell::Responder responder = call.responder;
  std::shared_ptr<AuthCallbackState> registered;
  try {
    sign_in_steps(std::move(env), std::move(call), registered);
  } catch (...) {
    // Every call is answered, and a failed one never leaves a sign-in registered.
    if (registered) clear_pending_sign_in(*registered);
    responder.reject(std::string(kSignInNotCompleted));
  }
}

}  // namespace app
