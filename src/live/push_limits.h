// The publisher's own bounded waits, on top of the RTMP connection's.
#pragma once

#include <chrono>

#include "live/congestion.h"

namespace qb {

struct PushLimits {
  // From publish to the server's onStatus answer.
  std::chrono::milliseconds publish_answer{std::chrono::seconds(10)};
  // How far sending may fall behind before pictures are skipped.
  CongestionLimits congestion;
};

}  // namespace qb
