// The deep-link path of a start's arguments and of the sign-in callback on arbitrary input: the
// one-argument rule and the announcement (DeepLinkState::handle_cli_arguments) with its payload,
// the listener (handle_open_url) and the token reader (callback_token).
#include <optional>
#include <string>
#include <vector>

#include "callback.hpp"
#include "deep_link.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz::require;
namespace url = shell::url;

// Hands `urls` to the listener with a sign-in waiting; returns the token it passed on.
std::optional<std::string> deliver(const std::vector<url::Url>& urls) {
  app::AuthCallbackState state;
  auto [sender, receiver] = app::token_channel();
  state.lock().pending_sender() = std::move(sender);
  int shown = 0;
  app::handle_open_url(&state, urls, [&] { ++shown; });
  require(shown <= 1, "one sign-in shows the window at most once");
  const auto outcome = receiver.recv_until(std::chrono::steady_clock::now());
  const bool received = outcome.status == app::TokenReceiver::Status::Received;
  require(received == (shown == 1), "the window is shown exactly when the token is passed on");
  if (!received) return std::nullopt;
  require(!outcome.text.empty(), "an empty token is never passed on");
  return outcome.text;
}

// The token the listener should pass on: the first URL that carries a token decides.
std::optional<std::string> expected_token(const std::vector<url::Url>& urls) {
  for (const auto& u : urls)
    if (auto token = app::callback_token(u)) return token;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  // The input as a command line, cut at NUL bytes (program path first).
  const std::vector<std::string> args = fuzz::split(input, '\0');
  shell::DeepLinkState links(shell::DeepLinkConfig{{std::string(app::kCallbackScheme), "brimvale-test"}});
  std::vector<std::vector<url::Url>> emitted;
  const bool announced =
      links.handle_cli_arguments(args, [&](const std::vector<url::Url>& urls) { emitted.push_back(urls); });
  require(emitted.size() == (announced ? 1u : 0u), "an announced URL is emitted once, nothing else is");
  if (announced) {
    require(args.size() == 2, "only a single argument is announced");
    const auto parsed = url::Url::parse(args[1]);
    require(parsed.has_value(), "only a URL is announced");
    require(emitted[0].size() == 1 && emitted[0][0].href() == parsed->href(), "the URL itself is announced");
    require(shell::new_url_payload(emitted[0]) == nlohmann::json::array({parsed->href()}),
            "the payload holds the URL's serialisation");
    const auto current = links.current();
    require(current.size() == 1 && current[0].href() == parsed->href(), "the record holds the announced URL");
    // What the listener makes of the announcement.
    require(deliver(emitted[0]) == app::callback_token(*parsed), "the announced callback's token is passed on");
  }

  // The input's pieces that parse as URLs, handed to the listener together.
  std::vector<url::Url> urls;
  for (const auto& piece : args) {
    if (auto u = url::Url::parse(piece)) urls.push_back(std::move(*u));
  }
  require(deliver(urls) == expected_token(urls), "the first callback token is passed on");
  return 0;
}
