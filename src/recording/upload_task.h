// The upload side of a recording: one thread that presigns and uploads what
// the capture side cut, in cut order, and keeps each run's manifest current.
// The capture side only hands jobs over (UploadQueue), so it never waits for
// the network; a slow uplink costs whole segments, each with a log line.
//
// Log texts of the task (besides those of the presign and upload client):
//   "recording: init presign failed"
//   "recording: fresh URLs — init + manifest (bucket=<bucket>)"
//   "recording: init upload: <cause>"
//   "recording: presign batch: <cause>"
//   "recording: fresh URLs — <n> segment presigns + manifest (bucket=<bucket>)"
//   "recording: no presigned url for seg <n> — dropping"
//   "recording: seg <n> URL expired — asking for a fresh one"
//   "recording: seg <n> upload failed (dropped): <cause>"
//   "recording: upload queue full (<limit> bytes) — dropping seg <n> (ts=<ts>, <size> bytes)"
//   "recording: stop — seg <n> not uploaded within <seconds> s, dropping"
//   "recording: manifest PUT: <cause>"
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/stop_signal.h"
#include "recording/recording_env.h"
#include "recording/upload_job.h"
#include "recording/upload_queue.h"

namespace qb {

// One run's upload state. Built by the capture side, then touched only by
// the upload task's thread (through the jobs that name it).
struct RunUploads {
  explicit RunUploads(RunInfo run_info) : info(std::move(run_info)) {}

  const RunInfo info;
  // The init segment until it is uploaded; tried when handed over and then
  // before the run's later jobs once its pause is over.
  std::optional<std::vector<uint8_t>> init;
  int64_t next_init_ms = 0;  // steady clock
  std::chrono::seconds init_pause{1};
  std::string init_key;  // empty until uploaded
  std::string manifest_url;
  // Segment timestamp (ms) -> pre-signed URL. Entries at or before the
  // segment just looked up are dropped: timestamps only grow.
  std::map<int64_t, std::string> url_cache;
  std::vector<int64_t> uploaded;  // segment timestamps, in upload order
  int last_manifest_segment = -1;
};

class UploadTask {
 public:
  // Starts the task's thread. `env` outlives the task.
  explicit UploadTask(const RecordingEnv& env);
  // Finish(), unless done already.
  ~UploadTask();
  UploadTask(const UploadTask&) = delete;
  UploadTask& operator=(const UploadTask&) = delete;

  // From the capture side; never waits for the network. Segments pushed out
  // of the full queue are lost here, on the caller's thread.
  void Hand(UploadJob job);

  // No more jobs. What was handed over is still worked through for up to the
  // environment's drain limit; then waits end at once and the segments still
  // waiting are lost. Returns once the thread has ended (an exchange in
  // progress at the deadline ends by its own time limit first).
  void Finish();

  // Tests: blocks until the task has nothing to do.
  void WaitIdle() const { queue_.WaitIdle(); }

 private:
  void Loop();
  void Work(UploadJob& job);
  void Abandon(UploadJob& job);
  void TryInit(RunUploads& run);
  void UploadSegment(RunUploads& run, CutSegment& segment);
  std::optional<std::string> LookUpSegmentURL(RunUploads& run, int64_t segment_ts, bool fresh);
  void WriteRunManifest(RunUploads& run, std::optional<int64_t> ended_ms);
  void Lose(const RunInfo& run, CutSegment& segment, SegmentLoss why, const std::string& line);
  void NoteError(const std::string& text);
  void NoteQueue();

  const RecordingEnv& env_;
  UploadQueue queue_;
  StopSignal hard_stop_;  // the drain time is over
  StopSignal ended_;      // the thread has left its loop
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace qb
