// The sign-in callback's side of the sign-in flow: the token in a callback URL, and the listener
// of the URL-scheme service's announcements, which hands the token to the waiting sign-in.
// Runs on the announcing thread (the event loop).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "auth.hpp"
#include "shell/shell.hpp"
#include "shell/url.hpp"

namespace app {

// The token of a sign-in callback URL: scheme and host must match exactly; the first pair named
// "ckWebAuthToken" decides; nullopt when there is none or its value is empty.
std::optional<std::string> callback_token(const shell::url::Url& url);

// The listener of the URL-scheme service's announcements: the first token of a callback URL goes
// to the waiting sign-in, and `show` (the host's window step) runs once it was handed over.
using ShowWindowFn = std::function<void(const shell::AppHandle&)>;
void handle_open_url(const shell::AppHandle& app, const std::vector<shell::url::Url>& urls, const ShowWindowFn& show);
// The same with the state and the show step given directly.
void handle_open_url(AuthCallbackState* state, const std::vector<shell::url::Url>& urls,
                     const std::function<void()>& show);

}  // namespace app
