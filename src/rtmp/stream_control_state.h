// What the server's chunk stream may be: the limits the reader holds it to
// and the chunk size and window the server announced.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace qb::rtmp {

// Limits and defaults; a member left at 0 gets its default (Normalized()).
// Together they bound what a server can make the reader hold: at most
// max_chunk_streams chunk streams, max_message_size bytes of unfinished
// messages over all of them, max_command_message_size bytes per message that
// is decoded (amf0::Decoder then holds at most 8 times that).
struct StreamControlStateConfig {
  uint32_t max_chunk_size = 0;      // 16,777,215
  int64_t max_chunk_streams = 0;    // 64
  int32_t max_ack_window_size = 0;  // 2,147,483,647
  uint32_t max_message_size = 0;    // 16,777,215
  // Every message but audio and video: commands, data, control. A publisher
  // never needs more; a larger one is refused from its header, before a
  // byte of it is kept or decoded.
  uint32_t max_command_message_size = 0;  // 65,536

  StreamControlStateConfig Normalized() const;
};

// The largest chunk size a Set Chunk Size can bring into effect: no message
// can be longer than the 24-bit length field.
inline constexpr uint32_t kChunkSizeCeiling = 0xFFFFFF;

// The server's chunk size and acknowledgement window, set by the read task as
// the server announces them. Each starts at its default: 128 bytes, and a
// window of 2,147,483,647 bytes (an acknowledgement every 1 GiB, in practice
// never).
class StreamControlState {
 public:
  explicit StreamControlState(const StreamControlStateConfig& config)
      : config_(config.Normalized()) {}

  uint32_t ChunkSize() const { return chunk_size_; }
  int32_t AckWindowSize() const { return ack_window_size_; }

  // A received size is first limited to 16,777,215; above max_chunk_size it
  // fails with "Exceeded configured max chunk size: Limit = <n>, Value = <n>".
  Status SetChunkSize(uint32_t size);
  // Above max_ack_window_size: "Exceeded configured max ack window size: Limit =
  // <n>, Value = <n>".
  Status SetAckWindowSize(uint32_t size);

 private:
  StreamControlStateConfig config_;
  uint32_t chunk_size_ = 128;
  int32_t ack_window_size_ = 0x7FFFFFFF;
};

}  // namespace qb::rtmp
