// Environment variables that a test changes and that are restored when it ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  void set(const std::string& v) const { ::setenv(name_, v.c_str(), 1); }
  void unset() const { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every variable that chooses a proxy for the HTTP client, cleared for the test and restored after
// it; a test sets the ones it needs.
struct ProxyEnvironment {
  ProxyEnvironment() {
    for (const EnvGuard* g : {&upper, &lower, &no_upper, &no_lower, &all_upper, &all_lower, &cgi}) g->unset();
  }
  const EnvGuard upper{"HTTP_PROXY"}, lower{"http_proxy"}, no_upper{"NO_PROXY"}, no_lower{"no_proxy"},
      all_upper{"ALL_PROXY"}, all_lower{"all_proxy"}, cgi{"REQUEST_METHOD"};
};
