// The write side of the chunk stream: cuts each message into chunks of the
// outgoing chunk size and writes them, header and payload gathered, straight
// to the sink on the caller's task. One message is written whole before the
// next; the payload is read where it lies and never copied.
//
//   chunk = basic header | message header (fmt 0..3) [| extended timestamp] | payload
//
// Threads: Write is called by the publisher's task and by the read task (for
// acknowledgements); one lock serialises them, so one message's chunks are
// never split by another's. A write waits on the sink as long as the sink
// lets it (the socket's send time limit); once a sink write failed, every
// later Write fails at once with that error.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "rtmp/chunk_header.h"
#include "rtmp/io.h"

namespace qb::rtmp {

// The outgoing chunk size before a Set Chunk Size message.
inline constexpr uint32_t kDefaultChunkSize = 128;

class ChunkWriter {
 public:
  explicit ChunkWriter(ByteSink& sink) : sink_(sink) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Writes one message of `type` on chunk stream `csid` and message stream
  // `stream_id` and returns once the sink took all of it. Errors: the
  // chunk stream id's ("Chunk stream id is out of range: ..."); "Message is
  // too large: Length = <n>" beyond 16,777,215 bytes (nothing written);
  // the sink's error, which every later Write then returns at once. When
  // `announces_chunk_size` is set (a Set Chunk Size message), that size
  // takes effect for every chunk formed after this message.
  Status Write(uint32_t csid, uint32_t timestamp, uint32_t stream_id, uint8_t type,
               std::span<const uint8_t> payload,
               std::optional<uint32_t> announces_chunk_size = std::nullopt);

  uint32_t ChunkSize() const;

 private:
  ByteSink& sink_;
  mutable std::mutex mu_;
  uint32_t chunk_size_ = kDefaultChunkSize;         // guarded by mu_
  std::map<uint32_t, OutgoingChunkState> streams_;  // guarded by mu_
  std::optional<Error> err_;                        // guarded by mu_
  // Scratch kept between messages, so a steady stream allocates nothing.
  std::vector<uint8_t> headers_;
  std::vector<iovec> iov_;
};

}  // namespace qb::rtmp
