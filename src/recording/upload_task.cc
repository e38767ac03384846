/*
 * Moves cut recording segments from the capture thread to storage on a thread of its own. Hand
 * pushes jobs into an UploadQueue, and Loop takes them in order and stores init segments, media
 * segments and manifests through uploader_. A run whose init or manifest failed stays in retries_
 * with growing pauses. Finish closes the queue and allows drain_limit_ for Loop to end, then sets
 * hard_stop_ so that what remains is abandoned. With a keeper, segments about to be lost are
 * offered to it first, and a second thread handles queue overflow.
 */
#include "recording/upload_task.h"

#include <algorithm>
#include <utility>

#include "core/log_buffer.h"

namespace qb {
namespace {

constexpr std::chrono::seconds kMaxRetryPause{30};

const char* LossText(SegmentLoss why) {
  switch (why) {
    case SegmentLoss::kQueueFull:
      return "upload queue full";
    case SegmentLoss::kNoURL:
      return "no presigned url";
    case SegmentLoss::kUploadFailed:
      return "upload failed";
    case SegmentLoss::kStopDeadline:
      return "not uploaded by the stop";
  }
  return "lost";
}

std::string QueueFullLine(int64_t limit, const CutSegment& seg) {
  return "recording: upload queue full (" + std::to_string(limit) + " bytes) — dropping seg " +
         std::to_string(seg.number) + " (ts=" + std::to_string(seg.ts_ms) + ", " +
         std::to_string(seg.bytes.size()) + " bytes)";
}

}  // namespace

UploadTask::UploadTask(const RecordingEnv& env, SegmentKeeper* keeper,
                       std::chrono::milliseconds drain_limit)
    : env_(env),
      keeper_(keeper),
      drain_limit_(drain_limit),
      uploader_(env, env.status),
      queue_(env.upload_queue_bytes, keeper != nullptr),
      thread_([this] { Loop(); }) {
  if (keeper_ != nullptr) spool_writer_ = std::thread([this] { SpoolWriterLoop(); });
}

UploadTask::~UploadTask() { Finish(); }

void UploadTask::Hand(UploadJob job) {
  // The ledger learns of the segment before the push, so it is counted even if it is dropped at
  // once.
  if (job.kind == UploadJob::Kind::kSegment) job.run->SegmentCut();
  // Pushed out of the full queue (without a keeper) or of the keeper's full
  // hand-off: dropped here, on the capture thread, which never touches the disk.
  for (UploadJob& lost : queue_.Push(std::move(job))) {
    // Only segments are reported here; an init or run end refused after Close is not.
    if (lost.kind != UploadJob::Kind::kSegment) continue;
    Drop(*lost.run, lost.segment, SegmentLoss::kQueueFull,
         QueueFullLine(env_.upload_queue_bytes, lost.segment));
  }
  NoteQueue();
}

void UploadTask::Finish() {
  // A second call, such as the destructor's after an explicit one, returns at once.
  if (finished_) return;
  finished_ = true;
  queue_.Close();
  // Loop stops ended_ once it ends. If the drain time passes first, hard_stop_ cuts the uploads
  // short and Loop abandons what remains.
  if (!ended_.WaitFor(drain_limit_)) hard_stop_.Stop();
  thread_.join();
  // The writer's TakeSpilled returns nothing once the queue is closed and the hand-off is empty.
  if (spool_writer_.joinable()) spool_writer_.join();
}

void UploadTask::FlushToKeeper(std::optional<UploadJob> last_cut) {
  // Set first so Loop abandons whatever it takes next instead of uploading it.
  hard_stop_.Stop();
  std::vector<UploadJob> order;
  if (last_cut) {
    last_cut->run->SegmentCut();
    order.push_back(std::move(*last_cut));
  }
  std::vector<UploadJob> waiting = queue_.TakeAll();
  // Newest first: the last cut segment, then the waiting jobs from the back.
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) order.push_back(std::move(*it));
  NoteQueue();
  for (UploadJob& job : order) {
    switch (job.kind) {
      case UploadJob::Kind::kSegment:
        // Goes through Lose with kStopDeadline, so a keeper may still store the segment.
        Lose(*job.run, job.segment, SegmentLoss::kStopDeadline,
             "recording: shutting down — seg " + std::to_string(job.segment.number) +
                 " could not be spooled, dropping");
        break;
      case UploadJob::Kind::kInit:
        job.run->HoldInit(std::move(job.init));
        break;
      case UploadJob::Kind::kRunEnd:
        job.run->Ended(job.ended_ms);
        break;
    }
  }
}

