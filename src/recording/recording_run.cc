#include "recording/recording_run.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "capture/capture_loop.h"
#include "core/log_buffer.h"
#include "media/h264.h"

namespace qb {
namespace {

constexpr int kDefaultSegmentSeconds = 30;
// Duration given to the last access unit of the run's final segment: one
// frame at 30 frames per second, in microseconds.
constexpr int64_t kLastFrameUs = 33'333;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The parameter sets a segmenter holds, as one Annex-B access unit, so that
// the next run's segmenter starts from them. An access unit delimiter closes
// them: a unit counts once the next start code is found.
std::vector<uint8_t> ParamsUnit(const media::Segmenter& s) {
  std::vector<uint8_t> out;
  for (const auto* sets : {&s.sps(), &s.pps()}) {
    for (const auto& set : *sets) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  out.insert(out.end(), {0, 0, 0, 1, 0x09, 0xf0});
  return out;
}

}  // namespace

RecordingRun::RecordingRun(int segment_seconds, std::string presign_url, const RecordingEnv& env)
    : env_(env),
      segment_seconds_(segment_seconds >= 2 ? segment_seconds : kDefaultSegmentSeconds),
      presign_url_(std::move(presign_url)),
      device_id_(Lower(env.config()->device_mac)),
      keeper_(env.keeper ? env.keeper() : nullptr),
      // Long segments on an uplink just above their bit rate: the one being
      // uploaded at the stop and the last cut take up to two periods.
      uploads_(env, keeper_,
               std::max<std::chrono::milliseconds>(env.drain_limit,
                                                   std::chrono::seconds(2 * segment_seconds_))),
      last_run_(env.remembered_run ? env.remembered_run() : RememberedRun{}) {
  // Said anew for this run's segment length, once its bit rate is known.
  if (env_.status != nullptr) env_.status->SetMemoryWarning("");
  StartRun();
}

RecordingRun::~RecordingRun() { Finish(); }

void RecordingRun::StartRun() {
  const int64_t now = env_.now_ms();
  const int64_t start = NameRunStart(now, last_run_);
  if (start != now) {
    Log("recording: the wall clock (" + FormatLogStamp(now * 1000) +
        ") is not after the last run (" +
        FormatLogStamp(std::max(last_run_.start_ms, last_run_.end_ms) * 1000) +
        ") — this run is named from " + std::to_string(start) + " so that no name is used twice");
  }
  last_run_ = {start, start};
  if (env_.remember_run) env_.remember_run(last_run_);
  RunInfo info{presign_url_, start, device_id_, segment_seconds_};
  if (env_.status != nullptr) env_.status->RunStarted(start);
  run_ = env_.open_ledger ? env_.open_ledger(info, keeper_ != nullptr)
                          : std::make_shared<RunLedger>(std::move(info), std::string());
}

int64_t RecordingRun::RunTimeMs(int64_t ts_us) const {
  // Division towards zero, as the presign service and manifest readers expect.
  return run_->info().run_start_ms + (ts_us - first_frame_us_.value_or(ts_us)) / 1000;
}

// The old run ends as at a stop: last cut, then its end, which the upload
// task writes into the final manifest after the run's last upload.
void RecordingRun::EndRun(std::optional<int64_t> next_ts_us, bool to_keeper) {
  int64_t ended_ms = run_->info().run_start_ms;
  std::optional<UploadJob> last;
  if (!pending_.empty()) {
    const int64_t next = next_ts_us.value_or(pending_.back().ts_us + kLastFrameUs);
    ended_ms = RunTimeMs(next);
    last = Cut(next);
  } else if (segment_start_us_) {
    ended_ms = RunTimeMs(*segment_start_us_);
  }
  if (to_keeper) {
    uploads_.FlushToKeeper(std::move(last));
  } else if (last) {
    uploads_.Hand(std::move(*last));
  }
  last_run_.end_ms = std::max(last_run_.end_ms, ended_ms);
  if (env_.remember_run) env_.remember_run(last_run_);
  UploadJob end;
  end.kind = UploadJob::Kind::kRunEnd;
  end.run = run_;
  end.ended_ms = ended_ms;
  uploads_.Hand(std::move(end));
  if (env_.status != nullptr) env_.status->RunEnded();
}

void RecordingRun::OnFrame(std::vector<uint8_t> bytes, int64_t ts_us) {
  // The frame's units are found once, here; everything after reads them.
  media::NalIndex units(bytes);
  segmenter_.ObserveParams(bytes, units);
  if (!units.HasVCL()) return;
  const bool key = units.IsKeyframe();

  if (key && first_frame_us_ && ts_us - *first_frame_us_ >= kRunRolloverUs) {
    Log("recording: run reached 24 h of camera time — ending it and starting a new run");
    EndRun(ts_us, /*to_keeper=*/false);
    media::Segmenter next;
    next.ObserveParams(ParamsUnit(segmenter_));
    segmenter_ = std::move(next);
    init_handed_ = false;
    first_frame_us_.reset();
    segment_start_us_.reset();
    segment_number_ = 0;
    StartRun();
  }

  if (!init_handed_ && segmenter_.HasParams()) {
    // Built here, where the parameter sets are; a failure is tried again at
    // the next picture frame.
    if (auto init = segmenter_.InitSegment()) {
      UploadJob job;
      job.kind = UploadJob::Kind::kInit;
      job.run = run_;
      job.init = std::move(*init);
      uploads_.Hand(std::move(job));
      init_handed_ = true;
    }
  }
  if (!segment_start_us_) segment_start_us_ = ts_us;
  if (!first_frame_us_) first_frame_us_ = ts_us;
  if (!pending_.empty()) {
    const int64_t period_us = int64_t{segment_seconds_} * 1'000'000;
    const int64_t held_us = ts_us - *segment_start_us_;
    if (key && held_us >= period_us) {
      if (auto job = Cut(ts_us)) uploads_.Hand(std::move(*job));
      segment_start_us_ = ts_us;
    } else if (!key && held_us >= 2 * period_us) {
      // Pending frames are bounded: without key frames the segment would
      // grow until memory runs out.
      Log("recording: no key frame for " + std::to_string(2 * segment_seconds_) +
          " s — cutting seg " + std::to_string(segment_number_) + " before a delta frame");
      if (auto job = Cut(ts_us)) uploads_.Hand(std::move(*job));
      segment_start_us_ = ts_us;
    }
  }
  pending_.push_back(media::AU{std::move(bytes), ts_us, key, std::move(units)});
}

void RecordingRun::Finish() {
  if (finished_) return;
  finished_ = true;
  // Ending on a signal leaves no time for uploads: the last cut and then
  // what waits, newest first, go straight into the spool, and the next start
  // drains them.
  const bool to_keeper = keeper_ != nullptr && env_.shutting_down && env_.shutting_down();
  EndRun(std::nullopt, to_keeper);
  uploads_.Finish();
}

std::vector<uint8_t> RecordingRun::TakeSpareBuffer() {
  if (spare_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spare_.back());
  spare_.pop_back();
  spare_bytes_ -= buffer.capacity();
  return buffer;
}

// Lets go of the pending access units once muxed, so that while the segment
// waits its video exists once, as the muxed bytes (and in the spare buffers,
// which are few). The list keeps its capacity for the next segment.
std::optional<UploadJob> RecordingRun::Cut(int64_t next_ts_us) {
  if (pending_.empty()) return std::nullopt;
  const int n = segment_number_++;
  const int64_t first_us = pending_.front().ts_us;
  auto segment = segmenter_.Segment(pending_, next_ts_us);
  for (media::AU& au : pending_) {
    if (spare_bytes_ + au.data.capacity() > kSpareFrameBytes) break;
    spare_bytes_ += au.data.capacity();
    au.data.clear();
    spare_.push_back(std::move(au.data));
  }
  pending_.clear();
  if (!segment) {
    Log("recording: mux segment " + std::to_string(n) + ": " + segment.error().message());
    return std::nullopt;
  }
  UploadJob job;
  job.kind = UploadJob::Kind::kSegment;
  job.run = run_;
  job.segment.number = n;
  job.segment.ts_ms = RunTimeMs(first_us);
  job.segment.end_ms = RunTimeMs(next_ts_us);
  job.segment.cut_ms = env_.steady_ms ? env_.steady_ms() : 0;
  job.segment.bytes = std::move(*segment);
  FollowBitRate(job.segment, next_ts_us - first_us);
  return job;
}

void RecordingRun::FollowBitRate(const CutSegment& segment, int64_t duration_us) {
  // A short segment (the last one at a stop, a rollover) says little of the rate.
  if (duration_us < int64_t{segment_seconds_} * 500'000) return;
  // What one segment of the configured length takes at this bit rate.
  const double bytes_per_us =
      static_cast<double>(segment.bytes.size()) / static_cast<double>(duration_us);
  const auto one = static_cast<int64_t>(bytes_per_us * static_cast<double>(segment_seconds_) * 1e6);
  const int64_t room = std::max(env_.memory_room_bytes, env_.upload_queue_bytes);
  uploads_.SetBudget(std::clamp(2 * one, env_.upload_queue_bytes, room));
  // One segment being recorded and one being uploaded is the least a run
  // needs to lose nothing on a healthy uplink.
  if (2 * one <= env_.memory_room_bytes || memory_warned_) return;
  memory_warned_ = true;
  char text[256];
  std::snprintf(text, sizeof text,
                "%d s segments at %.1f Mbit/s are %.1f MiB each: recording one while uploading "
                "another needs %.1f MiB, more than the %.0f MiB the recording may use — choose "
                "shorter segments",
                segment_seconds_, bytes_per_us * 8.0, static_cast<double>(one) / 1048576.0,
                2.0 * static_cast<double>(one) / 1048576.0,
                static_cast<double>(env_.memory_room_bytes) / 1048576.0);
  Log(std::string("recording: ") + text);
  if (env_.status != nullptr) env_.status->SetMemoryWarning(text);
}

namespace {

// Waits, without the camera, until the wall clock can name a run; says so
// once. False when stopped meanwhile.
bool WaitForTrustedClock(const StopSignal& stop, const RecordingEnv& env) {
  const RememberedRun last = env.remembered_run ? env.remembered_run() : RememberedRun{};
  bool said = false;
  for (;;) {
    const int64_t now = env.now_ms();
    const std::optional<std::string> doubt = WallClockDoubt(now, env.build_time_ms, last);
    if (!doubt) {
      if (said) {
        Log("recording: the wall clock reads " + FormatLogStamp(now * 1000) + " — starting");
        if (env.status != nullptr) env.status->SetWaitingForClock(false);
      }
      return true;
    }
    if (!said) {
      said = true;
      Log("recording: waiting for the wall clock — it reads " + FormatLogStamp(now * 1000) + ", " +
          *doubt + " — no run starts until it is set");
      if (env.status != nullptr) env.status->SetWaitingForClock(true);
    }
    if (!env.clock_wait || env.clock_wait(stop)) {
      if (env.status != nullptr) env.status->SetWaitingForClock(false);
      return false;
    }
  }
}

}  // namespace

void RecordRun(const StopSignal& stop, int segment_seconds, const std::string& presign_url,
               const RecordingEnv& env) {
  if (!WaitForTrustedClock(stop, env)) return;
  std::unique_ptr<FrameFeed> feed = env.open_camera();
  if (!feed) return;
  RecordingRun run(segment_seconds, presign_url, env);
  RunCaptureLoop(
      *feed, stop,
      [&run, &env](Frame&& frame) {
        run.OnFrame(std::move(frame.data), frame.ts_us);
        if (env.wait_for_uploads_after_each_frame) run.WaitForUploads();
      },
      [&run] { return run.TakeSpareBuffer(); });
  run.Finish();
  feed->Close();
  Log("recording: run stopped");
}

}  // namespace qb
