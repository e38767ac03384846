// Chunk sizes, windows and limits of one direction of a connection: what this
// client sends (its own state) and what the server sends (the peer's state).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/error.h"

namespace qb::rtmp {

// Limits and defaults; a member left at 0 gets its default (Normalized()).
// Together they bound what a server can make the reader hold: at most
// max_chunk_streams chunk streams, max_message_size bytes of unfinished
// messages over all of them, max_command_message_size bytes per message that
// is decoded (amf0::Decoder then holds at most 8 times that).
struct StreamControlStateConfig {
  uint32_t default_chunk_size = 0;            // 128
  uint32_t max_chunk_size = 0;                // 16,777,215
  int64_t max_chunk_streams = 0;              // 64
  int32_t default_ack_window_size = 0;        // 2,147,483,647
  int32_t max_ack_window_size = 0;            // 2,147,483,647
  int32_t default_bandwidth_window_size = 0;  // 2,147,483,647
  uint8_t default_bandwidth_limit_type = 0;   // 0 (hard)
  int32_t max_bandwidth_window_size = 0;      // 2,147,483,647
  uint32_t max_message_size = 0;              // 16,777,215
  int64_t max_message_streams = 0;            // 2,147,483,647
  // Every message but audio and video: commands, data, control. A publisher
  // never needs more; a larger one is refused from its header, before a
  // byte of it is kept or decoded.
  uint32_t max_command_message_size = 0;  // 65,536

  StreamControlStateConfig Normalized() const;
};

// The largest chunk size a Set Chunk Size can bring into effect: no message
// can be longer than the 24-bit length field.
inline constexpr uint32_t kChunkSizeCeiling = 0xFFFFFF;

// One direction's chunk size and windows. Values are atomics: the chunk size of
// this side is read by the write scheduler while the caller's task changes it,
// the peer's values are set by the read task.
class StreamControlState {
 public:
  explicit StreamControlState(const StreamControlStateConfig& config);

  uint32_t ChunkSize() const { return chunk_size_.load(std::memory_order_relaxed); }
  int32_t AckWindowSize() const { return ack_window_size_.load(std::memory_order_relaxed); }
  int32_t BandwidthWindowSize() const { return bandwidth_window_size_; }
  uint8_t BandwidthLimitType() const { return bandwidth_limit_type_; }

  // A received size is first limited to 16,777,215; above max_chunk_size it
  // fails with "Exceeded configured max chunk size: Limit = <n>, Value = <n>".
  Status SetChunkSize(uint32_t size);
  // This side's own chunk size, in effect once the Set Chunk Size message that
  // announces it has been sent.
  void SetOwnChunkSize(uint32_t size) { chunk_size_.store(size, std::memory_order_relaxed); }
  // Above max_ack_window_size: "Exceeded configured max ack window size: Limit =
  // <n>, Value = <n>".
  Status SetAckWindowSize(uint32_t size);

 private:
  StreamControlStateConfig config_;
  std::atomic<uint32_t> chunk_size_;
  std::atomic<int32_t> ack_window_size_;
  int32_t bandwidth_window_size_;
  uint8_t bandwidth_limit_type_;
};

}  // namespace qb::rtmp
