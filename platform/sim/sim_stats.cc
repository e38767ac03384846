/*
 * Keeps the process-wide counters and the first-stream time as function-local statics, created on
 * first use. GetStats loads each counter on its own, so the result is not one consistent moment
 * across counters. ResetStats zeroes everything and sets the first-stream time back to
 * kNoStreamYet, so the next stream created becomes the new origin of the failure window.
 */
#include "sim_stats_internal.h"

namespace vdosim {

Counters& counters() {
  static Counters c;
  return c;
}

std::atomic<int64_t>& first_stream_ns() {
  static std::atomic<int64_t> ns{kNoStreamYet};
  return ns;
}

Stats GetStats() {
  const Counters& c = counters();
  Stats s;
  s.maps_created = c.maps_created.load();
  s.maps_released = c.maps_released.load();
  s.streams_created = c.streams_created.load();
  s.streams_started = c.streams_started.load();
  s.streams_released = c.streams_released.load();
  s.buffers_handed_out = c.buffers_handed_out.load();
  s.buffers_returned = c.buffers_returned.load();
  s.frames_mapped = c.frames_mapped.load();
  s.frames_unmapped = c.frames_unmapped.load();
  s.frames_dropped = c.frames_dropped.load();
  return s;
}

void ResetStats() {
  Counters& c = counters();
  for (auto* counter : {&c.maps_created, &c.maps_released, &c.streams_created, &c.streams_started,
                        &c.streams_released, &c.buffers_handed_out, &c.buffers_returned,
                        &c.frames_mapped, &c.frames_unmapped, &c.frames_dropped}) {
    counter->store(0);
  }
  first_stream_ns().store(kNoStreamYet);
}

}  // namespace vdosim
