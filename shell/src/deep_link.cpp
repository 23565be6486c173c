/*
 * Handles deep links given on the command line. The deep-link service's set-up reads the
 * "deep-link" entry of the service configuration into a DeepLinkState and at once handles the
 * application's own command line. A URL whose scheme is configured becomes the state's current
 * list, is emitted as kDeepLinkEvent with an array of hrefs, and is passed to every registered
 * listener. The state's mutex guards the current list; the service's own mutex guards the listener
 * list.
 */
#include "deep_link.hpp"

namespace shell {

std::optional<DeepLinkConfig> parse_deep_link_config(const json* entry) {
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const auto desktop = entry->find("desktop");
  if (desktop == entry->end() || !desktop->is_object()) return std::nullopt;
  const auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return std::nullopt;
  DeepLinkConfig config;
  for (const auto& scheme : *schemes) {
    // One non-string scheme rejects the whole configuration; an empty array gives a configuration
    // that matches no URL.
    if (!scheme.is_string()) return std::nullopt;
    config.schemes.push_back(scheme.get<std::string>());
  }
  return config;
}

json new_url_payload(const std::vector<url::Url>& urls) {
  json payload = json::array();
  for (const auto& url : urls) payload.push_back(url.href());
  return payload;
}

bool DeepLinkState::handle_cli_arguments(const std::vector<std::string>& args, const Announce& announce) {
  if (!config_) return false;
  if (args.size() != 2) return false;  // exactly the program path and one argument
  auto url = url::Url::parse(args[1]);
  if (!url) return false;
  bool configured = false;
  for (const auto& scheme : config_->schemes) configured = configured || scheme == url->scheme();
  if (!configured) return false;
  std::lock_guard lock(mutex_);
  // The current list is replaced by this single URL.
  current_.assign(1, *url);
  // Listeners run synchronously inside the announcement, while the record's lock is held.
  if (announce) announce(current_);
  return true;
}

std::vector<url::Url> DeepLinkState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Status DeepLinkService::setup(const AppHandle& app) {
  const auto& services = app.context().config.services;
  const auto it = services.find("deep-link");
  state_ = std::make_shared<DeepLinkState>(parse_deep_link_config(it == services.end() ? nullptr : &it->second));
  // Listeners added after set-up are not told of a URL given at start.
  handle_cli_arguments(app, app.command_line());
  return {};
}

void DeepLinkService::on_new_url(UrlListener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
}

bool DeepLinkService::handle_cli_arguments(const AppHandle& app, const std::vector<std::string>& args) {
  if (!state_) return false;
  return state_->handle_cli_arguments(args, [&](const std::vector<url::Url>& urls) {
    (void)app.emit(kDeepLinkEvent, new_url_payload(urls));  // an error of the emission is ignored
    std::vector<UrlListener> listeners;
    {
      std::lock_guard lock(listeners_mutex_);
      // The listeners are copied so they run outside listeners_mutex_ and may register further
      // listeners.
      listeners = listeners_;
    }
    for (const auto& listener : listeners) listener(urls);
  });
}

}  // namespace shell
