// The process's own figures for the metrics action, read from /proc/self on
// each request: a few small reads, no state kept.
#pragma once

#include <cstdint>
#include <string>

namespace qb {

struct ProcessFigures {
  int64_t resident_bytes = 0;   // resident set size
  int64_t open_fds = 0;         // entries of /proc/self/fd
  int64_t threads = 0;          // the kernel's num_threads
  double uptime_seconds = 0.0;  // since the process started
};

// Missing or unreadable files leave their figures at 0. `proc` is the
// /proc directory ("/proc" in production; tests give a fixture).
ProcessFigures ReadProcessFigures(const std::string& proc = "/proc");

// From the texts of <proc>/self/stat, <proc>/self/statm and <proc>/uptime
// (each may be empty): the figures other than open_fds. `page_bytes` and
// `ticks_per_second` are the system's (sysconf).
ProcessFigures ParseProcessFigures(const std::string& stat, const std::string& statm,
                                   const std::string& uptime, int64_t page_bytes,
                                   int64_t ticks_per_second);

}  // namespace qb
