// What the recording is doing right now, as the API's status action reports
// it: written by the recording runs and their upload task, read by any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qb {

struct RecordingStatus {
  bool running = false;
  std::optional<int64_t> run_start_ms;  // the newest run's start; none while no run records
  int64_t segments_uploaded = 0;
  int64_t segments_dropped = 0;
  std::optional<int64_t> last_upload_ms;  // wall clock of the last segment upload
  int64_t queue_bytes = 0;                // segments waiting for the upload task
  int64_t spool_bytes = 0;
  bool spool_enabled = false;
  std::string last_error;  // never carries a URL query
};

// Thread-safe; one per process, owned by RunProcess and outliving every run.
// Counts are kept since the process started. An old run that is still
// stopping and a new run may both record for a while: the board counts runs
// that have started and not ended.
class RecordingStatusBoard {
 public:
  void RunStarted(int64_t run_start_ms);
  void RunEnded();
  void SegmentUploaded(int64_t now_ms);
  void SegmentDropped();
  void SetQueueBytes(int64_t bytes);
  void SetSpool(bool enabled, int64_t bytes);
  void SetLastError(std::string error);

  RecordingStatus Snapshot() const;

 private:
  mutable std::mutex mu_;
  int live_runs_ = 0;
  RecordingStatus status_;
};

}  // namespace qb
