/*
 * Implements UploadQueue with one mutex and one condition variable over two deques: jobs_ for the
 * upload consumer, and spilled_ as the spool writer's hand-off when spill is on. Push evicts the
 * oldest waiting segments to fit the budget and routes them through SpillLocked. Take and
 * TakeSpilled share TakeFrom, which marks the matching consumer busy until Done or SpillDone. Each
 * change a waiter depends on is followed by notify_all, because the one condition variable serves
 * Take, TakeSpilled, WaitIdle and WaitSpilled.
 */
#include "recording/upload_queue.h"

#include <utility>

namespace qb {
namespace {

int64_t SegmentBytes(const UploadJob& job) {
  // Only media segments count. Init and run-end jobs weigh 0, so they never trigger eviction and
  // are never evicted.
  return job.kind == UploadJob::Kind::kSegment ? static_cast<int64_t>(job.segment.bytes.size()) : 0;
}

// With the spool on, the share of the budget kept for segments on their way
// to the spool: 8 MiB of the default 32, several segments of a camera's
// usual rate, while the writer needs room for about one per period.
constexpr int64_t kSpillShare = 4;

}  // namespace

UploadQueue::UploadQueue(int64_t budget, bool spill) {
  // An engaged spill_max_ marks the spool as on. SetBudget checks only whether it holds a value,
  // then sets its size.
  if (spill) spill_max_ = 0;
  SetBudget(budget);
}

void UploadQueue::SetBudget(int64_t budget) {
  std::lock_guard lock(mu_);
  if (spill_max_) {
    // With a budget of 100, the hand-off gets 100 / 4 = 25 and uploads get the remaining 75, so
    // rounding never loses bytes (101 splits 25 and 76).
    spill_max_ = budget / kSpillShare;
    max_bytes_ = budget - *spill_max_;
  } else {
    max_bytes_ = budget;
  }
}

std::vector<UploadJob> UploadQueue::Push(UploadJob job) {
  std::vector<UploadJob> lost;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      lost.push_back(std::move(job));
      return lost;
    }
    const int64_t size = SegmentBytes(job);
    // Oldest first; init and run-end jobs stay where they are, so a run's
    // end still follows its last kept segment. A segment larger than the
    // whole budget ends up alone.
    for (auto it = jobs_.begin(); size > 0 && bytes_ + size > max_bytes_ && it != jobs_.end();) {
      if (it->kind != UploadJob::Kind::kSegment) {
        ++it;
        continue;
      }
      bytes_ -= SegmentBytes(*it);
      SpillLocked(std::move(*it), lost);
      it = jobs_.erase(it);
    }
    bytes_ += size;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return lost;
}

void UploadQueue::SpillLocked(UploadJob job, std::vector<UploadJob>& lost) {
  if (!spill_max_) {
    lost.push_back(std::move(job));
    return;
  }
  const int64_t size = SegmentBytes(job);
  // Drops from the front until the newcomer fits, but stops at empty, so a segment bigger than the
  // hand-off is kept when alone. For example, with a 25-byte hand-off holding 20, a new 20 drops
  // the old one.
  while (!spilled_.empty() && spilled_bytes_ + size > *spill_max_) {
    spilled_bytes_ -= SegmentBytes(spilled_.front());
    lost.push_back(std::move(spilled_.front()));
    spilled_.pop_front();
  }
  spilled_bytes_ += size;
  spilled_.push_back(std::move(job));
}

std::optional<UploadJob> UploadQueue::TakeFrom(std::deque<UploadJob>& jobs, int64_t& bytes,
                                               bool& busy,
                                               std::optional<std::chrono::milliseconds> max_wait,
                                               bool* timed_out, bool* poke) {
  std::unique_lock lock(mu_);
  // closed_ is in the predicate so Close wakes a waiting consumer. A set poke does the same for
  // Take only, since TakeSpilled passes no poke.
  const auto ready = [&] { return !jobs.empty() || closed_ || (poke != nullptr && *poke); };
  if (max_wait) {
    if (!cv_.wait_for(lock, *max_wait, ready)) {
      if (timed_out != nullptr) *timed_out = true;
      // A timed-out wait still counts as busy, so WaitIdle does not return before the consumer's
      // Done.
      busy = true;
      return std::nullopt;
    }
  } else {
    cv_.wait(lock, ready);
  }
  if (jobs.empty()) {
    if (poke != nullptr && *poke && !closed_) {
      *poke = false;
      if (timed_out != nullptr) *timed_out = true;
      busy = true;
    }
    return std::nullopt;
  }
  UploadJob job = std::move(jobs.front());
  jobs.pop_front();
  // The count drops when a segment is taken, so the one being uploaded no longer holds room.
  bytes -= SegmentBytes(job);
  busy = true;
  return job;
}

void UploadQueue::Release(bool& busy) {
  {
    std::lock_guard lock(mu_);
    busy = false;
  }
  cv_.notify_all();
}

std::optional<UploadJob> UploadQueue::Take(std::optional<std::chrono::milliseconds> max_wait,
                                           bool* timed_out) {
  return TakeFrom(jobs_, bytes_, busy_, max_wait, timed_out, &poked_);
}

void UploadQueue::Poke() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    poked_ = true;
    // The consumer counts as busy until it has woken and called Done, so WaitIdle cannot return
    // before the poke is seen.
    busy_ = true;
  }
  cv_.notify_all();
}

bool UploadQueue::drained() const {
  std::lock_guard lock(mu_);
  return closed_ && jobs_.empty();
}

void UploadQueue::Done() { Release(busy_); }

std::optional<UploadJob> UploadQueue::TakeSpilled() {
  return TakeFrom(spilled_, spilled_bytes_, spill_busy_, std::nullopt, nullptr, nullptr);
}

void UploadQueue::SpillDone() { Release(spill_busy_); }

void UploadQueue::WaitSpilled() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return spilled_.empty() && !spill_busy_; });
}

void UploadQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::vector<UploadJob> UploadQueue::TakeAll() {
  std::vector<UploadJob> out;
  {
    std::lock_guard lock(mu_);
    for (UploadJob& job : jobs_) out.push_back(std::move(job));
    jobs_.clear();
    bytes_ = 0;
  }
  // Leaves busy_ and the hand-off untouched. The notify lets WaitIdle return if the consumer is
  // idle.
  cv_.notify_all();
  return out;
}

void UploadQueue::WaitIdle() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

int64_t UploadQueue::segment_bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::optional<int64_t> UploadQueue::oldest_cut_ms() const {
  std::lock_guard lock(mu_);
  // Segments enter at the back in cut order and leave from the front, so the first segment found
  // is the oldest.
  for (const UploadJob& job : jobs_) {
    if (job.kind == UploadJob::Kind::kSegment) return job.segment.cut_ms;
  }
  return std::nullopt;
}

int64_t UploadQueue::spilled_bytes() const {
  std::lock_guard lock(mu_);
  return spilled_bytes_;
}

}  // namespace qb
