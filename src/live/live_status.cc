#include "live/live_status.h"

#include <utility>

namespace qb {
namespace {

int64_t FloorSecond(int64_t ms) { return ms >= 0 ? ms / 1000 : (ms - 999) / 1000; }

}  // namespace

void LiveStatusBoard::RunStarted() {
  std::lock_guard lock(mu_);
  status_.running = true;
}

void LiveStatusBoard::RunEnded() {
  std::lock_guard lock(mu_);
  status_.running = false;
  status_.ingest_warnings.clear();
  EndConnection();
}

void LiveStatusBoard::ConnectAttempt(bool first) {
  std::lock_guard lock(mu_);
  if (!first) ++status_.reconnects;
}

void LiveStatusBoard::Connected(int64_t now_ms) {
  std::lock_guard lock(mu_);
  status_.connected = true;
  status_.connected_since_ms = now_ms;
}

void LiveStatusBoard::Disconnected() {
  std::lock_guard lock(mu_);
  EndConnection();
}

void LiveStatusBoard::EndConnection() {
  status_.connected = false;
  status_.connected_since_ms.reset();
  status_.congested = false;
  status_.send_lag_ms = 0;
}

void LiveStatusBoard::SendState(int64_t skipped, int64_t withdrawn, bool congested,
                                int64_t send_lag_ms) {
  std::lock_guard lock(mu_);
  status_.frames_skipped += skipped;
  status_.frames_sent -= withdrawn;
  status_.congested = congested;
  status_.send_lag_ms = send_lag_ms;
}

void LiveStatusBoard::SetIngestWarnings(std::vector<std::string> warnings) {
  std::lock_guard lock(mu_);
  status_.ingest_warnings = std::move(warnings);
}

void LiveStatusBoard::FrameSent(int64_t now_ms, int64_t video_bytes) {
  std::lock_guard lock(mu_);
  ++status_.frames_sent;
  const int64_t second = FloorSecond(now_ms);
  Slot& slot =
      window_[static_cast<size_t>(((second % kWindowSeconds) + kWindowSeconds) % kWindowSeconds)];
  if (slot.second != second) slot = Slot{second, 0};
  slot.bytes += video_bytes;
}

void LiveStatusBoard::SetLastError(std::string text) {
  std::lock_guard lock(mu_);
  status_.last_error = std::move(text);
}

LiveStatus LiveStatusBoard::Snapshot(int64_t now_ms) const {
  std::lock_guard lock(mu_);
  LiveStatus out = status_;
  const int64_t now_second = FloorSecond(now_ms);
  int64_t bytes = 0;
  for (const Slot& slot : window_) {
    // The current second and the nine before it.
    if (slot.second > now_second - kWindowSeconds && slot.second <= now_second) bytes += slot.bytes;
  }
  out.bitrate_kbps = bytes * 8 / 1000 / kWindowSeconds;
  return out;
}

}  // namespace qb
