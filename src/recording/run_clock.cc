/*
 * Checks the wall clock against the build time and the remembered run, then picks a run start that
 * never falls at or before the remembered run's start or end.
 */
#include "recording/run_clock.h"

#include <algorithm>

#include "core/log_buffer.h"

namespace qb {

std::optional<std::string> WallClockDoubt(int64_t now_ms, int64_t build_time_ms,
                                          const RememberedRun& last) {
  if (now_ms < build_time_ms) {
    return "before this program was built (" + FormatLogStamp(build_time_ms * 1000) + ")";
  }
  if (last.start_ms > 0 && now_ms < last.start_ms - kClockStepBackAllowanceMs) {
    return "more than a day before the last run's start (" + FormatLogStamp(last.start_ms * 1000) +
           ")";
  }
  return std::nullopt;
}

int64_t NameRunStart(int64_t now_ms, const RememberedRun& last) {
  if (last.start_ms <= 0) return now_ms;
  // For example, now 900 with a remembered start of 500 and end of 1000 gives 1001.
  return std::max({now_ms, last.start_ms + 1, last.end_ms + 1});
}

}  // namespace qb
