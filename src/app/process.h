// The process's start-up sequence and its whole-life tasks.
#pragma once

#include <chrono>

namespace qb {

// How often the configuration is rebuilt from the settings file and the
// environment, besides at start and after each settings update.
inline constexpr std::chrono::milliseconds kConfigRefreshInterval = std::chrono::minutes(30);

// Runs the process: memory ceiling, banner, first configuration, signal
// watcher, the long-lived tasks, then the API on the calling (main) thread.
// Never returns: the process ends on SIGTERM/SIGINT or when the API stops,
// both with status 0.
[[noreturn]] void RunProcess();

}  // namespace qb
