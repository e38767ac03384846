// The publishing side of one RTMP connection, as a Pusher writes to it. The
// production implementation sits on the RTMP client (live/rtmp_publish_stream.h);
// tests substitute a recorder.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "live/stream_metadata.h"

namespace qb {

// RTMP chunk streams of the publisher's messages.
inline constexpr uint32_t kMetadataChunkStream = 4;
inline constexpr uint32_t kAudioChunkStream = 5;
inline constexpr uint32_t kVideoChunkStream = 6;

class PublishStream {
 public:
  virtual ~PublishStream() = default;

  // One video message (type 9, chunk stream 6) or audio message (type 8,
  // chunk stream 5) on the publishing stream; `ts` in ms. The payload is
  // only read during the call: it goes to the socket from where it lies.
  // Returns once the connection has taken the message; fails when it cannot
  // (a socket write that makes no progress for the write limit, a broken or
  // closed connection).
  virtual Status WriteVideo(uint32_t ts, std::span<const uint8_t> payload) = 0;
  virtual Status WriteAudio(uint32_t ts, std::span<const uint8_t> payload) = 0;

  // "@setDataFrame" data message (type 18, chunk stream 4, timestamp 0) with
  // the values "onMetaData" and `metadata` as an AMF0 ECMA array.
  virtual Status WriteMetadata(const StreamMetadata& metadata) = 0;

  // Closes the connection; queued messages get a bounded time to go out. No
  // closing command is sent. Safe to call more than once.
  virtual void Close() = 0;
};

}  // namespace qb
