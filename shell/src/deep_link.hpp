// The URL-scheme service's configuration and state (the service itself: shell/services.hpp).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/services.hpp"
#include "shell/url.hpp"

namespace shell {

struct DeepLinkConfig {
  std::vector<std::string> schemes;  // compared byte for byte with the parsed (lower-case) scheme
};

// Reads {"desktop": {"schemes": ["…", …]}}; nullopt when `entry` is null, absent or malformed
// (not an object, no "desktop" object, no "schemes" array, an element that is not a string).
std::optional<DeepLinkConfig> parse_deep_link_config(const json* entry);

// The payload of kDeepLinkEvent: the URLs' serialisations as a JSON array.
json new_url_payload(const std::vector<url::Url>& urls);

// The service's state: its configuration and its current-URL record. Any thread.
class DeepLinkState {
 public:
  explicit DeepLinkState(std::optional<DeepLinkConfig> config) : config_(std::move(config)) {}

  const std::optional<DeepLinkConfig>& config() const { return config_; }

  // The one-argument rule, the URL parse and the scheme test; on success the current-URL record
  // is replaced with [url] and `announce` is called with it while the record's lock is held (so
  // listeners run inside). Returns whether a URL was announced.
  using Announce = std::function<void(const std::vector<url::Url>& urls)>;
  bool handle_cli_arguments(const std::vector<std::string>& args, const Announce& announce);

  // A copy of the current-URL record (the program itself never reads it).
  std::vector<url::Url> current() const;

 private:
  std::optional<DeepLinkConfig> config_;
  mutable std::mutex mutex_;
  std::vector<url::Url> current_;
};

}  // namespace shell
