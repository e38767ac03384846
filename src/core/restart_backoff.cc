#include "core/restart_backoff.h"

#include <algorithm>

namespace qb {
namespace {

// Passes sat out so that start, noticing pass and the skipped ones span at
// most kRestartPauseMax.
int MaxSkip(std::chrono::milliseconds interval) {
  if (interval.count() <= 0) return 0;
  const auto passes = std::chrono::milliseconds(kRestartPauseMax) / interval;
  return static_cast<int>(std::max<long long>(0, std::min<long long>(passes - 2, 1000)));
}

}  // namespace

RestartBackoff::RestartBackoff(std::chrono::milliseconds interval) : max_skip_(MaxSkip(interval)) {}

void RestartBackoff::Started() { passes_since_start_ = 0; }

void RestartBackoff::Passed() { ++passes_since_start_; }

void RestartBackoff::Ended() {
  if (passes_since_start_ > 1) {
    // It ran for a while: a fault that came later, not a camera that is down.
    next_skip_ = 0;
    skip_left_ = 0;
    return;
  }
  skip_left_ = next_skip_;
  next_skip_ = std::min(2 * next_skip_ + 1, max_skip_);
}

bool RestartBackoff::MayStart() {
  if (skip_left_ == 0) return true;
  --skip_left_;
  return false;
}

void RestartBackoff::Reset() {
  next_skip_ = 0;
  skip_left_ = 0;
}

}  // namespace qb
