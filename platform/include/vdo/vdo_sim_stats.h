// Process-wide counters of the simulated camera, for tests that prove every
// buffer goes back at once and every stream is released exactly once.
// Counters only grow; compare two snapshots or ResetStats() first.
#pragma once

#include <cstdint>

namespace vdosim {

struct Stats {
  uint64_t maps_created = 0;
  uint64_t maps_released = 0;
  uint64_t streams_created = 0;   // vdo_stream_new succeeded
  uint64_t streams_started = 0;   // vdo_stream_start succeeded
  uint64_t streams_released = 0;  // last reference dropped
  uint64_t buffers_handed_out = 0;
  uint64_t buffers_returned = 0;
  uint64_t frames_mapped = 0;  // vdo_frame_memmap gave an address
  uint64_t frames_unmapped = 0;
  uint64_t frames_dropped = 0;  // due while the pool was full (real-time mode)
};

Stats GetStats();
// Only while no stream exists, or the invariants above stop holding. Also
// forgets when the first stream was created (the origin of
// Config::fail_get_buffer_from_ms).
void ResetStats();

}  // namespace vdosim