void UploadTask::SpoolWriterLoop() {
  while (std::optional<UploadJob> job = queue_.TakeSpilled()) {
    Lose(*job->run, job->segment, SegmentLoss::kQueueFull,
         QueueFullLine(env_.upload_queue_bytes, job->segment));
    // Frees the segment's bytes before SpillDone, so a WaitSpilled caller finds them gone.
    job.reset();
    queue_.SpillDone();
  }
}

void UploadTask::Loop() {
  for (;;) {
    std::optional<std::chrono::milliseconds> wait;
    if (!retries_.empty()) {
      int64_t due = retries_.front().due_ms;
      for (const Retry& r : retries_) due = std::min(due, r.due_ms);
      // Waits only until the earliest retry is due, or 0 ms if that time has passed. With no
      // retries it waits for a job.
      wait = std::chrono::milliseconds(std::max<int64_t>(0, due - env_.steady_ms()));
    }
    bool timed_out = false;
    std::optional<UploadJob> job = queue_.Take(wait, &timed_out);
    if (!job && !timed_out) break;  // closed and worked through
    // Due retries first: an init segment stored now goes ahead of the segments.
    if (!hard_stop_.stopped()) RunDueRetries();
    if (job) {
      // runs_ keeps every run seen, so Close can release it and hand its pending init to the
      // keeper.
      runs_.insert(job->run);
      // After the hard stop nothing more is uploaded, except one manifest attempt for a run end.
      if (hard_stop_.stopped()) {
        Abandon(*job);
      } else {
        Work(*job);
      }
    }
    // Let go of the bytes before saying so: a test waiting for idleness may
    // look at the memory right after.
    job.reset();
    NoteQueue();
    queue_.Done();
  }
  Close();
  ended_.Stop();
}

void UploadTask::Work(UploadJob& job) {
  RunLedger& run = *job.run;
  switch (job.kind) {
    case UploadJob::Kind::kInit:
      run.HoldInit(std::move(job.init));
      // A failed init keeps the run in retries_, while its segments are still stored as they come.
      if (!Complete(run)) NeedRetry(job.run);
      return;
    case UploadJob::Kind::kSegment:
      StoreSegment(run, job.segment);
      return;
    case UploadJob::Kind::kRunEnd:
      run.Ended(job.ended_ms);
      // A run whose init segment waits for its pause keeps that pause.
      for (const Retry& r : retries_) {
        if (r.run == job.run) return;
      }
      // Complete stores a still-pending init and then the manifest. Only on success is the run
      // released now.
      if (Complete(run)) {
        Release(job.run);
      } else {
        NeedRetry(job.run);
      }
      return;
  }
}

void UploadTask::Release(const std::shared_ptr<RunLedger>& run) {
  // A run that rolled over is let go at once: the task may live for months.
  run->Release();
  runs_.erase(run);
}

void UploadTask::Abandon(UploadJob& job) {
  switch (job.kind) {
    case UploadJob::Kind::kInit:
      job.run->HoldInit(std::move(job.init));
      return;
    case UploadJob::Kind::kSegment: {
      // Whole seconds for the log line: a drain limit of 2500 ms reads as 2 s.
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(drain_limit_);
      Lose(*job.run, job.segment, SegmentLoss::kStopDeadline,
           "recording: stop — seg " + std::to_string(job.segment.number) + " not uploaded within " +
               std::to_string(limit.count()) + " s, dropping");
      return;
    }
    case UploadJob::Kind::kRunEnd:
      job.run->Ended(job.ended_ms);
      // Still written: it lists what did get stored (one attempt, the retry
      // pauses end at once now). Not when the process is ending on a signal:
      // no time is left, and the next start finishes it.
      if (!ShuttingDown())
        (void)uploader_.WriteManifestIfDue(*job.run, job.run->info().presign_url, hard_stop_);
      return;
  }
}

// Returns false when storing a pending init fails, and notes that as the last error. Otherwise it
// returns true for a run still recording, or WriteManifestIfDue's result for an ended one.
bool UploadTask::Complete(RunLedger& run) {
  const std::string& url = run.info().presign_url;
  if (auto init = run.PendingInit()) {
    if (auto st = uploader_.StoreInit(run, url, *init, hard_stop_); !st) {
      NoteError(st.error().message());
      return false;
    }
  }
  // A run still being recorded needs only its init here; the manifest waits for Ended.
  if (!run.ended()) return true;
  return uploader_.WriteManifestIfDue(run, url, hard_stop_);
}

