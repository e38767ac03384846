/*
 * Formats a microsecond wall-clock stamp, appends the INFO tag and the message, and writes the
 * line to standard error.
 */
#include "rtmp/diagnostic_log.h"

#include <unistd.h>

#include <chrono>
#include <string>

#include "core/log_buffer.h"

namespace qb::rtmp {

void DiagnosticInfo(std::string_view message) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string line = FormatLogStamp(micros);
  line.append(" INFO ").append(message).push_back('\n');
  size_t off = 0;
  // A short write advances `off` and writes only the remainder; a zero-byte or failed write drops
  // the rest of the line.
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;  // nowhere else to report it
    off += static_cast<size_t>(n);
  }
}

}  // namespace qb::rtmp
