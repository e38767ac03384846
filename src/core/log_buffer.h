// The process's single log: the newest lines in memory for the API, each one
// echoed to standard output.
//
// Logging never waits for the output: a line is in memory (and so in the
// API's answers) at once, and is handed to a writer thread of the buffer's
// own through a bounded hand-off (kLogOutputBufferBytes). The writer writes
// without any lock held, so an output that stalls (the platform's log reader
// blocked, a terminal paused) stops only the writer. A line that finds the
// hand-off full is not written; once the output takes lines again, the
// writer logs "<n> log lines were not written to standard output". Lines
// reach the output whole and in the buffer's order.
//
// With repeat summaries on (the process turns them on at start), a message
// that comes again within kRepeatBurstGap of its last arrival is not written
// again: its first arrival is written verbatim and the repeats are counted,
// then written when a line that is not part of a burst is written, once the
// burst has gone quiet for kRepeatBurstGap, and while it goes on at the
// latest kRepeatSummaryPeriod after the message's last line (that period
// doubling up to kRepeatSummaryPeriodMax as the burst lasts). Several repeats
// become one line "<message> (repeated <n> times)"; a single repeat is written
// as the line itself. Either way the line carries the stamp of the message's
// last arrival, and held-back lines come out in the order of those arrivals,
// so stamps never go backwards and interleaved messages keep their order. A
// fault that logs a hundred lines a second thus costs a line a minute instead
// of pushing the whole log out in 20 s.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qb {

// A message that comes again sooner than this after its last arrival is a
// repeat.
inline constexpr std::chrono::milliseconds kRepeatBurstGap{1000};
// A burst that goes on gets its first summary line after this long; each line
// written for it doubles the wait for the next, up to kRepeatSummaryPeriodMax.
inline constexpr std::chrono::milliseconds kRepeatSummaryPeriod{10'000};
inline constexpr std::chrono::milliseconds kRepeatSummaryPeriodMax{60'000};
// How many different messages are followed for repeats at once: enough for
// both runs' fetch failures and their neighbours interleaving.
inline constexpr size_t kRepeatTrackedMessages = 8;
// Bytes of lines waiting for the output, beside the ones being written: with
// the pipe's own buffer, minutes of an ordinary log.
inline constexpr size_t kLogOutputBufferBytes = 128 * 1024;

class LogBuffer {
 public:
  // `out_fd` receives every line; tests pass a pipe, the process passes stdout.
  // `clock_us`: microseconds since the Unix epoch for the stamps and the
  // repeat timing; empty: the system clock. The writer thread starts with
  // the first line, with every signal blocked.
  explicit LogBuffer(size_t capacity, int out_fd = 1, std::function<long long()> clock_us = {},
                     size_t output_buffer_bytes = kLogOutputBufferBytes);
  // Writes what is waiting and stops the writer (tests; the process's buffer
  // is never destroyed).
  ~LogBuffer();

  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Stamps `message` with local time ("2024/03/05 14:07:09.042 message"), keeps
  // it, and hands it to the writer. Never waits for the output.
  void Log(std::string_view message);

  // Waits until every line logged before the call has been written (or its
  // write failed), or until `deadline`; true when they were.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  // Copies of the newest min(n, size) lines, older first; empty for n <= 0.
  // Summaries that are due are written first.
  std::vector<std::string> GetLog(long long n);

  // Turns repeat summaries on (see above); off at construction.
  void SummariseRepeats();
  // Writes the summaries that are due by now; the process calls it every
  // second so that the last burst before a quiet spell is summarised too.
  void WriteDueSummaries();

 private:
  struct Tracked {
    std::string message;
    long long last_seen_us = 0;
    long long last_written_us = 0;  // of its verbatim line or latest summary
    long long repeats = 0;          // arrivals since then, not yet written
    long long period_us = 0;        // of the next overdue summary
  };

  long long NowUs() const;
  // Stamps `message` with `stamp_us`, keeps it and hands it to the writer.
  // Lock held. `always_out`: past a full hand-off (the writer's own notice).
  void Append(long long stamp_us, std::string_view message, bool always_out = false);
  // Hands one line (with its line feed) to the writer, or counts it as not
  // written when the hand-off is full. Takes out_mu_.
  void HandOff(std::string_view line, bool always);
  void WriterLoop();
  // Writes what is held back of every burst that is due by `now_us` (all of
  // them when `all`), and of every burst whose last arrival came before a due
  // one's, oldest arrival first. Lock held.
  void WriteSummaries(long long now_us, bool all);
  void WriteSummary(long long now_us, Tracked& t);

  mutable std::shared_mutex mu_;
  std::deque<std::string> lines_;
  const size_t capacity_;
  const int out_fd_;
  const std::function<long long()> clock_us_;
  bool summarise_ = false;
  std::deque<Tracked> tracked_;  // least recently written verbatim first
  // Some tracked message has repeats not yet written; read without the lock.
  std::atomic<bool> pending_{false};

  // The hand-off to the writer, under out_mu_ (taken inside mu_, never the
  // other way round; nothing else is taken while it is held).
  const size_t output_buffer_bytes_;
  std::mutex out_mu_;
  std::condition_variable out_cv_;      // lines to write, or stop
  std::condition_variable written_cv_;  // a batch was written
  std::string waiting_;                 // whole lines, in buffer order
  uint64_t handed_ = 0;                 // lines handed to the writer so far
  uint64_t written_ = 0;                // of those, written (or failed)
  uint64_t not_written_ = 0;            // dropped since the last notice
  bool stop_ = false;
  std::thread writer_;
};

// Local-time stamp with truncated milliseconds: "YYYY/MM/DD hh:mm:ss.mmm".
std::string FormatLogStamp(long long unix_micros);

// The process-wide buffer of 2000 lines. Built on first use and never
// destroyed, so tasks still logging while the process exits stay safe.
LogBuffer& ProcessLog();

// Shorthand for ProcessLog().Log(message).
void Log(std::string_view message);

}  // namespace qb
