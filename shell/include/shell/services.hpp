// The shell's three platform services, registered by the program with Builder::service:
// "single-instance", "deep-link" (the URL-scheme service) and "opener" (the browser opener).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/url.hpp"

namespace shell {

// Only one copy of the program runs. While the application is built, the first copy takes a
// per-user lock and starts receiving hand-overs; a later copy hands its working directory and
// command line (AppHandle::command_line) to the running copy, waits until that copy's callback
// has returned, and ends with exit code 0. A copy that finds the lock held but nobody receiving
// carries on as an ordinary copy.
class SingleInstanceService : public Service {
 public:
  // Runs on the event-loop thread once per hand-over, with the other copy's argument list
  // (program path first) and working directory ("" when it could not tell).
  using Callback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

  explicit SingleInstanceService(Callback on_second_instance);
  ~SingleInstanceService() override;

  std::string_view name() const override { return "single-instance"; }
  Status setup(const AppHandle& app) override;
  // Stops receiving, removes the receiver's socket and releases the lock.
  void cleanup() override;

  struct Impl;  // the platform's lock and receiver

 private:
  Callback callback_;
  std::unique_ptr<Impl> impl_;
};

// The application event that announces opened URLs; its payload is a JSON array of URL texts.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

class DeepLinkState;

// The URL-scheme service: takes its schemes from the context's service configuration
// ("deep-link" → "desktop" → "schemes"), and announces a URL of one of them given as the one
// argument of a start of the program: the event kDeepLinkEvent to the application's listeners,
// and the parsed URL to the listeners of on_new_url.
class DeepLinkService : public Service {
 public:
  // Runs inside the announcement, on its thread, while the service's current-URL record is locked.
  using UrlListener = std::function<void(const std::vector<url::Url>& urls)>;

  std::string_view name() const override { return "deep-link"; }
  // Creates the state from the configuration, then handles this copy's own command line like a
  // second copy's (a first start with a URL announces it while no listener exists yet).
  Status setup(const AppHandle& app) override;

  // nullptr before setup.
  std::shared_ptr<DeepLinkState> state() const { return state_; }

  // Adds a listener of announced URLs; it stays until the process ends. Any thread.
  void on_new_url(UrlListener listener);

  // Handles an argument list (program path first). Returns whether a URL was announced; false
  // when there is no state or no configuration.
  bool handle_cli_arguments(const AppHandle& app, const std::vector<std::string>& args);

 private:
  std::shared_ptr<DeepLinkState> state_;
  std::mutex listeners_mutex_;
  std::vector<UrlListener> listeners_;
};

// The browser opener: its command "open_url" opens a URL within its scope with the desktop's
// default handler; its page-side script sends outside links there.
class OpenerService : public Service {
 public:
  std::string_view name() const override { return "opener"; }
  bool invoke(const AppHandle& app, const std::string& command, Invoke& call, const CommandScope& scope) override;
};

}  // namespace shell
