// The process's soft memory ceiling. Nothing ever fails an allocation because
// of it: a watchdog samples the resident size and hands free heap memory back
// to the system when the size nears the ceiling.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "app/repeating_task.h"

namespace qb {

// 80 MiB.
inline constexpr size_t kMemoryCeilingBytes = 0x5000000;

// The process's resident set size in bytes, from /proc/self/statm; 0 when it
// cannot be read.
size_t ReadResidentBytes();

class MemoryCeiling {
 public:
  struct Options {
    size_t ceiling_bytes = kMemoryCeilingBytes;
    std::chrono::milliseconds check_interval{1000};
    // Trimming starts at this share of the ceiling.
    double trim_at = 0.875;
    std::function<size_t()> resident = ReadResidentBytes;
    std::function<void()> trim;  // default: give free heap back (malloc_trim)
  };

  // Limits the allocator's arenas (threads share a few instead of each
  // growing its own) and starts the watchdog thread.
  explicit MemoryCeiling(Options options);
  void Stop() { task_->Stop(); }

 private:
  std::unique_ptr<RepeatingTask> task_;
};

}  // namespace qb
