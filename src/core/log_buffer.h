// The process's single log: the newest lines in memory for the API, each one
// echoed to standard output as it is recorded.
#pragma once

#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

class LogBuffer {
 public:
  // `out_fd` receives every line; tests pass a pipe, the process passes stdout.
  explicit LogBuffer(size_t capacity, int out_fd = 1);

  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Stamps `message` with local time ("2024/03/05 14:07:09.042 message"), keeps
  // it, and writes it to the output. The lock is held across the write so that
  // lines reach the output in buffer order and never interleave.
  void Log(std::string_view message);

  // Copies of the newest min(n, size) lines, older first; empty for n <= 0.
  std::vector<std::string> GetLog(long long n) const;

 private:
  mutable std::shared_mutex mu_;
  std::deque<std::string> lines_;
  const size_t capacity_;
  const int out_fd_;
};

// Local-time stamp with truncated milliseconds: "YYYY/MM/DD hh:mm:ss.mmm".
std::string FormatLogStamp(long long unix_micros);

// The process-wide buffer of 2000 lines. Built on first use and never
// destroyed, so tasks still logging while the process exits stay safe.
LogBuffer& ProcessLog();

// Shorthand for ProcessLog().Log(message).
void Log(std::string_view message);

}  // namespace qb
