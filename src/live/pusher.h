// The RTMP publisher of the live push: one H.264 camera stream, with stream
// metadata and a silent AAC track, over exactly one RTMP connection.
//
// Threads: a Pusher belongs to the live push run's task; WriteFrame and Close
// are never called concurrently. The connection below has its own read and
// write tasks, which end when the Pusher is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "live/congestion.h"
#include "live/publish_stream.h"
#include "live/push_limits.h"
#include "media/h264.h"

namespace qb {

// Receives the publisher's non-fatal problems, one text each.
using LogSink = std::function<void(std::string_view)>;

class Pusher {
 public:
  // Takes over a published stream; `logf` may be empty.
  Pusher(std::unique_ptr<PublishStream> stream, LogSink logf, CongestionLimits congestion = {});
  ~Pusher();  // closes the connection if Close() was not called

  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  // Sends one Annex-B access unit captured at `ts_us` (microseconds, camera
  // clock); `key` tells whether it holds an IDR picture. Before the first
  // picture the stream headers go out once, all at timestamp 0: metadata,
  // AVC sequence header, AAC sequence header. Every picture is followed by
  // the silent audio up to its time. Video timestamps are ms since the first
  // frame that carried a picture.
  //
  // Frames without a picture only update the remembered SPS/PPS. Pictures
  // are dropped without error while SPS or PPS is missing, and when the
  // decoder configuration record cannot be built (reported through the log
  // sink as "avcC build failed: ..."). A connection's pictures start at a key
  // frame, and on a stream whose writes are queued pictures are skipped
  // while sending is too far behind (CongestionGate); the silent audio goes
  // on for skipped pictures. The first write error is returned unchanged;
  // the Pusher must then be closed and not used again.
  Status WriteFrame(std::span<const uint8_t> frame, int64_t ts_us, bool key);
  // The same with the frame's units found already (`units` of `frame`), as
  // the run finds them once per frame. In the steady state this allocates
  // nothing: the picture is laid out in a buffer kept between frames.
  Status WriteFrame(std::span<const uint8_t> frame, const media::NalIndex& units, int64_t ts_us,
                    bool key);

  // Closes the connection (bounded wait for queued messages); no closing
  // command is sent. Safe to call more than once.
  void Close();

  // Payload bytes of the picture that the latest WriteFrame sent; 0 when it
  // sent none.
  int64_t LastPictureBytes() const { return last_picture_bytes_; }
  // Pictures the latest WriteFrame skipped because sending was behind: its
  // own, and those it took back from the send queue (LastWithdrawn), which
  // had counted as sent.
  int64_t LastSkipped() const { return last_skipped_; }
  int64_t LastWithdrawn() const { return withdrawn_; }
  // How far sending was behind at the latest picture (ms), whether that
  // counts as congested, and the pictures skipped on this connection.
  int64_t BehindMs() const { return behind_ms_; }
  bool Congested() const { return gate_.congested(); }
  int64_t Skipped() const { return gate_.skipped(); }
  // The picture size from the SPS once the headers went out; 0 x 0 before.
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }

 private:
  Status WriteMetadata();
  Status PumpAudio(int64_t video_ms);

  std::unique_ptr<PublishStream> conn_;
  LogSink logf_;
  std::vector<uint8_t> sps_;   // latest SPS NAL unit, no start code
  std::vector<uint8_t> pps_;   // latest PPS NAL unit, no start code
  bool seq_sent_ = false;      // headers sent on this connection
  int64_t start_us_ = -1;      // capture time of the first picture; -1 until then
  int64_t audio_samples_ = 0;  // silent samples per channel sent so far
  int64_t last_picture_bytes_ = 0;
  int64_t last_skipped_ = 0;
  int64_t withdrawn_ = 0;
  int64_t behind_ms_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  CongestionGate gate_;
  // Kept between frames: the index of a frame handed without one, the
  // parameter sets found in a frame, and the picture's payload.
  media::NalIndex scratch_units_;
  std::vector<media::ByteView> found_sps_;
  std::vector<media::ByteView> found_pps_;
  std::vector<uint8_t> picture_;
};

// Connects a Pusher: dials the ingest (TCP, TLS for rtmps://, RTMP
// handshake), connect, createStream with chunk size 4096, publish "live" with
// the trimmed stream key as the publishing name, and waits for the server's
// "NetStream.Publish.Start". A blank `ingest_url` means the default ingest.
// Fails with one of
//   "youtube: empty stream key"           (checked before the URL)
//   "youtube: bad ingest url: <cause>"
//   "youtube: only rtmp:// and rtmps:// ingest is supported (got %q)"
//   "youtube: dial <host:port>: <cause>"  (TLS failures: "... tls: <cause>")
//   "youtube: rtmp connect: <cause>"
//   "youtube: createStream: <cause>"
//   "youtube: publish: <cause>"           (also no answer, or the server closed)
//   "youtube: publish rejected: <code> — <description>"
// and leaves no connection open. No error text carries the stream key.
Result<std::unique_ptr<Pusher>> ConnectPusher(std::string_view ingest_url,
                                              std::string_view stream_key, LogSink logf = nullptr,
                                              const PushLimits& limits = {});

}  // namespace qb
