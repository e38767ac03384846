// When a job's supervisor starts a run again after runs that ended by
// themselves straight away, as they do while the camera's stream cannot be
// opened. The first such run is replaced at the pass after the one that
// noticed it, as always; each further one in a row doubles the passes sat
// out before the next start (1, 3, 7, ...), up to about a minute between
// starts. A run that was still going at the first pass after its start sets
// it back. Without it a dead camera would cost each job its three lines
// (start, failure, "ended by itself") every two passes, for ever.
#pragma once

#include <chrono>

namespace qb {

// The longest time between two starts of runs that keep ending at once.
inline constexpr std::chrono::seconds kRestartPauseMax{60};

// Used by one supervisor's task only.
class RestartBackoff {
 public:
  // `interval`: the supervisor's pause between passes.
  explicit RestartBackoff(std::chrono::milliseconds interval);

  // A run was started at this pass.
  void Started();
  // A pass: call once per pass while a run exists, before looking at it.
  void Passed();
  // This pass found the run ended by itself.
  void Ended();
  // On a pass that would start a run: false to sit this pass out.
  bool MayStart();
  // The job is not wanted: the next start is not held back.
  void Reset();

 private:
  const int max_skip_;
  int passes_since_start_ = 0;
  int next_skip_ = 0;  // passes to sit out after the next run that ends at once
  int skip_left_ = 0;
};

}  // namespace qb
