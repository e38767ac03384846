#include "live/congestion.h"

#include "core/text_format.h"

namespace qb {

bool CongestionGate::Admit(bool key, int64_t behind_ms, int64_t waiting_bytes) {
  began_skipping_ = false;
  if (!started_) {
    if (!key) return false;
    started_ = true;
  }
  const bool too_much = waiting_bytes > limits_.max_waiting_bytes;
  if (skipping_) {
    const bool caught_up = behind_ms <= limits_.congested_after.count() &&
                           waiting_bytes <= limits_.max_waiting_bytes / 2;
    if (!key || !caught_up) {
      ++skipped_;
      return false;
    }
    skipping_ = false;
  } else if (behind_ms > limits_.skip_after.count() || too_much) {
    skipping_ = true;
    began_skipping_ = true;
    congested_ = true;
    ++skipped_;
    return false;
  }
  if (behind_ms > limits_.congested_after.count()) {
    congested_ = true;
  } else if (key && behind_ms <= limits_.clear_below.count()) {
    congested_ = false;
  }
  return true;
}

std::optional<std::string> CongestionEpisodes::Note(int64_t now_ms, bool congested,
                                                    int64_t behind_ms, int64_t skipped_total) {
  if (congested) {
    quiet_since_ms_.reset();
    if (open_) return std::nullopt;
    open_ = true;
    started_ms_ = now_ms;
    skipped_at_start_ = skipped_total;
    return "uplink congested — sending " + OneDecimal(behind_ms) +
           " s behind the camera; pictures are skipped to the next key frame while it lasts";
  }
  if (!open_) return std::nullopt;
  if (!quiet_since_ms_) quiet_since_ms_ = now_ms;
  if (now_ms - *quiet_since_ms_ < kQuietMs) return std::nullopt;
  return EndLine(*quiet_since_ms_, skipped_total);
}

std::optional<std::string> CongestionEpisodes::End(int64_t now_ms, int64_t skipped_total) {
  if (!open_) return std::nullopt;
  return EndLine(quiet_since_ms_.value_or(now_ms), skipped_total);
}

std::string CongestionEpisodes::EndLine(int64_t end_ms, int64_t skipped_total) {
  open_ = false;
  quiet_since_ms_.reset();
  const int64_t seconds = (end_ms - started_ms_ + 500) / 1000;
  return "uplink congestion over after " + std::to_string(seconds) + " s — " +
         std::to_string(skipped_total - skipped_at_start_) + " pictures skipped";
}

}  // namespace qb
