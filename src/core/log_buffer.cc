#include "core/log_buffer.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace qb {
namespace {

// Blocks for as long as the output does; only the writer thread calls it.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {  // an output left non-blocking
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;  // a failed write is ignored: the lines are still kept in memory
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// A thread with every signal blocked: the process's termination signals are
// for its signal watcher alone.
std::thread StartWithSignalsBlocked(std::function<void()> body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t(std::move(body));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

long long Micros(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

long long NowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Built during static initialisation so every step of start-up can log.
[[maybe_unused]] LogBuffer& process_log = ProcessLog();

}  // namespace

std::string FormatLogStamp(long long unix_micros) {
  long long secs = unix_micros / 1000000;
  long long micros = unix_micros % 1000000;
  if (micros < 0) {  // floor for times before the epoch
    micros += 1000000;
    --secs;
  }
  const auto t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros / 1000));
  return buf;
}

LogBuffer::LogBuffer(size_t capacity, int out_fd, std::function<long long()> clock_us,
                     size_t output_buffer_bytes)
    : capacity_(capacity),
      out_fd_(out_fd),
      clock_us_(std::move(clock_us)),
      output_buffer_bytes_(output_buffer_bytes) {}

LogBuffer::~LogBuffer() {
  {
    std::lock_guard lock(out_mu_);
    stop_ = true;
  }
  out_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

long long LogBuffer::NowUs() const { return clock_us_ ? clock_us_() : NowMicros(); }

void LogBuffer::Append(long long stamp_us, std::string_view message, bool always_out) {
  std::string line = FormatLogStamp(stamp_us);
  line.reserve(line.size() + 2 + message.size());
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  HandOff(line, always_out);
  line.pop_back();
  lines_.push_back(std::move(line));
  while (lines_.size() > capacity_) lines_.pop_front();
}

void LogBuffer::HandOff(std::string_view line, bool always) {
  std::lock_guard lock(out_mu_);
  if (!always && waiting_.size() + line.size() > output_buffer_bytes_) {
    ++not_written_;
    return;
  }
  waiting_.append(line);
  ++handed_;
  if (!writer_.joinable()) writer_ = StartWithSignalsBlocked([this] { WriterLoop(); });
  out_cv_.notify_one();
}

void LogBuffer::WriterLoop() {
  std::string batch;
  for (;;) {
    uint64_t batch_end;
    {
      std::unique_lock lock(out_mu_);
      out_cv_.wait(lock, [this] { return !waiting_.empty() || stop_; });
      if (waiting_.empty()) return;  // stopping, and everything written
      batch.clear();
      batch.swap(waiting_);
      batch_end = handed_;
    }
    WriteAll(out_fd_, batch.data(), batch.size());
    uint64_t lost;
    {
      std::lock_guard lock(out_mu_);
      written_ = batch_end;
      lost = std::exchange(not_written_, 0);
    }
    written_cv_.notify_all();
    // The output moved again: say how many lines it missed, once, in its place.
    if (lost > 0) {
      std::unique_lock lock(mu_);
      const long long now = NowUs();
      WriteSummaries(now, true);
      Append(now, std::to_string(lost) + " log lines were not written to standard output", true);
    }
  }
}

bool LogBuffer::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(out_mu_);
  const uint64_t target = handed_;
  return written_cv_.wait_until(lock, deadline, [&] { return written_ >= target; });
}

void LogBuffer::WriteSummary(long long now_us, Tracked& t) {
  if (t.repeats == 1) {
    Append(t.last_seen_us, t.message);
  } else {
    Append(t.last_seen_us, t.message + " (repeated " + std::to_string(t.repeats) + " times)");
  }
  t.repeats = 0;
  t.last_written_us = now_us;
  t.period_us = std::min(2 * t.period_us, Micros(kRepeatSummaryPeriodMax));
}

void LogBuffer::WriteSummaries(long long now_us, bool all) {
  if (!pending_.load()) return;
  std::vector<Tracked*> held;
  for (Tracked& t : tracked_) {
    if (t.repeats > 0) held.push_back(&t);
  }
  std::stable_sort(held.begin(), held.end(), [](const Tracked* a, const Tracked* b) {
    return a->last_seen_us < b->last_seen_us;
  });
  // Everything up to the newest due burst goes out, so that a burst held back
  // never follows a later one.
  size_t end = all ? held.size() : 0;
  for (size_t i = 0; i < held.size() && !all; ++i) {
    const Tracked& t = *held[i];
    const bool quiet = now_us - t.last_seen_us >= Micros(kRepeatBurstGap);
    const bool overdue = now_us - t.last_written_us >= t.period_us;
    if (quiet || overdue) end = i + 1;
  }
  for (size_t i = 0; i < end; ++i) WriteSummary(now_us, *held[i]);
  pending_ = end < held.size();
}

void LogBuffer::Log(std::string_view message) {
  std::unique_lock lock(mu_);
  const long long now = NowUs();
  if (!summarise_) {
    Append(now, message);
    return;
  }
  auto it = std::find_if(tracked_.begin(), tracked_.end(),
                         [&](const Tracked& t) { return t.message == message; });
  if (it != tracked_.end() && now - it->last_seen_us < Micros(kRepeatBurstGap)) {
    // A repeat within its burst: counted, and summarised once overdue.
    it->last_seen_us = now;
    ++it->repeats;
    pending_ = true;
    WriteSummaries(now, false);
    return;
  }
  // A line of its own: every burst so far is summarised ahead of it, so the
  // log keeps its order of events.
  WriteSummaries(now, true);
  Append(now, message);
  if (it != tracked_.end()) {
    tracked_.erase(it);
  } else if (tracked_.size() == kRepeatTrackedMessages) {
    tracked_.pop_front();
  }
  tracked_.push_back({std::string(message), now, now, 0, Micros(kRepeatSummaryPeriod)});
}

void LogBuffer::SummariseRepeats() {
  std::unique_lock lock(mu_);
  summarise_ = true;
}

void LogBuffer::WriteDueSummaries() {
  if (!pending_.load()) return;
  std::unique_lock lock(mu_);
  WriteSummaries(NowUs(), false);
}

std::vector<std::string> LogBuffer::GetLog(long long n) {
  WriteDueSummaries();
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (n <= 0) return out;
  // Compared before narrowing: on a 32-bit camera size_t would cut n = 2^32 + 1 to 1.
  const size_t k =
      static_cast<unsigned long long>(n) < lines_.size() ? static_cast<size_t>(n) : lines_.size();
  out.reserve(k);
  for (auto it = lines_.end() - static_cast<std::ptrdiff_t>(k); it != lines_.end(); ++it) {
    out.push_back(*it);
  }
  return out;
}

LogBuffer& ProcessLog() {
  static LogBuffer* const kLog = new LogBuffer(2000);
  return *kLog;
}

void Log(std::string_view message) { ProcessLog().Log(message); }

}  // namespace qb
