// The browser opener service "opener": opens URLs with the desktop's default handler and gives
// the page its link-click script.
#pragma once

#include "shell/shell.hpp"

namespace shell {

class OpenerService : public Service {
 public:
  std::string_view name() const override { return "opener"; }
  bool invoke(const AppHandle& app, const std::string& command, Invoke& call, const CommandScope& scope) override;
};

}  // namespace shell
