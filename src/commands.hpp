// The command dispatcher and the quick commands the page calls.
#pragma once

#include <cstdint>

#include "shell/shell.hpp"

namespace app {

// The build time answered by `build_epoch`, in seconds since 1970 UTC (fixed when built).
extern const std::int64_t kBuildEpoch;

// Claims the six application commands (exact, case-sensitive names) and runs or starts them;
// false for any other name. Runs on the event-loop thread.
bool invoke_handler(shell::Invoke& call);

void set_badge(shell::Invoke& call);
void set_overlay(shell::Invoke& call);
void build_epoch(shell::Invoke& call);
void quit_app(shell::Invoke& call);

}  // namespace app
