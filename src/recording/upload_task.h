// The upload side of a recording: one thread that presigns and uploads what
// the capture side cut, in cut order, and keeps each run's manifest current.
// The capture side only hands jobs over (UploadQueue), so it never waits for
// the network; a slow uplink costs whole segments, each with a log line.
//
// With the spool on, a second thread, the spool writer, writes the segments
// pushed out of the full queue to the spool, so that the capture never waits
// for the disk either (an SD card's fsync can take longer than the camera's
// buffers last). A quarter of the queue's budget is kept for those segments
// on their way to the spool; when the writer falls that far behind, the
// oldest waiting for it is dropped with the queue-full line. Segments that
// fail their uploads are spooled by the upload thread itself, which then
// simply takes longer.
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
//   "recording: seg <n> spooled (<why>)"   instead of a drop, with the spool on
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
#include "recording/spool_run_book.h"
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
  // The spool's run book while the spool is on: segments that would be lost
  // go there instead, and the manifest lists what the drain uploads too.
  SpoolRunBook* spool = nullptr;
  bool spool_init_done = false;  // the init segment went into the spool
};

class UploadTask {
 public:
  // Starts the task's thread, and with `spool_on` the spool writer's.
  // `env` outlives the task.
  UploadTask(const RecordingEnv& env, bool spool_on);
  // Finish(), unless done already.
  ~UploadTask();
  UploadTask(const UploadTask&) = delete;
  UploadTask& operator=(const UploadTask&) = delete;

  // From the capture side; never waits for the network or the disk.
  // Segments pushed out of the full queue go to the spool writer with the
  // spool on; else, and when the writer is behind, they are lost here, on
  // the caller's thread (a log line, no disk).
  void Hand(UploadJob job);

  // No more jobs. What was handed over is still worked through for up to the
  // environment's drain limit; then waits end at once and the segments still
  // waiting are lost. The spool writer writes all it holds. Returns once
  // both threads have ended (an exchange in progress at the deadline ends by
  // its own time limit first).
  void Finish();

  // The process is ending on a signal: waits and uploads in progress end at
  // once, and every job from now on is abandoned (its segment lost, which
  // with the spool on means spooled).
  void Abort() { hard_stop_.Stop(); }

  // Tests: blocks until the task has nothing to do.
  void WaitIdle() const { queue_.WaitIdle(); }

 private:
  void Loop();
  void SpoolWriterLoop();
  void Work(UploadJob& job);
  void Abandon(UploadJob& job);
  void TryInit(RunUploads& run);
  void UploadSegment(RunUploads& run, CutSegment& segment);
  std::optional<std::string> LookUpSegmentURL(RunUploads& run, int64_t segment_ts, bool fresh);
  void WriteRunManifest(RunUploads& run, std::optional<int64_t> ended_ms);
  // `upload_thread`: called on the task's thread, which alone may read the
  // run's init segment (to spool it along).
  void Lose(RunUploads& run, CutSegment& segment, SegmentLoss why, const std::string& line,
            bool upload_thread = true);
  // The run's end in the spool's book: the init segment spooled if the run
  // has spooled segments and it was never uploaded, and the end time kept.
  void EndInSpool(RunUploads& run, int64_t ended_ms);
  // Offered to the environment's taker, else logged and counted as dropped;
  // no disk.
  void Drop(RunUploads& run, CutSegment& segment, SegmentLoss why, const std::string& line);
  bool ShuttingDown() const;
  void NoteError(const std::string& text);
  void NoteQueue();

  const RecordingEnv& env_;
  UploadQueue queue_;
  StopSignal hard_stop_;  // the drain time is over
  StopSignal ended_;      // the thread has left its loop
  bool finished_ = false;
  std::thread thread_;
  std::thread spool_writer_;  // only with the spool on
};

}  // namespace qb
