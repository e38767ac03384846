// The publishing side of one RTMP connection, as a Pusher writes to it. The
// production implementation sits on the RTMP client (live/rtmp_publish_stream.h);
// tests substitute a recorder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/error.h"
#include "live/stream_metadata.h"

namespace qb {

// RTMP chunk streams of the publisher's messages.
inline constexpr uint32_t kMetadataChunkStream = 4;
inline constexpr uint32_t kAudioChunkStream = 5;
inline constexpr uint32_t kVideoChunkStream = 6;

// What waits to be sent on a connection whose writes are queued.
struct SendBacklog {
  // Timestamp (ms) of the oldest message not yet written whole; none when
  // nothing waits.
  std::optional<uint32_t> oldest_ts;
  int64_t bytes = 0;           // payload bytes waiting
  int64_t oldest_wait_ms = 0;  // how long the oldest has waited (steady clock)
};

class PublishStream {
 public:
  virtual ~PublishStream() = default;

  // One video message (type 9, chunk stream 6) or audio message (type 8,
  // chunk stream 5) on the publishing stream; `ts` in ms. The payload is
  // only read during the call. Returns once the connection has taken the
  // message, or has queued it (QueuedPublishStream); fails when it cannot (a
  // socket write that makes no progress for the write limit, a broken or
  // closed connection; a queued stream returns such an error with the next
  // message after it happened).
  virtual Status WriteVideo(uint32_t ts, std::span<const uint8_t> payload) = 0;
  virtual Status WriteAudio(uint32_t ts, std::span<const uint8_t> payload) = 0;

  // "@setDataFrame" data message (type 18, chunk stream 4, timestamp 0) with
  // the values "onMetaData" and `metadata` as an AMF0 ECMA array.
  virtual Status WriteMetadata(const StreamMetadata& metadata) = 0;

  // What waits to be sent; a stream that writes before it returns has
  // nothing waiting.
  virtual SendBacklog Backlog() const { return {}; }
  // Takes back the pictures (video messages of AVC packet type 1) that wait
  // and have not begun to be written; returns how many. The next picture
  // written must then be a key frame. Sequence headers and audio stay.
  virtual int64_t WithdrawWaitingPictures() { return 0; }

  // Closes the connection; queued messages get a bounded time to go out. No
  // closing command is sent. Safe to call more than once.
  virtual void Close() = 0;
};

}  // namespace qb
