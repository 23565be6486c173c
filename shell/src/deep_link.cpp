#include "deep_link.hpp"

#include "single_instance.hpp"

namespace shell {

std::optional<DeepLinkConfig> parse_deep_link_config(const json* entry) {
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  const auto desktop = entry->find("desktop");
  if (desktop == entry->end() || !desktop->is_object()) return std::nullopt;
  const auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return std::nullopt;
  DeepLinkConfig config;
  for (const auto& scheme : *schemes) {
    if (!scheme.is_string()) return std::nullopt;
    config.schemes.push_back(scheme.get<std::string>());
  }
  return config;
}

bool DeepLinkState::handle_cli_arguments(const std::vector<std::string>& args, const Emit& emit) {
  if (!config_) return false;
  if (args.size() != 2) return false;  // exactly the program path and one argument
  auto url = url::Url::parse(args[1]);
  if (!url) return false;
  bool configured = false;
  for (const auto& scheme : config_->schemes) configured = configured || scheme == url->scheme();
  if (!configured) return false;
  std::lock_guard lock(mutex_);
  current_.assign(1, *url);
  // Listeners run synchronously inside the emission, while the record's lock is held.
  if (emit) emit(json::array({url->href()}));
  return true;
}

std::vector<url::Url> DeepLinkState::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinkService::setup(const AppHandle& app) {
  const auto& services = app.context().config.services;
  const auto it = services.find("deep-link");
  state_ = std::make_shared<DeepLinkState>(parse_deep_link_config(it == services.end() ? nullptr : &it->second));
  handle_cli_arguments(app, single_instance::own_command_line());
}

bool DeepLinkService::handle_cli_arguments(const AppHandle& app, const std::vector<std::string>& args) {
  if (!state_) return false;
  return state_->handle_cli_arguments(args, [&app](const json& payload) {
    (void)app.emit(kDeepLinkEvent, payload);  // an error of the emission is ignored
  });
}

}  // namespace shell
