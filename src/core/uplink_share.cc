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
  live_bytes_per_second_ = video_kbps * 1000 / 8;
  lowest_bytes_per_second_ = std::max(kFloorBytesPerSecond, live_bytes_per_second_ / 10);
}

void UplinkShare::LiveIdle() {
  std::lock_guard lock(mu_);
  held_until_ms_ = 0;
}

int64_t UplinkShare::UploadLimit() const {
  const int64_t now_ms = now_ms_();
  std::lock_guard lock(mu_);
  if (held_until_ms_ == 0) return 0;
  if (now_ms < held_until_ms_) return lowest_bytes_per_second_;
  const int64_t steps = (now_ms - held_until_ms_) / kStepMs + 1;
  const int64_t step = std::max(kFloorBytesPerSecond, live_bytes_per_second_ / 4);
  const int64_t limit = lowest_bytes_per_second_ + steps * step;
  return limit >= std::max(kFloorBytesPerSecond, live_bytes_per_second_) * 4 ? 0 : limit;
}

}  // namespace qb
