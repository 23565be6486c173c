#include "callback.hpp"

namespace app {

std::optional<std::string> callback_token(const shell::url::Url& url) {
  if (url.scheme() != kCallbackScheme) return std::nullopt;
  if (!url.host() || *url.host() != kCallbackHost) return std::nullopt;
  const std::string query = url.query().value_or(std::string());
  for (auto& [name, value] : shell::url::form_urlencoded_parse(query)) {
    if (name != kTokenParam) continue;
    if (value.empty()) return std::nullopt;  // the first pair decides
    return std::move(value);
  }
  return std::nullopt;
}

void handle_open_url(AuthCallbackState* state, const std::vector<shell::url::Url>& urls,
                     const std::function<void()>& show) {
  // One URL after another; only a callback URL with a token reaches a waiting sign-in.
  for (const auto& url : urls) {
    std::optional<std::string> token = callback_token(url);
    if (!token) continue;
    if (state == nullptr) continue;
    std::optional<TokenSender> sender;
    {
      auto guard = state->lock();
      if (guard.poisoned()) continue;  // the token is dropped
      sender = std::move(guard.pending_sender());
      guard.pending_sender().reset();
    }
    if (!sender || !*sender) continue;  // no sign-in waits: token dropped, window not shown
    (void)sender->send(std::move(*token));  // a failed send loses the token
    // Shown whether or not the send succeeded, before the sending end is dropped.
    if (show) show();
    sender.reset();
  }
}

void handle_open_url(const shell::AppHandle& app, const std::vector<shell::url::Url>& urls, const ShowWindowFn& show) {
  const std::shared_ptr<AuthCallbackState> state = app.state<AuthCallbackState>();
  handle_open_url(state.get(), urls, [&] {
    if (show) show(app);
  });
}

}  // namespace app
