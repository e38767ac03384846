// How the live push and the recording's uploads share the camera's uplink:
// live video is watched now and cannot wait, a segment can. While the live
// push reports that sending falls behind the camera, uploads are held to a
// trickle (a tenth of the live video's rate); once the push has kept up for
// kHoldMs they get a quarter of the live rate more every kStepMs, and no limit
// once they may send four times the live rate. Lifting the limit at once would
// let the uploads take the link back in one burst and put the push behind
// again, every time; rising in steps, they find what the link has to spare and
// go over it only by a step, which the push notices early. Segments that wait
// meanwhile stay in the upload queue or the spool.
//
// Threads: any thread; one mutex (a leaf) guards the state.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace qb {

class UplinkShare {
 public:
  // The upload limit stays at its lowest this long after the push last
  // reported congestion, then rises a step every kStepMs.
  static constexpr int64_t kHoldMs = 10'000;
  static constexpr int64_t kStepMs = 5'000;
  // The least an upload is given: well above the uploads' own progress limit
  // (8 KiB/s), so that a held upload does not fail for slowness.
  static constexpr int64_t kFloorBytesPerSecond = 32 * 1024;

  // `now_ms`: a steady clock in ms (a monotonic one when not given).
  explicit UplinkShare(std::function<int64_t()> now_ms = nullptr);

  // From the live push after each picture: whether sending is congested,
  // and the video bit rate the push needs (kbit/s; 0 when not known yet).
  void Live(bool congested, int64_t video_kbps);
  // The push stopped or lost its connection: it needs nothing now.
  void LiveIdle();

  // Bytes per second an upload may send now; 0: no limit. While held: a
  // tenth of the live video's rate, at least kFloorBytesPerSecond.
  int64_t UploadLimit() const;

 private:
  const std::function<int64_t()> now_ms_;
  mutable std::mutex mu_;
  // Guarded by mu_. No limit while held_until_ms_ is 0.
  int64_t held_until_ms_ = 0;
  int64_t lowest_bytes_per_second_ = 0;
  int64_t live_bytes_per_second_ = 0;
};

}  // namespace qb
