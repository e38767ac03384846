#include "rtmp/stream_control_state.h"

#include <algorithm>
#include <string>

namespace qb::rtmp {
namespace {

constexpr int32_t kMaxInt32 = 0x7FFFFFFF;

template <typename T>
void Default(T& v, T d) {
  if (v == 0) v = d;
}

}  // namespace

StreamControlStateConfig StreamControlStateConfig::Normalized() const {
  StreamControlStateConfig c = *this;
  Default(c.DefaultChunkSize, uint32_t{128});
  Default(c.MaxChunkSize, uint32_t{0xFFFFFF});
  Default(c.MaxChunkStreams, int64_t{kMaxInt32});
  Default(c.DefaultAckWindowSize, kMaxInt32);
  Default(c.MaxAckWindowSize, kMaxInt32);
  Default(c.DefaultBandwidthWindowSize, kMaxInt32);
  Default(c.MaxBandwidthWindowSize, kMaxInt32);
  Default(c.MaxMessageSize, uint32_t{0xFFFFFF});
  Default(c.MaxMessageStreams, int64_t{kMaxInt32});
  return c;
}

StreamControlState::StreamControlState(const StreamControlStateConfig& config)
    : config_(config.Normalized()),
      chunk_size_(config_.DefaultChunkSize),
      ack_window_size_(config_.DefaultAckWindowSize),
      bandwidth_window_size_(config_.DefaultBandwidthWindowSize),
      bandwidth_limit_type_(config_.DefaultBandwidthLimitType) {}

Status StreamControlState::SetChunkSize(uint32_t size) {
  size = std::min(size, kChunkSizeCeiling);
  if (size > config_.MaxChunkSize) {
    return Error("Exceeded configured max chunk size: Limit = " +
                 std::to_string(config_.MaxChunkSize) + ", Value = " + std::to_string(size));
  }
  chunk_size_.store(size, std::memory_order_relaxed);
  return Ok();
}

Status StreamControlState::SetAckWindowSize(uint32_t size) {
  if (static_cast<int64_t>(size) > config_.MaxAckWindowSize) {
    return Error("Exceeded configured max ack window size: Limit = " +
                 std::to_string(config_.MaxAckWindowSize) + ", Value = " + std::to_string(size));
  }
  ack_window_size_.store(static_cast<int32_t>(size), std::memory_order_relaxed);
  return Ok();
}

}  // namespace qb::rtmp
