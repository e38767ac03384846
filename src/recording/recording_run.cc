#include "recording/recording_run.h"

#include <algorithm>
#include <cctype>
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
      spool_(env.spool ? env.spool() : nullptr),
      uploads_(env, spool_ != nullptr) {
  StartRun();
}

RecordingRun::~RecordingRun() { Finish(); }

void RecordingRun::StartRun() {
  RunInfo info{presign_url_, env_.now_ms(), device_id_, segment_seconds_};
  if (env_.status != nullptr) env_.status->RunStarted(info.run_start_ms);
  if (spool_ != nullptr) spool_->StartRun(info.run_start_ms, info.device_id, info.segment_seconds);
  run_ = std::make_shared<RunUploads>(std::move(info));
  run_->spool = spool_;
}

// The old run ends as at a stop: last cut, then its end time, which the
// upload task writes into the final manifest after the run's last upload.
void RecordingRun::EndRun(std::optional<int64_t> next_ts_us) {
  if (!pending_.empty()) {
    const int64_t next = next_ts_us.value_or(pending_.back().ts_us + kLastFrameUs);
    Cut(std::exchange(pending_, {}), next);
  }
  UploadJob end;
  end.kind = UploadJob::Kind::kRunEnd;
  end.run = run_;
  end.ended_ms = env_.now_ms();
  uploads_.Hand(std::move(end));
  if (env_.status != nullptr) env_.status->RunEnded();
}

void RecordingRun::OnFrame(std::vector<uint8_t> bytes, int64_t ts_us) {
  segmenter_.ObserveParams(bytes);
  if (!media::HasVCL(bytes)) return;
  const bool key = media::IsKeyframe(bytes);

  if (key && first_frame_us_ && ts_us - *first_frame_us_ >= kRunRolloverUs) {
    Log("recording: run reached 24 h of camera time — ending it and starting a new run");
    EndRun(ts_us);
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
      Cut(std::exchange(pending_, {}), ts_us);
      segment_start_us_ = ts_us;
    } else if (!key && held_us >= 2 * period_us) {
      // Pending frames are bounded: without key frames the segment would
      // grow until memory runs out.
      Log("recording: no key frame for " + std::to_string(2 * segment_seconds_) +
          " s — cutting seg " + std::to_string(segment_number_) + " before a delta frame");
      Cut(std::exchange(pending_, {}), ts_us);
      segment_start_us_ = ts_us;
    }
  }
  pending_.push_back(media::AU{std::move(bytes), ts_us, key});
}

void RecordingRun::Finish() {
  if (finished_) return;
  finished_ = true;
  // Ending on a signal leaves no time for uploads: the last cut and what
  // waits go straight into the spool, and the next start drains them.
  if (spool_ != nullptr && env_.shutting_down && env_.shutting_down()) uploads_.Abort();
  EndRun(std::nullopt);
  uploads_.Finish();
}

// Takes the access units by value and lets go of them once muxed, so that
// while the segment waits its video exists once, as the muxed bytes.
void RecordingRun::Cut(std::vector<media::AU> aus, int64_t next_ts_us) {
  if (aus.empty()) return;
  const int n = segment_number_++;
  const int64_t first_us = aus.front().ts_us;
  auto segment = segmenter_.Segment(aus, next_ts_us);
  aus = {};
  if (!segment) {
    Log("recording: mux segment " + std::to_string(n) + ": " + segment.error().message());
    return;
  }
  UploadJob job;
  job.kind = UploadJob::Kind::kSegment;
  job.run = run_;
  job.segment.number = n;
  // Division towards zero, as the presign service and manifest readers expect.
  job.segment.ts_ms = run_->info.run_start_ms + (first_us - *first_frame_us_) / 1000;
  job.segment.bytes = std::move(*segment);
  uploads_.Hand(std::move(job));
}

void RecordRun(const StopSignal& stop, int segment_seconds, const std::string& presign_url,
               const RecordingEnv& env) {
  std::unique_ptr<FrameFeed> feed = env.open_camera();
  if (!feed) return;
  RecordingRun run(segment_seconds, presign_url, env);
  RunCaptureLoop(*feed, stop, [&run, &env](Frame&& frame) {
    run.OnFrame(std::move(frame.data), frame.ts_us);
    if (env.wait_for_uploads_after_each_frame) run.WaitForUploads();
  });
  run.Finish();
  feed->Close();
  Log("recording: run stopped");
}

}  // namespace qb
