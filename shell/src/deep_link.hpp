// The URL-scheme service "deep-link": takes its desktop schemes from the context's service
// configuration ("deep-link" → "desktop" → "schemes"), and announces a URL given as the one
// argument of a start of the program as the application event "deep-link://new-url", whose
// payload is a JSON array holding the URL's serialisation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/url.hpp"

namespace shell {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

struct DeepLinkConfig {
  std::vector<std::string> schemes;  // compared byte for byte with the parsed (lower-case) scheme
};

// Reads {"desktop": {"schemes": ["…", …]}}; nullopt when `entry` is null, absent or malformed
// (not an object, no "desktop" object, no "schemes" array, an element that is not a string).
std::optional<DeepLinkConfig> parse_deep_link_config(const json* entry);

// The service's state: its configuration and its current-URL record. Any thread.
class DeepLinkState {
 public:
  explicit DeepLinkState(std::optional<DeepLinkConfig> config) : config_(std::move(config)) {}

  const std::optional<DeepLinkConfig>& config() const { return config_; }

  // The one-argument rule, the URL parse and the scheme test; on success the current-URL record
  // is replaced with [url] and `emit` is called with the payload ["<href>"] while the record's
  // lock is held (so listeners run inside). Returns whether a URL was announced.
  using Emit = std::function<void(const json& payload)>;
  bool handle_cli_arguments(const std::vector<std::string>& args, const Emit& emit);

  // A copy of the current-URL record (the program itself never reads it).
  std::vector<url::Url> current() const;

 private:
  std::optional<DeepLinkConfig> config_;
  mutable std::mutex mutex_;
  std::vector<url::Url> current_;
};

class DeepLinkService : public Service {
 public:
  std::string_view name() const override { return "deep-link"; }
  // Creates the state from app.context().config.services["deep-link"], then handles this
  // process's own command line like a second copy's (first start with a URL: recorded and
  // announced while no listener exists yet).
  void setup(const AppHandle& app) override;

  // nullptr before setup.
  std::shared_ptr<DeepLinkState> state() const { return state_; }

  // Handles a second copy's argument list (program path first); emits with app.emit and ignores
  // its failure. Returns whether a URL was announced. False when there is no state or no
  // configuration.
  bool handle_cli_arguments(const AppHandle& app, const std::vector<std::string>& args);

 private:
  std::shared_ptr<DeepLinkState> state_;
};

}  // namespace shell
