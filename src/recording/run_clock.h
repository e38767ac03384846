// Whether the wall clock may name a recording run, and the name it gets.
//
// A run's start names its objects (the presign service's keys) and every
// segment timestamp counts from it on the camera's clock. A camera that boots
// with an unset clock (1970) or a stale one would name runs after times that
// already have recordings, so a run starts only once the wall clock reads at
// least the program's build time and no more than a day before the last run
// start the device remembers. A clock that stepped back less than that (a
// correction, a second source) does not hold recording up: the run is named
// after the last run's end instead, so no timestamp of an earlier run is
// used again and names keep their order, at the cost of a run whose times
// run ahead of the wall clock by that step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qb {

// What the device remembers of its newest run, across restarts.
struct RememberedRun {
  int64_t start_ms = 0;  // 0: none
  int64_t end_ms = 0;    // the end of its newest segment as last noted; 0: unknown
};

// How far before the remembered run start the wall clock may read and still
// be taken for set.
inline constexpr int64_t kClockStepBackAllowanceMs = int64_t{24} * 3600 * 1000;

// Why the wall clock cannot name a run now ("before this program was built
// (<time>)", "more than a day before the last run's start (<time>)"), or
// nothing when it can.
std::optional<std::string> WallClockDoubt(int64_t now_ms, int64_t build_time_ms,
                                          const RememberedRun& last);

// The start of a run beginning now: the wall clock, unless that is not after
// the remembered run's start or end; then 1 ms after the later of them.
int64_t NameRunStart(int64_t now_ms, const RememberedRun& last);

}  // namespace qb
