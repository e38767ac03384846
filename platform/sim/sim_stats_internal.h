// The simulator's live counters and configuration snapshot, shared by its
// source files.
#pragma once

#include <atomic>
#include <cstdint>

#include "vdo/vdo_sim_config.h"
#include "vdo/vdo_sim_stats.h"

namespace vdosim {

struct Counters {
  std::atomic<uint64_t> maps_created{0};
  std::atomic<uint64_t> maps_released{0};
  std::atomic<uint64_t> streams_created{0};
  std::atomic<uint64_t> streams_started{0};
  std::atomic<uint64_t> streams_released{0};
  std::atomic<uint64_t> buffers_handed_out{0};
  std::atomic<uint64_t> buffers_returned{0};
  std::atomic<uint64_t> frames_mapped{0};
  std::atomic<uint64_t> frames_unmapped{0};
  std::atomic<uint64_t> frames_dropped{0};
};

Counters& counters();

// The clock reading (ns) at which the process's first stream was created,
// the origin of time-based faults; kNoStreamYet before. ResetStats clears it.
inline constexpr int64_t kNoStreamYet = INT64_MIN;
std::atomic<int64_t>& first_stream_ns();

// The settings for a stream created now: SetConfig's, else the environment's.
Config CurrentConfig();

}  // namespace vdosim
