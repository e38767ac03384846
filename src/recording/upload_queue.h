// The hand-over between a recording's capture side and its upload task: jobs
// in cut order, with the waiting media segments bounded in bytes so that a
// slow uplink costs whole segments, never memory without end. One producer
// (the capture) and one consumer (the upload task); thread-safe.
//
// With the spool on, part of the budget is a hand-off to the spool's writer:
// segments pushed out of the full queue wait there for their write to the
// spool, which then happens on the writer's thread, never on the capture's.
// The move happens under the queue's lock, so a run's end taken by the
// upload task always comes after its pushed-out segments have reached the
// hand-off (WaitSpilled() then covers them).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "recording/upload_job.h"

namespace qb {

class UploadQueue {
 public:
  // `budget`: the most that waiting media segments may hold together. The
  // segment being uploaded has left the queue and is not counted. With
  // `spill`, a quarter of the budget is the spool writer's hand-off and
  // uploads get the rest.
  explicit UploadQueue(int64_t budget, bool spill = false);

  // A new budget (the camera's bit rate is known once segments are cut);
  // takes effect with the next Push.
  void SetBudget(int64_t budget);

  // Puts `job` at the back. A media segment that does not fit beside the
  // waiting ones pushes out the oldest waiting segments until it fits; one
  // larger than the whole budget pushes out every other and waits alone, so
  // that every segment is tried. Init and run-end jobs (a few hundred bytes,
  // one each per run) are always kept.
  // Without a hand-off, returns the segments pushed out or refused, oldest
  // first. With one, those go to the hand-off, where the oldest waiting are
  // dropped (and returned) until the newcomer fits; one larger than the whole
  // hand-off is still taken when nothing else waits there, so the writer is
  // never starved by a big segment. After Close() every job is refused and
  // returned.
  std::vector<UploadJob> Push(UploadJob job);

  // The front job; blocks until there is one, or for at most `max_wait`
  // when given. Nothing once the queue is closed and empty (drained()), or
  // when the wait ran out (then `*timed_out` is set). The consumer counts as
  // busy until its Done(), also after a wait that ran out.
  std::optional<UploadJob> Take(std::optional<std::chrono::milliseconds> max_wait = std::nullopt,
                                bool* timed_out = nullptr);
  bool drained() const;
  // Tests: the consumer's next Take (or the one it waits in) returns at once
  // as if its wait had run out, so that it looks at its timers on a fake
  // clock; counts as busy until then.
  void Poke();
  void Done();

  // The spool writer's side: the oldest segment in the hand-off; blocks until
  // there is one. Nothing once the queue is closed and the hand-off empty.
  // The writer counts as busy until its SpillDone().
  std::optional<UploadJob> TakeSpilled();
  void SpillDone();
  // Blocks until nothing waits in the hand-off and the writer is not busy.
  void WaitSpilled() const;

  // No more jobs will be pushed; Take() hands out what waits, then nothing.
  void Close();
  // Empties the queue (not the hand-off) at once and returns what waited,
  // in order.
  std::vector<UploadJob> TakeAll();

  // Blocks until nothing waits and the consumer is not busy.
  void WaitIdle() const;

  int64_t segment_bytes() const;
  int64_t spilled_bytes() const;
  // When the oldest waiting segment was cut (CutSegment::cut_ms); none while
  // none waits.
  std::optional<int64_t> oldest_cut_ms() const;

 private:
  // Take() and TakeSpilled(): the front of `jobs`, marking its consumer busy.
  std::optional<UploadJob> TakeFrom(std::deque<UploadJob>& jobs, int64_t& bytes, bool& busy,
                                    std::optional<std::chrono::milliseconds> max_wait,
                                    bool* timed_out, bool* poke);
  // Done() and SpillDone(): the consumer is idle again.
  void Release(bool& busy);
  // With mu_ held: puts a pushed-out segment into the hand-off, or into
  // `lost` when there is none; dropped ones go to `lost` too.
  void SpillLocked(UploadJob job, std::vector<UploadJob>& lost);

  mutable std::mutex mu_;
  int64_t max_bytes_ = 0;             // guarded by mu_
  std::optional<int64_t> spill_max_;  // guarded by mu_
  mutable std::condition_variable cv_;
  std::deque<UploadJob> jobs_;
  int64_t bytes_ = 0;
  bool busy_ = false;
  bool closed_ = false;
  bool poked_ = false;
  std::deque<UploadJob> spilled_;
  int64_t spilled_bytes_ = 0;
  bool spill_busy_ = false;
};

}  // namespace qb
