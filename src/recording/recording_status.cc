/*
 * Implements the board's writers and its one reader. Each method takes the single mutex, changes
 * or copies the shared RecordingStatus, and releases it, so a Snapshot never shows half of an
 * update. Run starts and ends go through a count of live runs rather than setting the flag
 * directly, so overlapping runs keep `running` true until the last one ends.
 */
#include "recording/recording_status.h"

#include <utility>

namespace qb {

void RecordingStatusBoard::RunStarted(int64_t run_start_ms) {
  std::lock_guard lock(mu_);
  ++live_runs_;
  status_.running = true;
  // Each start overwrites the start time, so the newest run's start shows. For example, starts at
  // 1000 and then 2000, followed by one end, leave `running` true with 2000.
  status_.run_start_ms = run_start_ms;
}

void RecordingStatusBoard::RunEnded() {
  std::lock_guard lock(mu_);
  // An end without a matching start leaves the count at zero, so a later start still reads as
  // running.
  if (live_runs_ > 0) --live_runs_;
  if (live_runs_ == 0) {
    status_.running = false;
    status_.run_start_ms.reset();
  }
}

void RecordingStatusBoard::SegmentUploaded(int64_t now_ms, int64_t bytes) {
  std::lock_guard lock(mu_);
  ++status_.segments_uploaded;
  status_.bytes_uploaded += bytes;
  status_.last_upload_ms = now_ms;
}

void RecordingStatusBoard::SegmentDropped() {
  std::lock_guard lock(mu_);
  ++status_.segments_dropped;
}

void RecordingStatusBoard::SegmentSpooled(int64_t bytes) {
  std::lock_guard lock(mu_);
  ++status_.segments_spooled;
  status_.spool_bytes_written += bytes;
}

void RecordingStatusBoard::SegmentSetAside() {
  std::lock_guard lock(mu_);
  ++status_.segments_set_aside;
}

void RecordingStatusBoard::UploadFailed(UploadFailureKind kind) {
  std::lock_guard lock(mu_);
  // The enum's value indexes the array directly, one slot per UploadFailureKind in declaration
  // order.
  ++status_.upload_failures[static_cast<size_t>(kind)];
}

void RecordingStatusBoard::SetQueue(int64_t bytes, std::optional<int64_t> oldest_cut_ms) {
  std::lock_guard lock(mu_);
  status_.queue_bytes = bytes;
  status_.oldest_waiting_cut_ms = oldest_cut_ms;
}

void RecordingStatusBoard::SetSpool(bool enabled, int64_t bytes) {
  std::lock_guard lock(mu_);
  status_.spool_enabled = enabled;
  status_.spool_bytes = bytes;
}

void RecordingStatusBoard::SetLastError(std::string error) {
  std::lock_guard lock(mu_);
  status_.last_error = std::move(error);
}

void RecordingStatusBoard::SetWaitingForClock(bool waiting) {
  std::lock_guard lock(mu_);
  status_.waiting_for_clock = waiting;
}

void RecordingStatusBoard::SetMemoryWarning(std::string warning) {
  std::lock_guard lock(mu_);
  status_.memory_warning = std::move(warning);
}

RecordingStatus RecordingStatusBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so callers read it without holding mu_.
  return status_;
}

}  // namespace qb
