#include "recording/upload_task.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "core/log_buffer.h"
#include "recording/manifest.h"

namespace qb {
namespace {

constexpr const char kVideoMP4[] = "video/mp4";
constexpr int kUploadAttempts = 3;
constexpr std::chrono::seconds kMaxInitPause{30};
// With the spool on, the share of the upload queue's budget kept for segments
// on their way to the spool: 8 MiB of the default 32, several segments of a
// camera's usual rate, while the writer needs room for about one per period.
constexpr int64_t kSpoolHandOffShare = 4;

// A pre-signed URL that has outlived its lifetime is refused with 403 and a
// body that says so ("Request has expired" in object storage's XML answer).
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

bool SaysExpired(const Error& e) {
  std::string text = e.message();
  if (text.rfind("s3 put 403: ", 0) != 0) return false;
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("request has expired") != std::string::npos;
}

}  // namespace

UploadTask::UploadTask(const RecordingEnv& env, bool spool_on)
    : env_(env),
      queue_(env.upload_queue_bytes,
             spool_on ? std::optional(env.upload_queue_bytes / kSpoolHandOffShare) : std::nullopt),
      thread_([this] { Loop(); }) {
  if (spool_on) spool_writer_ = std::thread([this] { SpoolWriterLoop(); });
}

UploadTask::~UploadTask() { Finish(); }

void UploadTask::Hand(UploadJob job) {
  for (UploadJob& lost : queue_.Push(std::move(job))) {
    if (lost.kind != UploadJob::Kind::kSegment) continue;
    Drop(*lost.run, lost.segment, SegmentLoss::kQueueFull,
         QueueFullLine(env_.upload_queue_bytes, lost.segment));
  }
  NoteQueue();
}

void UploadTask::Finish() {
  if (finished_) return;
  finished_ = true;
  queue_.Close();
  if (!ended_.WaitFor(env_.drain_limit)) hard_stop_.Stop();
  thread_.join();
  if (spool_writer_.joinable()) spool_writer_.join();
}

void UploadTask::SpoolWriterLoop() {
  while (std::optional<UploadJob> job = queue_.TakeSpilled()) {
    Lose(*job->run, job->segment, SegmentLoss::kQueueFull,
         QueueFullLine(env_.upload_queue_bytes, job->segment), /*upload_thread=*/false);
    job.reset();
    queue_.SpillDone();
  }
}

void UploadTask::Loop() {
  while (std::optional<UploadJob> job = queue_.Take()) {
    if (hard_stop_.stopped()) {
      Abandon(*job);
    } else {
      Work(*job);
    }
    // Let go of the bytes before saying so: a test waiting for idleness may
    // look at the memory right after.
    job.reset();
    NoteQueue();
    queue_.Done();
  }
  ended_.Stop();
}

void UploadTask::Work(UploadJob& job) {
  RunUploads& run = *job.run;
  switch (job.kind) {
    case UploadJob::Kind::kInit:
      run.init = std::move(job.init);
      run.next_init_ms = 0;
      TryInit(run);
      return;
    case UploadJob::Kind::kSegment:
      if (run.init && env_.steady_ms() >= run.next_init_ms) TryInit(run);
      UploadSegment(run, job.segment);
      return;
    case UploadJob::Kind::kRunEnd:
      // One last try, whatever the pause: the final manifest names the init.
      if (run.init) TryInit(run);
      WriteRunManifest(run, job.ended_ms);
      EndInSpool(run, job.ended_ms);
      return;
  }
}

void UploadTask::Abandon(UploadJob& job) {
  switch (job.kind) {
    case UploadJob::Kind::kInit:
      return;
    case UploadJob::Kind::kSegment: {
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(env_.drain_limit);
      Lose(*job.run, job.segment, SegmentLoss::kStopDeadline,
           "recording: stop — seg " + std::to_string(job.segment.number) + " not uploaded within " +
               std::to_string(limit.count()) + " s, dropping");
      return;
    }
    case UploadJob::Kind::kRunEnd:
      // Still written: it lists what did get stored (one attempt, the
      // retry pauses end at once now). Not when the process is ending on a
      // signal: no time is left, and the next start finishes it.
      if (!ShuttingDown()) WriteRunManifest(*job.run, job.ended_ms);
      EndInSpool(*job.run, job.ended_ms);
      return;
  }
}

// A failure sets the next try a growing pause (1 s doubling to 30 s) later;
// the next try comes with the run's next job after that, so a run whose
// init cannot be stored still stores its segments meanwhile.
void UploadTask::TryInit(RunUploads& run) {
  auto fail = [&run, this](const std::string& line) {
    Log(line);
    NoteError(line);
    run.next_init_ms = env_.steady_ms() + int64_t{run.init_pause.count()} * 1000;
    run.init_pause = std::min(run.init_pause * 2, kMaxInitPause);
  };
  const RunInfo& info = run.info;
  auto resp = env_.presign(info.presign_url, info.run_start_ms, info.run_start_ms, std::nullopt);
  if (!resp || !resp->init) {
    fail("recording: init presign failed");
    return;
  }
  if (resp->manifest) run.manifest_url = resp->manifest->url;
  Log("recording: fresh URLs — init + manifest (bucket=" + resp->bucket + ")");
  if (auto st = env_.put(resp->init->url, *run.init, kVideoMP4, hard_stop_); !st) {
    fail("recording: init upload: " + st.error().message());
    return;
  }
  run.init_key = resp->init->key;
  run.init.reset();
  if (run.spool != nullptr) run.spool->InitUploaded(run.info.run_start_ms, run.init_key);
}

void UploadTask::UploadSegment(RunUploads& run, CutSegment& seg) {
  const std::string n = std::to_string(seg.number);
  auto url = LookUpSegmentURL(run, seg.ts_ms, false);
  if (!url) {
    Lose(run, seg, SegmentLoss::kNoURL, "recording: no presigned url for seg " + n + " — dropping");
    return;
  }
  std::optional<Error> last_error;
  bool refreshed = false;
  for (int attempt = 1; attempt <= kUploadAttempts;) {
    auto st = env_.put(*url, seg.bytes, kVideoMP4, hard_stop_);
    if (st) {
      last_error.reset();
      break;
    }
    last_error = st.error();
    // The URL waited in the queue past its lifetime: a fresh one, once, and
    // that attempt does not count.
    if (!refreshed && SaysExpired(st.error())) {
      refreshed = true;
      Log("recording: seg " + n + " URL expired — asking for a fresh one");
      if (auto fresh = LookUpSegmentURL(run, seg.ts_ms, true)) {
        url = std::move(fresh);
        continue;
      }
    }
    // Also after the last attempt, as before the upload task existed.
    const bool hard_stopped = env_.retry_wait(std::chrono::seconds(attempt), hard_stop_);
    ++attempt;
    if (hard_stopped) break;
  }
  if (last_error) {
    Lose(run, seg, SegmentLoss::kUploadFailed,
         "recording: seg " + n + " upload failed (dropped): " + last_error->message());
    return;
  }
  run.uploaded.push_back(seg.ts_ms);
  if (run.spool != nullptr) run.spool->SegmentUploaded(run.info.run_start_ms, seg.ts_ms);
  if (env_.status != nullptr) env_.status->SegmentUploaded(env_.now_ms());
  if (run.uploaded.size() == 1 || seg.number - run.last_manifest_segment > 3) {
    WriteRunManifest(run, std::nullopt);
    run.last_manifest_segment = seg.number;
  }
}

std::optional<std::string> UploadTask::LookUpSegmentURL(RunUploads& run, int64_t segment_ts,
                                                        bool fresh) {
  auto hit = fresh ? run.url_cache.end() : run.url_cache.find(segment_ts);
  if (hit == run.url_cache.end()) {
    const int64_t wanted[] = {segment_ts};
    auto resp = env_.presign(run.info.presign_url, run.info.run_start_ms, 0,
                             std::span<const int64_t>(wanted));
    if (!resp) {
      const std::string line = "recording: presign batch: " + resp.error().message();
      Log(line);
      NoteError(line);
      return std::nullopt;
    }
    if (resp->manifest) run.manifest_url = resp->manifest->url;
    for (auto& seg : resp->segments) run.url_cache[seg.ts] = std::move(seg.url);
    Log("recording: fresh URLs — " + std::to_string(resp->segments.size()) +
        " segment presigns + manifest (bucket=" + resp->bucket + ")");
    hit = run.url_cache.find(segment_ts);
    if (hit == run.url_cache.end()) return std::nullopt;
  }
  std::string url = std::move(hit->second);
  run.url_cache.erase(run.url_cache.begin(), std::next(hit));
  return url;
}

void UploadTask::WriteRunManifest(RunUploads& run, std::optional<int64_t> ended_ms) {
  // With the spool on, the book lists the drained segments too, and holding
  // its manifest lock keeps the drain's manifest PUTs from crossing ours.
  std::unique_lock<std::mutex> spool_lock;
  std::vector<int64_t> all;
  if (run.spool != nullptr) {
    spool_lock = run.spool->LockManifest();
    all = run.spool->Uploaded(run.info.run_start_ms);
  }
  RecordingManifest m;
  m.mac = run.info.device_id;
  m.run_start_ms = run.info.run_start_ms;
  m.init = run.init_key;
  m.segment_seconds = run.info.segment_seconds;
  m.segments = run.spool != nullptr ? all : run.uploaded;
  m.ended_ms = ended_ms;
  // Retried like a segment: three attempts, 1 s and 2 s apart.
  WriteManifest(run.manifest_url, m, env_.now_ms, env_.put_manifest, [this](int attempt) {
    return attempt < kUploadAttempts && !env_.retry_wait(std::chrono::seconds(attempt), hard_stop_);
  });
}

void UploadTask::Lose(RunUploads& run, CutSegment& segment, SegmentLoss why,
                      const std::string& line, bool upload_thread) {
  if (run.spool != nullptr) {
    std::optional<std::span<const uint8_t>> init;
    if (upload_thread && run.init) init = *run.init;
    if (run.spool->SpoolSegment(run.info.run_start_ms, segment.ts_ms, segment.bytes, init)) {
      if (init) run.spool_init_done = true;
      Log("recording: seg " + std::to_string(segment.number) + " spooled (" + LossText(why) + ")");
      return;
    }
  }
  Drop(run, segment, why, line);
}

void UploadTask::Drop(RunUploads& run, CutSegment& segment, SegmentLoss why,
                      const std::string& line) {
  if (env_.take_lost_segment && env_.take_lost_segment(run.info, segment, why)) return;
  Log(line);
  NoteError(line);
  if (env_.status != nullptr) env_.status->SegmentDropped();
}

void UploadTask::EndInSpool(RunUploads& run, int64_t ended_ms) {
  if (run.spool == nullptr) return;
  // The run's segments pushed out of the full queue are all in the writer's
  // hand-off by now (they left the queue before this job did); once written,
  // the spool knows the run holds segments and keeps its state.
  queue_.WaitSpilled();
  const int64_t start = run.info.run_start_ms;
  // Segments pushed out of the full queue were spooled without it (the
  // writer may not read the init segment).
  if (run.init && !run.spool_init_done && run.spool->HoldsRun(start)) {
    (void)run.spool->SpoolInit(start, *run.init);
  }
  run.spool->EndRun(start, ended_ms);
}

bool UploadTask::ShuttingDown() const { return env_.shutting_down && env_.shutting_down(); }

void UploadTask::NoteError(const std::string& text) {
  if (env_.status != nullptr) env_.status->SetLastError(text);
}

void UploadTask::NoteQueue() {
  if (env_.status != nullptr) env_.status->SetQueueBytes(queue_.segment_bytes());
}

}  // namespace qb
