/*
 * Fills in defaults for the reader's limits and applies the chunk size and acknowledgement window
 * a server announces, checking each against those limits.
 */
#include "rtmp/stream_control_state.h"

#include <algorithm>
#include <string>

namespace qb::rtmp {
namespace {

constexpr int32_t kMaxInt32 = 0x7FFFFFFF;

// Only a zero is replaced: a max_chunk_size of 0 becomes 16,777,215, while an explicit 4096 stays
// 4096.
template <typename T>
void Default(T& v, T d) {
  if (v == 0) v = d;
}

}  // namespace

StreamControlStateConfig StreamControlStateConfig::Normalized() const {
  StreamControlStateConfig c = *this;
  Default(c.max_chunk_size, uint32_t{0xFFFFFF});
  // A server uses a handful; each one costs the reader a little memory.
  Default(c.max_chunk_streams, int64_t{64});
  Default(c.max_ack_window_size, kMaxInt32);
  Default(c.max_message_size, uint32_t{0xFFFFFF});
  Default(c.max_command_message_size, uint32_t{64 * 1024});
  return c;
}

Status StreamControlState::SetChunkSize(uint32_t size) {
  // The ceiling is applied before the limit check. With the default limit, an announced 0x7FFFFFFF
  // becomes 0xFFFFFF and is accepted; with a limit of 65,536, an announced 100,000 fails with
  // Value = 100000.
  size = std::min(size, kChunkSizeCeiling);
  if (size > config_.max_chunk_size) {
    return Error("Exceeded configured max chunk size: Limit = " +
                 std::to_string(config_.max_chunk_size) + ", Value = " + std::to_string(size));
  }
  chunk_size_ = size;
  return Ok();
}

Status StreamControlState::SetAckWindowSize(uint32_t size) {
  // Comparing as int64 keeps the full uint32 range. Any accepted size is at most the int32 limit,
  // so it fits the int32 field below.
  if (static_cast<int64_t>(size) > config_.max_ack_window_size) {
    return Error("Exceeded configured max ack window size: Limit = " +
                 std::to_string(config_.max_ack_window_size) + ", Value = " + std::to_string(size));
  }
  ack_window_size_ = static_cast<int32_t>(size);
  return Ok();
}

}  // namespace qb::rtmp