void UploadTask::NeedRetry(const std::shared_ptr<RunLedger>& run) {
  for (const Retry& r : retries_) {
    // One retry entry per run; a later need leaves the current pause as it is.
    if (r.run == run) return;
  }
  // The first try comes after 1 s. The 2 s pause is used only once that try fails.
  retries_.push_back({run, env_.steady_ms() + 1000, std::chrono::seconds(2)});
}

void UploadTask::RunDueRetries() {
  for (size_t i = 0; i < retries_.size();) {
    Retry& r = retries_[i];
    if (env_.steady_ms() < r.due_ms) {
      ++i;
      continue;
    }
    if (Complete(*r.run)) {
      const std::shared_ptr<RunLedger> run = r.run;
      retries_.erase(retries_.begin() + static_cast<std::ptrdiff_t>(i));
      // A run not yet ended stays in runs_ for its coming segments and run end.
      if (run->ended()) Release(run);
      continue;
    }
    // After a failure the next try is due in the current pause, which then doubles up to
    // kMaxRetryPause. Starting at 2 s, the waits run 2, 4, 8, 16, 30, 30 s.
    r.due_ms = env_.steady_ms() + int64_t{r.pause.count()} * 1000;
    r.pause = std::min(r.pause * 2, kMaxRetryPause);
    ++i;
  }
}

void UploadTask::Close() {
  // The rest of the drain time for what is still missing, on the same
  // clock and waits as the uploads' retries.
  const int64_t deadline = env_.steady_ms() + drain_limit_.count();
  while (!retries_.empty() && !hard_stop_.stopped()) {
    int64_t due = retries_.front().due_ms;
    for (const Retry& r : retries_) due = std::min(due, r.due_ms);
    const int64_t now = env_.steady_ms();
    if (now >= deadline) break;
    if (due > now) {
      // Rounded up to whole seconds and cut at the deadline: a retry due in 1500 ms gives a wait
      // of 2 s.
      const auto pause = std::chrono::seconds((std::min(due, deadline) - now + 999) / 1000);
      // A true result from retry_wait ends the retries here.
      if (env_.retry_wait(pause, hard_stop_)) break;
      continue;
    }
    RunDueRetries();
  }
  for (const std::shared_ptr<RunLedger>& run : runs_) {
    // The run's segments need its init segment to be played: the drain
    // stores it later.
    if (keeper_ != nullptr && run->PendingInit()) {
      (void)keeper_->KeepInit(*run);
    }
    run->Release();
  }
  runs_.clear();
  retries_.clear();
}

void UploadTask::StoreSegment(RunLedger& run, CutSegment& seg) {
  const std::string n = std::to_string(seg.number);
  const Uploader::Stored stored = uploader_.StoreSegment(
      run, run.info().presign_url,
      SegmentUpload{"seg " + n, seg.ts_ms, seg.end_ms, seg.bytes, /*from_spool=*/false},
      hard_stop_);
  switch (stored.outcome) {
    case Uploader::Outcome::kStored:
      return;
    case Uploader::Outcome::kNoURL:
      Lose(run, seg, SegmentLoss::kNoURL,
           "recording: no presigned url for seg " + n + " — dropping");
      return;
    case Uploader::Outcome::kFailed:
      Lose(run, seg, SegmentLoss::kUploadFailed,
           "recording: seg " + n + " upload failed (dropped): " + stored.error->message());
      return;
  }
}

void UploadTask::Lose(RunLedger& run, CutSegment& segment, SegmentLoss why,
                      const std::string& line) {
  // A segment the keeper takes is only logged as spooled; it is not counted as lost.
  if (keeper_ != nullptr && keeper_->Keep(run, segment)) {
    Log("recording: seg " + std::to_string(segment.number) + " spooled (" + LossText(why) + ")");
    return;
  }
  Drop(run, segment, why, line);
}

// The segment is counted lost on the ledger, logged, made the last error and counted on the
// status. It is also passed to the test hook when one is set.
void UploadTask::Drop(RunLedger& run, const CutSegment& segment, SegmentLoss why,
                      const std::string& line) {
  run.SegmentLost(/*from_spool=*/false);
  Log(line);
  NoteError(line);
  if (env_.status != nullptr) env_.status->SegmentDropped();
  if (env_.dropped_for_testing) env_.dropped_for_testing(segment, why);
}

bool UploadTask::ShuttingDown() const { return env_.shutting_down && env_.shutting_down(); }

void UploadTask::NoteError(const std::string& text) {
  if (env_.status != nullptr) env_.status->SetLastError(text);
}

void UploadTask::NoteQueue() {
  // Reports the waiting segment bytes and the oldest waiting cut time, or none.
  if (env_.status != nullptr) env_.status->SetQueue(queue_.segment_bytes(), queue_.oldest_cut_ms());
}

}  // namespace qb
