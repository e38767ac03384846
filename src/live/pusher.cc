#include "live/pusher.h"

#include <algorithm>
#include <utility>

#include "core/unicode_space.h"
#include "live/flv_video.h"
#include "live/ingest_url.h"
#include "live/rtmp_publish_stream.h"
#include "live/silent_audio.h"
#include "media/h264.h"

namespace qb {

Pusher::Pusher(std::unique_ptr<PublishStream> stream, LogSink logf, CongestionLimits congestion)
    : conn_(std::move(stream)), logf_(std::move(logf)), gate_(congestion) {
  if (!logf_) logf_ = [](std::string_view) {};
}

Pusher::~Pusher() { Close(); }

void Pusher::Close() {
  if (conn_) conn_->Close();
}

Status Pusher::WriteFrame(std::span<const uint8_t> frame, int64_t ts_us, bool key) {
  scratch_units_.Build(frame);
  return WriteFrame(frame, scratch_units_, ts_us, key);
}

Status Pusher::WriteFrame(std::span<const uint8_t> frame, const media::NalIndex& units,
                          int64_t ts_us, bool key) {
  last_picture_bytes_ = 0;
  last_skipped_ = 0;
  withdrawn_ = 0;
  // Parameter sets are remembered independently: a frame may carry only one.
  units.ParameterSets(frame, found_sps_, found_pps_);
  if (!found_sps_.empty()) sps_.assign(found_sps_.front().begin(), found_sps_.front().end());
  if (!found_pps_.empty()) pps_.assign(found_pps_.front().begin(), found_pps_.front().end());

  if (!units.HasVCL()) return Ok();
  if (start_us_ < 0) start_us_ = ts_us;
  int64_t frame_ms = (ts_us - start_us_) / 1000;
  if (frame_ms < 0) frame_ms = 0;

  if (!seq_sent_) {
    if (sps_.size() < 4 || pps_.empty()) return Ok();  // wait for parameter sets
    auto record = media::AvcDecoderConfigRecord(std::span(&sps_, 1), std::span(&pps_, 1));
    if (!record) {
      logf_("avcC build failed: " + record.error().message());
      return Ok();
    }
    if (Status st = WriteMetadata(); !st) return st;
    if (Status st = conn_->WriteVideo(0, VideoSeqHeader(*record)); !st) return st;
    if (Status st = conn_->WriteAudio(0, AudioSeqHeader()); !st) return st;
    seq_sent_ = true;
  }

  // RTMP time is 32-bit: the low bits of the ms count, so it wraps after
  // 49.7 days and the chunk layer carries the deltas across the wrap.
  const auto rtmp_ts = static_cast<uint32_t>(frame_ms);
  const SendBacklog backlog = conn_->Backlog();
  // Behind real time: how long the oldest message has waited. Not the
  // camera's timestamps: one picture still on its way out would be a whole
  // frame interval behind (a second at 1 frame a second), and a camera paced
  // faster than real time would always look behind.
  behind_ms_ = backlog.oldest_wait_ms;
  const int64_t skipped_before = gate_.skipped();
  if (gate_.Admit(key, behind_ms_, backlog.bytes)) {
    if (!VideoNalu(frame, units, key, picture_)) return Ok();
    if (Status st = conn_->WriteVideo(rtmp_ts, picture_); !st) return st;
    last_picture_bytes_ = static_cast<int64_t>(picture_.size());
  } else if (gate_.began_skipping()) {
    gate_.CountWithdrawn(withdrawn_ = conn_->WithdrawWaitingPictures());
  }
  last_skipped_ = gate_.skipped() - skipped_before;
  return PumpAudio(frame_ms);
}

Status Pusher::WriteMetadata() {
  uint32_t width = 0;
  uint32_t height = 0;
  if (auto info = media::ParseSps(sps_)) {
    width = info->width;
    height = info->height;
  }
  width_ = width;
  height_ = height;
  return conn_->WriteMetadata(MakeStreamMetadata(width, height));
}

Status Pusher::PumpAudio(int64_t video_ms) {
  return qb::PumpAudio(video_ms, audio_samples_, [this](uint32_t ts, std::span<const uint8_t> p) {
    return conn_->WriteAudio(ts, p);
  });
}

Result<std::unique_ptr<Pusher>> ConnectPusher(std::string_view ingest_url,
                                              std::string_view stream_key, LogSink logf,
                                              const PushLimits& limits) {
  const std::string_view key = TrimUnicodeSpace(stream_key);
  if (key.empty()) return Error("youtube: empty stream key");
  auto target = ParseIngestUrl(ingest_url);
  if (!target) return target.error();
  auto stream = ConnectPublishStream(*target, key, limits);
  if (!stream) return stream.error();
  return std::make_unique<Pusher>(std::move(*stream), std::move(logf), limits.congestion);
}

}  // namespace qb
