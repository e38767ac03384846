// What the recording is doing right now, as the API's status action reports
// it: written by the recording runs, their upload tasks and the spool's
// drain, read by any thread.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace qb {

// Why an exchange with the presign service or the store failed.
enum class UploadFailureKind {
  kPresign,     // the presign service gave no usable answer
  kStore4xx,    // the store answered 4xx
  kStore5xx,    // the store answered 5xx
  kTimeout,     // too slow: the time limit or too little progress
  kConnection,  // no answer at all (refused, reset, name lookup), or another status
};
inline constexpr size_t kUploadFailureKinds = 5;

struct RecordingStatus {
  bool running = false;
  std::optional<int64_t> run_start_ms;  // the newest run's start; none while no run records
  int64_t segments_uploaded = 0;        // live and drained
  int64_t segments_dropped = 0;
  std::optional<int64_t> last_upload_ms;  // wall clock of the last segment upload
  int64_t queue_bytes = 0;                // segments waiting for the upload task
  int64_t spool_bytes = 0;
  bool spool_enabled = false;
  std::string last_error;  // never carries a URL query
  // No run starts: the wall clock is not trusted yet (recording/run_clock.h).
  bool waiting_for_clock = false;
  // Set when the segment length cannot be held in memory at the camera's bit
  // rate; empty otherwise.
  std::string memory_warning;

  // Kept for monitoring; the status action does not show these (yet).
  int64_t segments_spooled = 0;
  int64_t segments_set_aside = 0;  // spooled segments that kept failing, moved aside
  int64_t bytes_uploaded = 0;      // media segments, live and drained
  std::array<int64_t, kUploadFailureKinds> upload_failures{};  // by UploadFailureKind
  int64_t spool_bytes_written = 0;                             // since the process started
  std::optional<int64_t>
      oldest_waiting_cut_ms;  // steady clock: when the oldest waiting segment was cut
};

// Thread-safe; one per process, owned by RunProcess and outliving every run.
// Counts are kept since the process started. An old run that is still
// stopping and a new run may both record for a while: the board counts runs
// that have started and not ended.
class RecordingStatusBoard {
 public:
  void RunStarted(int64_t run_start_ms);
  void RunEnded();
  void SegmentUploaded(int64_t now_ms, int64_t bytes);
  void SegmentDropped();
  void SegmentSpooled(int64_t bytes);
  void SegmentSetAside();
  void UploadFailed(UploadFailureKind kind);
  void SetQueue(int64_t bytes, std::optional<int64_t> oldest_cut_ms);
  void SetQueueBytes(int64_t bytes) { SetQueue(bytes, std::nullopt); }
  void SetSpool(bool enabled, int64_t bytes);
  void SetLastError(std::string error);
  void SetWaitingForClock(bool waiting);
  void SetMemoryWarning(std::string warning);

  RecordingStatus Snapshot() const;

 private:
  mutable std::mutex mu_;
  int live_runs_ = 0;
  RecordingStatus status_;
};

}  // namespace qb
