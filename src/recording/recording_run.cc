#include "recording/recording_run.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "capture/capture_loop.h"
#include "core/log_buffer.h"
#include "media/h264.h"
#include "recording/manifest.h"

namespace qb {
namespace {

constexpr const char kVideoMP4[] = "video/mp4";
constexpr int kDefaultSegmentSeconds = 30;
constexpr int kUploadAttempts = 3;
// Duration given to the last access unit of the run's final segment: one
// frame at 30 frames per second, in microseconds.
constexpr int64_t kLastFrameUs = 33'333;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

RecordingRun::RecordingRun(int segment_seconds, std::string presign_url, const RecordingEnv& env)
    : env_(env),
      segment_seconds_(segment_seconds >= 2 ? segment_seconds : kDefaultSegmentSeconds),
      presign_url_(std::move(presign_url)),
      run_start_ms_(env.now_ms()),
      device_id_(Lower(env.config()->device_mac)),
      spool_(env.spool ? env.spool() : nullptr) {
  if (spool_ != nullptr) spool_->StartRun(run_start_ms_, device_id_, segment_seconds_);
}

void RecordingRun::OnFrame(std::vector<uint8_t> bytes, int64_t ts_us) {
  segmenter_.ObserveParams(bytes);
  if (!media::HasVCL(bytes)) return;
  const bool key = media::IsKeyframe(bytes);
  if (!init_done_ && segmenter_.HasParams()) UploadInit();
  if (!segment_start_us_) segment_start_us_ = ts_us;
  if (!first_frame_us_) first_frame_us_ = ts_us;
  if (key && !pending_.empty() &&
      ts_us - *segment_start_us_ >= int64_t{segment_seconds_} * 1'000'000) {
    Cut(std::exchange(pending_, {}), ts_us);
    segment_start_us_ = ts_us;
  }
  pending_.push_back(media::AU{std::move(bytes), ts_us, key});
}

void RecordingRun::Finish() {
  // Ending on a signal leaves no time for uploads: what is pending goes
  // straight into the spool, and the next start drains it.
  const bool shutting_down = spool_ != nullptr && env_.shutting_down && env_.shutting_down();
  if (!pending_.empty()) {
    const int64_t next_ts_us = pending_.back().ts_us + kLastFrameUs;
    if (shutting_down) {
      std::vector<media::AU> aus = std::exchange(pending_, {});
      const int n = segment_number_++;
      auto segment = segmenter_.Segment(aus, next_ts_us);
      if (segment) {
        KeepOrDrop(n, run_start_ms_ + (aus.front().ts_us - *first_frame_us_) / 1000, *segment,
                   "stopping on a signal");
      }
    } else {
      Cut(std::exchange(pending_, {}), next_ts_us);
    }
  }
  const int64_t ended_ms = env_.now_ms();
  if (!shutting_down) UpdateManifest(ended_ms);
  if (spool_ != nullptr) spool_->EndRun(run_start_ms_, ended_ms);
}

void RecordingRun::KeepOrDrop(int n, int64_t segment_ts, const std::vector<uint8_t>& segment,
                              const std::string& why) {
  if (spool_ != nullptr) {
    std::optional<std::vector<uint8_t>> init;
    if (!init_done_ && segmenter_.HasParams()) {
      if (auto bytes = segmenter_.InitSegment()) init = std::move(*bytes);
    }
    std::optional<std::span<const uint8_t>> init_span;
    if (init) init_span = *init;
    if (spool_->SpoolSegment(run_start_ms_, segment_ts, segment, init_span)) {
      Log("recording: seg " + std::to_string(n) + " spooled: " + why);
      return;
    }
  }
  Log("recording: seg " + std::to_string(n) + " upload failed (dropped): " + why);
}

// Tried once per picture frame until it succeeds, each time with a fresh
// init segment, a fresh request and a fresh upload.
void RecordingRun::UploadInit() {
  auto init = segmenter_.InitSegment();
  if (!init) return;
  auto resp = env_.presign(presign_url_, run_start_ms_, run_start_ms_, std::nullopt);
  if (!resp || !resp->init) {
    Log("recording: init presign failed");
    return;
  }
  if (resp->manifest) manifest_url_ = resp->manifest->url;
  Log("recording: fresh URLs — init + manifest (bucket=" + resp->bucket + ")");
  if (auto st = env_.put(resp->init->url, *init, kVideoMP4); !st) {
    Log("recording: init upload: " + st.error().message());
    return;
  }
  init_key_ = resp->init->key;
  init_done_ = true;
  if (spool_ != nullptr) spool_->InitUploaded(run_start_ms_, init_key_);
}

// Mux, find a URL, upload with up to three attempts. Takes the access units
// by value and lets go of them once muxed, so that during the upload the
// segment's video exists once, as the muxed bytes.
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
  // Division towards zero, as the presign service and manifest readers expect.
  const int64_t segment_ts = run_start_ms_ + (first_us - *first_frame_us_) / 1000;
  const auto url = LookUpSegmentURL(segment_ts);
  if (!url) {
    if (spool_ != nullptr) {
      KeepOrDrop(n, segment_ts, *segment, "no presigned url");
    } else {
      Log("recording: no presigned url for seg " + std::to_string(n) + " — dropping");
    }
    return;
  }
  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    auto st = env_.put(*url, *segment, kVideoMP4);
    if (st) {
      last_error.reset();
      break;
    }
    last_error = st.error();
    // Also after the last attempt. Not cut short by the stop signal: a stop
    // lets the run finish the segment in hand, and the run's last segment is
    // uploaded after the stop was given.
    env_.retry_wait(std::chrono::seconds(attempt));
  }
  if (last_error) {
    KeepOrDrop(n, segment_ts, *segment, last_error->message());
    return;
  }
  uploaded_.push_back(segment_ts);
  if (spool_ != nullptr) spool_->SegmentUploaded(run_start_ms_, segment_ts);
  if (uploaded_.size() == 1 || n - last_manifest_segment_ > 3) {
    UpdateManifest(std::nullopt);
    last_manifest_segment_ = n;
  }
}

