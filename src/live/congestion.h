// What the live push does when the uplink cannot carry the camera's video:
// pictures keep being taken from the camera at its rate and wait in the send
// queue; once the oldest waiting message is too far behind the newest picture,
// the push skips pictures up to a key frame and resumes there, so a viewer's
// picture freezes for a moment instead of smearing (no picture ever goes out
// whose reference was skipped). The pictures still waiting when a skip
// begins are taken back too, so the stream is never much more than the bound
// behind the camera. The silent audio is not skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qb {

struct CongestionLimits {
  // A picture that would wait behind more than this is skipped, and so is
  // every picture up to the key frame where the push resumes.
  std::chrono::milliseconds skip_after{2000};
  // Behind more than this: congested. The push resumes only at a key frame
  // no further behind than this.
  std::chrono::milliseconds congested_after{1000};
  // Congested ends at a key frame that is no further behind than this.
  std::chrono::milliseconds clear_below{250};
  // Waiting bytes that count as too far behind whatever the timestamps say
  // (a camera whose clock jumps must not make the queue grow without bound).
  int64_t max_waiting_bytes = 8 << 20;
};

// Decides for each picture of one connection whether it goes out. A
// connection starts at a key frame: pictures before its first one are not
// sent (a decoder could not show them) and are not counted as skipped.
class CongestionGate {
 public:
  explicit CongestionGate(CongestionLimits limits = {}) : limits_(limits) {}

  // `behind_ms`: how far the oldest message still waiting to be sent is
  // behind this picture (0 when nothing waits); `waiting_bytes`: what waits.
  // True when the picture goes out.
  bool Admit(bool key, int64_t behind_ms, int64_t waiting_bytes);

  // Whether the latest picture began a skip: the pictures still waiting
  // may be withdrawn then (they are a group's tail), and are counted here.
  bool began_skipping() const { return began_skipping_; }
  void CountWithdrawn(int64_t pictures) { skipped_ += pictures; }

  bool congested() const { return congested_; }
  int64_t skipped() const { return skipped_; }  // pictures skipped because sending fell behind

 private:
  CongestionLimits limits_;
  bool started_ = false;   // the connection's first key frame went out
  bool skipping_ = false;  // up to the next key frame that may resume
  bool began_skipping_ = false;
  bool congested_ = false;
  int64_t skipped_ = 0;
};

// The log's account of congestion over a live push run: one line when it
// starts, one when it has been over for a while (so a link that keeps
// falling behind and catching up is one episode, not a line every few
// seconds), with what it cost.
class CongestionEpisodes {
 public:
  // A congestion episode ends once the push has not been congested for this long.
  static constexpr int64_t kQuietMs = 10'000;

  // After each picture: the wall clock, whether the push is congested, how
  // far behind it is, and the run's skipped pictures so far. Returns the line
  // to log, if any (without the "youtube: " prefix).
  std::optional<std::string> Note(int64_t now_ms, bool congested, int64_t behind_ms,
                                  int64_t skipped_total);
  // The run's end or a broken connection: an open episode ends now.
  std::optional<std::string> End(int64_t now_ms, int64_t skipped_total);

 private:
  std::string EndLine(int64_t end_ms, int64_t skipped_total);

  bool open_ = false;
  int64_t started_ms_ = 0;
  int64_t skipped_at_start_ = 0;
  std::optional<int64_t> quiet_since_ms_;  // while open and not congested
};

}  // namespace qb
