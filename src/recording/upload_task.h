// The upload side of a recording: one thread that stores what the capture
// side cut, in cut order, through the uploader (recording/uploader.h), and
// keeps each run's ledger current. The capture side only hands jobs over
// (UploadQueue), so it never waits for the network; a slow uplink costs
// whole segments, each with a log line.
//
// A segment that cannot be stored goes to the keeper (the spool, while it is
// on) instead of being dropped. Segments pushed out of the full queue reach
// the keeper through a thread of its own, the keeper's writer, so that the
// capture never waits for the disk either (an SD card's fsync can take
// longer than the camera's buffers last); a quarter of the queue's budget is
// kept for those on their way, and when the writer falls that far behind the
// oldest waiting for it is dropped with the queue-full line.
//
// The init segment is tried when handed over and then 1, 2, 4 ... (at most
// 30) s after each failure, on a timer of its own, whatever the segment
// length; a run's final manifest likewise until it is stored. After the stop
// both go on for the rest of the drain time; what is left then is the
// process's ledgers' to finish (recording/ledgers.h).
//
// Log texts of the task (besides those of the uploader):
//   "recording: no presigned url for seg <n> — dropping"
//   "recording: seg <n> upload failed (dropped): <cause>"
//   "recording: upload queue full (<limit> bytes) — dropping seg <n> (ts=<ts>, <size> bytes)"
//   "recording: stop — seg <n> not uploaded within <seconds> s, dropping"
//   "recording: seg <n> spooled (<why>)"   instead of a drop, with the spool on
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/stop_signal.h"
#include "recording/recording_env.h"
#include "recording/run_ledger.h"
#include "recording/segment_keeper.h"
#include "recording/upload_job.h"
#include "recording/upload_queue.h"
#include "recording/uploader.h"

namespace qb {

class UploadTask {
 public:
  // Starts the task's thread, and with a keeper the keeper's writer. `env`
  // and `keeper` (may be null) outlive the task. `drain_limit`: how long
  // after Finish() the task still works.
  UploadTask(const RecordingEnv& env, SegmentKeeper* keeper, std::chrono::milliseconds drain_limit);
  // Finish(), unless done already.
  ~UploadTask();
  UploadTask(const UploadTask&) = delete;
  UploadTask& operator=(const UploadTask&) = delete;

  // From the capture side; never waits for the network or the disk.
  // Segments pushed out of the full queue go to the keeper's writer; without
  // a keeper, and when the writer is behind, they are lost here, on the
  // caller's thread (a log line, no disk).
  void Hand(UploadJob job);
  // The budget of waiting segments, from the next Hand on.
  void SetBudget(int64_t bytes) { queue_.SetBudget(bytes); }

  // No more jobs. What was handed over is still worked through for up to the
  // drain limit, and the init segments and final manifests
  // still missing are tried for the rest of it; then waits end at once and
  // the segments still waiting are lost. The keeper's writer writes all it
  // holds. Returns once both threads have ended (an exchange in progress at
  // the deadline ends by its own time limit first).
  void Finish();

  // The process is ending on a signal and the keeper is there: uploads and
  // waits in progress end at once, and `last_cut` (the segment that was
  // being recorded) and then the segments still waiting, newest first, go
  // to the keeper on the calling thread, so that the newest video is the
  // first on the card when the time runs out.
  void FlushToKeeper(std::optional<UploadJob> last_cut);

  // Tests: blocks until the task has nothing to do; with `poke`, it first
  // looks at its timers (on the environment's clock).
  void WaitIdle(bool poke = false) {
    if (poke) queue_.Poke();
    queue_.WaitIdle();
  }

 private:
  // An init segment or a final manifest still missing, tried again at `due_ms`.
  struct Retry {
    std::shared_ptr<RunLedger> run;
    int64_t due_ms = 0;  // steady clock
    std::chrono::seconds pause{1};
  };

  void Loop();
  void SpoolWriterLoop();
  void Work(UploadJob& job);
  void Abandon(UploadJob& job);
  void StoreSegment(RunLedger& run, CutSegment& segment);
  // Tries what the run still misses (init, final manifest); true when
  // nothing is missing any more.
  bool Complete(RunLedger& run);
  // Schedules the run's retry unless it has one.
  void NeedRetry(const std::shared_ptr<RunLedger>& run);
  void RunDueRetries();
  // The run has ended and nothing of it is left to this task.
  void Release(const std::shared_ptr<RunLedger>& run);
  // After the queue has been worked through: the retries for the rest of the
  // drain time, the init segments of runs with kept segments to the keeper,
  // every run released.
  void Close();
  // To the keeper, else dropped.
  void Lose(RunLedger& run, CutSegment& segment, SegmentLoss why, const std::string& line);
  // Logged, counted, noted in the ledger; no disk.
  void Drop(RunLedger& run, const CutSegment& segment, SegmentLoss why, const std::string& line);
  bool ShuttingDown() const;
  void NoteError(const std::string& text);
  void NoteQueue();

  const RecordingEnv& env_;
  SegmentKeeper* const keeper_;
  const std::chrono::milliseconds drain_limit_;
  Uploader uploader_;
  UploadQueue queue_;
  StopSignal hard_stop_;  // the drain time is over
  StopSignal ended_;      // the thread has left its loop
  bool finished_ = false;
  // The task's thread only.
  std::vector<Retry> retries_;
  std::set<std::shared_ptr<RunLedger>> runs_;
  std::thread thread_;
  std::thread spool_writer_;  // only with a keeper
};

}  // namespace qb
