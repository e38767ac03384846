#include "core/uplink_share.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace qb {

UplinkShare::UplinkShare(std::function<int64_t()> now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
      }) {}

void UplinkShare::Live(bool congested, int64_t video_kbps) {
  if (!congested) return;
  const int64_t now_ms = now_ms_();
  std::lock_guard lock(mu_);
  held_until_ms_ = now_ms + kHoldMs;
  // kbit/s -> bytes/s, a tenth of it.
  limit_bytes_per_second_ = std::max(kFloorBytesPerSecond, video_kbps * 1000 / 8 / 10);
}

void UplinkShare::LiveIdle() {
  std::lock_guard lock(mu_);
  held_until_ms_ = 0;
}

int64_t UplinkShare::UploadLimit() const {
  const int64_t now_ms = now_ms_();
  std::lock_guard lock(mu_);
  return now_ms < held_until_ms_ ? limit_bytes_per_second_ : 0;
}

}  // namespace qb
