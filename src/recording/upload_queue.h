// The hand-over between a recording's capture side and its upload task: jobs
// in cut order, with the waiting media segments bounded in bytes so that a
// slow uplink costs whole segments, never memory without end. One producer
// (the capture) and one consumer (the upload task); thread-safe.
#pragma once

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
  // `max_segment_bytes`: the most that waiting media segments may hold
  // together. The segment being uploaded has left the queue and is not
  // counted.
  explicit UploadQueue(int64_t max_segment_bytes) : max_bytes_(max_segment_bytes) {}

  // Puts `job` at the back. A media segment that does not fit beside the
  // waiting ones pushes out the oldest waiting segments until it fits; one
  // larger than the whole limit is refused instead. Returns the segments
  // pushed out or refused, oldest first. Init and run-end jobs (a few hundred
  // bytes, one each per run) are always kept. After Close() every job is
  // refused and returned.
  std::vector<UploadJob> Push(UploadJob job);

  // The front job; blocks until there is one. Nothing once the queue is
  // closed and empty. The consumer counts as busy until its Done().
  std::optional<UploadJob> Take();
  void Done();

  // No more jobs will be pushed; Take() hands out what waits, then nothing.
  void Close();
  // Empties the queue at once and returns what waited, in order.
  std::vector<UploadJob> TakeAll();

  // Blocks until nothing waits and the consumer is not busy.
  void WaitIdle() const;

  int64_t segment_bytes() const;

 private:
  const int64_t max_bytes_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<UploadJob> jobs_;
  int64_t bytes_ = 0;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace qb
