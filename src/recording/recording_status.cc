#include "recording/recording_status.h"

#include <utility>

namespace qb {

void RecordingStatusBoard::RunStarted(int64_t run_start_ms) {
  std::lock_guard lock(mu_);
  ++live_runs_;
  status_.running = true;
  status_.run_start_ms = run_start_ms;
}

void RecordingStatusBoard::RunEnded() {
  std::lock_guard lock(mu_);
  if (live_runs_ > 0) --live_runs_;
  if (live_runs_ == 0) {
    status_.running = false;
    status_.run_start_ms.reset();
  }
}

void RecordingStatusBoard::SegmentUploaded(int64_t now_ms) {
  std::lock_guard lock(mu_);
  ++status_.segments_uploaded;
  status_.last_upload_ms = now_ms;
}

void RecordingStatusBoard::SegmentDropped() {
  std::lock_guard lock(mu_);
  ++status_.segments_dropped;
}

void RecordingStatusBoard::SetQueueBytes(int64_t bytes) {
  std::lock_guard lock(mu_);
  status_.queue_bytes = bytes;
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

RecordingStatus RecordingStatusBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

}  // namespace qb