std::optional<std::string> RecordingRun::LookUpSegmentURL(int64_t segment_ts) {
  auto hit = url_cache_.find(segment_ts);
  if (hit == url_cache_.end()) {
    const int64_t wanted[] = {segment_ts};
    auto resp = env_.presign(presign_url_, run_start_ms_, 0, std::span<const int64_t>(wanted));
    if (!resp) {
      Log("recording: presign batch: " + resp.error().message());
      return std::nullopt;
    }
    if (resp->manifest) manifest_url_ = resp->manifest->url;
    for (auto& seg : resp->segments) url_cache_[seg.ts] = std::move(seg.url);
    Log("recording: fresh URLs — " + std::to_string(resp->segments.size()) +
        " segment presigns + manifest (bucket=" + resp->bucket + ")");
    hit = url_cache_.find(segment_ts);
    if (hit == url_cache_.end()) return std::nullopt;
  }
  std::string url = std::move(hit->second);
  url_cache_.erase(url_cache_.begin(), std::next(hit));
  return url;
}

void RecordingRun::UpdateManifest(std::optional<int64_t> ended_ms) {
  if (spool_ != nullptr) {
    // The book lists the drained segments too, and serialises the PUTs.
    spool_->WriteManifest(run_start_ms_, manifest_url_, env_.put_manifest, ended_ms);
    return;
  }
  RecordingManifest m;
  m.mac = device_id_;
  m.run_start_ms = run_start_ms_;
  m.init = init_key_;
  m.segment_seconds = segment_seconds_;
  m.segments = uploaded_;
  m.ended_ms = ended_ms;
  WriteManifest(manifest_url_, m, env_.now_ms, env_.put_manifest);
}

void RecordRun(const StopSignal& stop, int segment_seconds, const std::string& presign_url,
               const RecordingEnv& env) {
  RecordingRun run(segment_seconds, presign_url, env);
  std::unique_ptr<FrameFeed> feed = env.open_camera();
  if (!feed) return;
  RunCaptureLoop(*feed, stop,
                 [&run](Frame&& frame) { run.OnFrame(std::move(frame.data), frame.ts_us); });
  run.Finish();
  feed->Close();
  Log("recording: run stopped");
}

}  // namespace qb
