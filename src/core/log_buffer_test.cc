/*
 * Tests LogBuffer by writing into a pipe that PipeLog drains on a reader thread, so the bytes on
 * the output can be compared with what GetLog returns. The cases cover the line capacity, the
 * bounds of GetLog, lines stored as passed, a failed or stalled output, ordering under concurrent
 * loggers, repeat summaries driven by an injected clock, and the stamp format under a fixed time
 * zone. Output is only compared after Finish, which waits for the writer with Flush and then
 * closes the write end so that the reader sees end of file.
 */
#include "core/log_buffer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

// A LogBuffer that writes into a pipe, with the pipe drained on a thread of
// its own so that writers never block on a full pipe.
class PipeLog {
 public:
  // The pipe is made first because the LogBuffer is given its write end; the reader thread then
  // runs until read returns 0 or fails, which Finish brings about by closing that end.
  explicit PipeLog(size_t capacity, std::function<long long()> clock_us = {},
                   size_t output_buffer_bytes = kLogOutputBufferBytes) {
    int fds[2];
    // Without a pipe no case in the file can run, so the process stops here.
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    log_ =
        std::make_unique<LogBuffer>(capacity, write_fd_, std::move(clock_us), output_buffer_bytes);
    // The reader appends to output_ without a lock; Finish reads output_ only after joining the
    // thread, and the join orders those accesses.
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(read_fd_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
    });
  }
  // A test that never calls Finish still gets the flush check, and the reader is joined before the
  // members are destroyed.
  ~PipeLog() {
    if (reader_.joinable()) Finish();
  }
  LogBuffer& log() { return *log_; }

  // Closes the writing end once every line is out, and returns everything
  // written.
  std::string Finish() {
    // The flush must come before the close: closing first could cut off lines the writer still
    // holds.
    EXPECT_TRUE(log_->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    close(write_fd_);
    reader_.join();
    close(read_fd_);
    return output_;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::unique_ptr<LogBuffer> log_;
  std::thread reader_;
  std::string output_;
};

// Splits on line feeds, so "a\nb\n" gives {"a", "b"}; a trailing piece without a line feed is left
// out and flagged by the check below.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_EQ(start, text.size()) << "output ends with a line feed";
  return lines;
}

// The message part of a stored line: after "YYYY/MM/DD hh:mm:ss.mmm ".
std::string MessageOf(const std::string& line) { return line.substr(24); }

// 2001 lines into room for 2000: m1 leaves the memory but still reaches the output, and
// GetLog(5000) is clamped to the 2000 kept.
TEST(LogBufferTest, KeepsTheNewestLinesUpToItsCapacity) {
  PipeLog p(2000);
  for (int i = 1; i <= 2001; ++i) p.log().Log("m" + std::to_string(i));
  const auto lines = p.log().GetLog(5000);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(MessageOf(lines.front()), "m2");
  EXPECT_EQ(MessageOf(lines.back()), "m2001");
  EXPECT_EQ(SplitLines(p.Finish()).size(), 2001u) << "every line reaches the output";
}

// GetLog(3) with only two lines returns both; zero and negative counts give nothing.
TEST(LogBufferTest, GetLogReturnsAtMostTheNewestNOlderFirst) {
  PipeLog p(10);
  p.log().Log("first");
  p.log().Log("second");
  const auto three = p.log().GetLog(3);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(MessageOf(three[0]), "first");
  EXPECT_EQ(MessageOf(three[1]), "second");
  const auto one = p.log().GetLog(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(MessageOf(one[0]), "second");
  EXPECT_TRUE(p.log().GetLog(0).empty());
  EXPECT_TRUE(p.log().GetLog(-5).empty());
  // More than a 32-bit size_t holds: still all of them, not n's low 32 bits.
  EXPECT_EQ(p.log().GetLog((1LL << 32) + 1).size(), 2u);
}

// An empty message still keeps the stamp and the blank, 24 characters in all.
TEST(LogBufferTest, StoresStampBlankAndMessageAsPassed) {
  PipeLog p(10);
  p.log().Log("");
  p.log().Log("two\nlines \xE2\x80\x94 one entry");
  const auto lines = p.log().GetLog(2);
  ASSERT_EQ(lines.size(), 2u);
  const std::regex stamp_and_blank(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
  EXPECT_TRUE(std::regex_match(lines[0], stamp_and_blank)) << lines[0];
  EXPECT_EQ(MessageOf(lines[1]), "two\nlines \xE2\x80\x94 one entry");
  // The output is compared whole rather than through SplitLines because the embedded line feed
  // reaches the output as it stands.
  EXPECT_EQ(p.Finish(), lines[0] + "\n" + lines[1] + "\n");
}

// With the read end closed the write fails with an error, since SIGPIPE is ignored; the writer
// gives up on that batch and the line stays readable through GetLog.
TEST(LogBufferTest, KeepsLinesWhenTheOutputIsGone) {
  // The process ignores SIGPIPE (a write to a closed peer is an error, never
  // a death); so does this test, to see the failed write being ignored.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  {
    // The block ends the LogBuffer, joining its writer, before the descriptor it writes to is
    // closed.
    LogBuffer log(4, fds[1]);
    log.Log("into a closed pipe");
    ASSERT_EQ(log.GetLog(1).size(), 1u);
    EXPECT_EQ(MessageOf(log.GetLog(1)[0]), "into a closed pipe");
  }
  close(fds[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

// Four threads log at once, and the output must equal the buffer line for line.
TEST(LogBufferTest, ConcurrentWritersProduceWholeLinesInBufferOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  // Room for every line at once: the writers may well outrun the output.
  PipeLog p(kThreads * kPerThread, {}, 1 << 20);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&p, t] {
      // Long enough messages that an unlocked writer would split them.
      const std::string pad(200, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        p.log().Log("t" + std::to_string(t) + " " + std::to_string(i) + " " + pad);
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto buffered = p.log().GetLog(kThreads * kPerThread);
  const auto written = SplitLines(p.Finish());
  ASSERT_EQ(buffered.size(), static_cast<size_t>(kThreads * kPerThread));
  // The buffer order and the output order come from the same Append under mu_, so a difference
  // would mean lines reordered or split on their way out.
  EXPECT_EQ(written, buffered) << "the output holds the buffer's lines in the buffer's order";

  // next[t] is the index the next line of thread t must carry.
  std::vector<int> next(kThreads, 0);
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} t(\d) (\d+) ([a-d]{200}))");
  for (const auto& line : written) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const auto t = static_cast<size_t>(std::stoi(m[1]));  // one digit: 0 to 9
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "each writer's lines stay in its order";
    EXPECT_EQ(m[3].str(), std::string(200, static_cast<char>('a' + t)));
  }
}

// An output that takes nothing (a pipe nobody reads) stops neither a logger
// nor a reader; what did not fit is counted and said once output moves again.
TEST(LogBufferTest, AStalledOutputStopsNoLoggerAndLostLinesAreCounted) {
  // The pipe is shrunk to 4096 bytes so that it fills almost at once; with an 8 KiB hand-off and
  // lines of about 110 bytes, only some 70 lines fit while nobody reads, and most of the 5000 are
  // dropped.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  constexpr int kLines = 5000;
  // A null clock gives an empty std::function, so the stamps come from the system clock.
  auto log = std::make_unique<LogBuffer>(kLines, fds[1], nullptr, 8 * 1024);
  auto logged = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) log->Log("m" + std::to_string(i) + std::string(80, '.'));
  });
  ASSERT_EQ(logged.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a logger waited for the stalled output";
  const auto newest = log->GetLog(1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(MessageOf(newest[0]).substr(0, 5), "m4999");
  // The writer is stuck on the full pipe, so a short flush must fail.
  EXPECT_FALSE(log->Flush(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));

  // The reader comes back.
  std::string output;
  // Once this reader drains the pipe the writer finishes its batch and then logs the count of
  // dropped lines as a notice.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  });
  ASSERT_TRUE(log->Flush(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  // The LogBuffer destructor writes "after" before joining the writer, and only then is the write
  // end closed so that the reader ends.
  log->Log("after");
  log.reset();  // writes what waits
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // A line is a numbered message, a notice or "after"; anything else means a line was split or
  // mixed.
  const std::regex line(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (m(\d+)\.{80}|(\d+) log lines were not written to standard output|after))");
  int written = 0;
  int notices = 0;
  long long lost = 0;
  int last = -1;
  for (const std::string& l : SplitLines(output)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << "a whole line: " << l.substr(0, 120);
    // The numbers may skip, where lines were dropped, but must rise.
    if (m[2].matched) {
      EXPECT_GT(std::stoi(m[2]), last) << "in the order logged";
      last = std::stoi(m[2]);
      ++written;
    } else if (m[3].matched) {
      ++notices;
      lost += std::stoll(m[3]);
    }
  }
  // Once the reader is back (a notice may also come in a brief moment when
  // the output moved before the pipe was full).
  EXPECT_GE(notices, 1);
  EXPECT_GT(lost, 0);
  // Notices and "after" are left out of the count, so the numbered lines written plus the counts
  // in the notices must come to exactly 5000.
  EXPECT_EQ(written + lost, kLines) << "every line written or counted";
}

// Each case feeds messages at set times through an injected clock and compares both the messages
// and their stamps. For instance, in the burst case A comes at 0 and is written, A at 10 to 40 is
// counted, and B at 50 first writes "A (repeated 4 times)" stamped 40, then B.
TEST(LogBufferTest, SummarisesBurstsOfARepeatedLine) {
  // Messages at their times (ms); "tick" is the process's once-a-second
  // WriteDueSummaries, "get" a reader's GetLog, instead of a message. `out_ms`,
  // when given, holds the stamp of each line of `out`.
  struct Entry {
    long long ms;
    std::string message;
  };
  struct Case {
    const char* name;
    bool summarise;
    std::vector<Entry> in;
    std::vector<std::string> out;
    std::vector<long long> out_ms = {};
  };
  // One line every 100 ms for 200 s, then another.
  std::vector<Entry> flood;
  // 2001 arrivals of A. Trace: A at 0 is written; at 10,000 ms A is overdue by the 10 s period,
  // giving 100 repeats, and the period doubles to 20 s; then 200 at 30,000, 400 at 70,000, and
  // with the period capped at 60 s, 600 at 130,000 and at 190,000; B at 200,050 writes the 100
  // left, stamped 200,000.
  for (long long ms = 0; ms <= 200'000; ms += 100) flood.push_back({ms, "A"});
  flood.push_back({200'050, "B"});
  // Two floods whose summaries have come to differ in period: B's comes due
  // while A's, begun earlier, is still held.
  std::vector<Entry> due_after_other;
  // A is summarised at 10,000 ms and its next summary waits until 30,000; B starts at 10,050 and
  // comes due at 20,050, when A's 100 repeats, last seen at 20,000, must be written ahead of B's
  // to keep the stamps in order.
  for (long long ms = 0; ms <= 20'000; ms += 100) {
    due_after_other.push_back({ms, "A"});
    if (ms >= 10'000) due_after_other.push_back({ms + 50, "B"});
  }
  // In the quiet-burst case the A at 2000 arrives 1980 ms after the last one and so is a new line;
  // in the tick case the summary appears only at 1010, exactly 1000 ms after the last A; in the
  // last case the eighth new message pushes A out of the eight followed, so A at 9 is written
  // again.
  const std::vector<Case> cases = {
      {"off: every line as it comes", false, {{0, "A"}, {10, "A"}, {20, "A"}}, {"A", "A", "A"}},
      {"a burst is written once, then summarised before the next line",
       true,
       {{0, "A"}, {10, "A"}, {20, "A"}, {30, "A"}, {40, "A"}, {50, "B"}},
       {"A", "A (repeated 4 times)", "B"},
       {0, 40, 50}},
      {"repeats a second or more apart are lines of their own",
       true,
       {{0, "A"}, {1000, "A"}, {2500, "A"}},
       {"A", "A", "A"}},
      {"a single repeat is written as the line itself, at its own time",
       true,
       {{0, "A"}, {10, "A"}, {50, "B"}},
       {"A", "A", "B"},
       {0, 10, 50}},
      {"a burst that went quiet is written ahead of its next line",
       true,
       {{0, "A"}, {10, "A"}, {20, "A"}, {2000, "A"}, {2010, "A"}, {5000, "A"}},
       {"A", "A (repeated 2 times)", "A", "A", "A"},
       {0, 20, 2000, 2010, 5000}},
      {"a flood gets summaries 10, 20 and 40 s apart, then one a minute",
       true,
       flood,
       {"A", "A (repeated 100 times)", "A (repeated 200 times)", "A (repeated 400 times)",
        "A (repeated 600 times)", "A (repeated 600 times)", "A (repeated 100 times)", "B"},
       {0, 10'000, 30'000, 70'000, 130'000, 190'000, 200'000, 200'050}},
      {"two interleaved bursts are both summarised, in the order they began",
       true,
       {{0, "A"}, {5, "B"}, {10, "A"}, {15, "B"}, {20, "A"}, {25, "B"}, {30, "C"}},
       {"A", "B", "A (repeated 2 times)", "B (repeated 2 times)", "C"}},
      {"two lines alternating once come out as they came",
       true,
       {{0, "A"}, {5, "B"}, {10, "A"}, {15, "B"}, {30, "C"}},
       {"A", "B", "A", "B", "C"},
       {0, 5, 10, 15, 30}},
      {"held lines come out in the order they last came, not first came",
       true,
       {{0, "A"}, {5, "B"}, {10, "B"}, {15, "A"}, {30, "C"}},
       {"A", "B", "B", "A", "C"},
       {0, 5, 10, 15, 30}},
      {"three lines alternating per segment keep each first line and every repeat",
       true,
       {{0, "A"},
        {1, "B"},
        {2, "C"},
        {500, "A"},
        {501, "B"},
        {502, "C"},
        {1000, "A"},
        {1001, "B"},
        {1200, "C"},
        {1300, "D"}},
       {"A", "B", "C", "A (repeated 2 times)", "B (repeated 2 times)", "C (repeated 2 times)", "D"},
       {0, 1, 2, 1000, 1001, 1200, 1300}},
      {"a burst that comes due takes the lines held before it along",
       true,
       due_after_other,
       {"A", "A (repeated 100 times)", "B", "A (repeated 100 times)", "B (repeated 100 times)"},
       {0, 10'000, 10'050, 20'000, 20'050}},
      {"the tick writes a held line once the burst has been quiet for 1 s",
       true,
       {{0, "A"}, {10, "A"}, {500, "tick"}, {1009, "tick"}, {1010, "tick"}, {1500, "tick"}},
       {"A", "A"},
       {0, 10}},
      {"so does a reader",
       true,
       {{0, "A"}, {10, "A"}, {20, "A"}, {1020, "get"}},
       {"A", "A (repeated 2 times)"},
       {0, 20}},
      {"a message that fell out of the followed ones is a new line",
       true,
       {{0, "A"},
        {1, "1"},
        {2, "2"},
        {3, "3"},
        {4, "4"},
        {5, "5"},
        {6, "6"},
        {7, "7"},
        {8, "8"},
        {9, "A"}},
       {"A", "1", "2", "3", "4", "5", "6", "7", "8", "A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed epoch time; only differences from it matter, since stamps are checked through
    // FormatLogStamp in the same time zone.
    long long now_us = 1'700'000'000'000'000;
    const long long start_us = now_us;
    // The clock lambda reads now_us by reference, so each entry moves the time the buffer sees.
    PipeLog p(2000, [&] { return now_us; });
    if (c.summarise) p.log().SummariseRepeats();
    for (const Entry& e : c.in) {
      now_us = start_us + e.ms * 1000;
      if (e.message == "tick") {
        p.log().WriteDueSummaries();
      } else if (e.message == "get") {
        p.log().GetLog(1);
      } else {
        p.log().Log(e.message);
      }
    }
    // This GetLog runs at the time of the last entry, so it also writes whatever summaries are due
    // by then.
    const auto lines = p.log().GetLog(2000);
    std::vector<std::string> messages;
    std::vector<std::string> stamps;
    for (const auto& line : lines) {
      messages.push_back(MessageOf(line));
      stamps.push_back(line.substr(0, 23));
    }
    EXPECT_EQ(messages, c.out);
    if (!c.out_ms.empty()) {
      std::vector<std::string> want;
      for (long long ms : c.out_ms) want.push_back(FormatLogStamp(start_us + ms * 1000));
      EXPECT_EQ(stamps, want);
    }
    // The stamp's zero-padded fixed-width form sorts as text in time order.
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << "stamps never go backwards";
    std::vector<std::string> written = SplitLines(p.Finish());
    EXPECT_EQ(written, lines) << "the output holds the same lines";
  }
}

// Stamps are local time, so the zone is fixed for each test and the previous TZ put back
// afterwards; tzset makes localtime_r see each change.
class LogStampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz != nullptr) saved_tz_ = tz;
    setenv("TZ", "CET-1", 1);  // one hour east of UTC, no daylight saving
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Left empty when TZ was unset, so that TearDown unsets it instead of setting an empty value.
  std::optional<std::string> saved_tz_;
};

// 42800 µs gives .042 and 999900 gives .999 (truncated, never rounded up into the next second);
// ten hours on crosses local midnight into the next day; -1 µs is floored to the last millisecond
// before the epoch.
TEST_F(LogStampTest, RendersLocalTimeWithTruncatedMilliseconds) {
  // 2024-03-05 13:07:09 UTC, i.e. 14:07:09 local.
  constexpr long long kBase = 1709644029LL * 1000000;
  const struct {
    long long micros;
    const char* want;
  } cases[] = {
      {kBase + 42800, "2024/03/05 14:07:09.042"},
      {kBase + 999900, "2024/03/05 14:07:09.999"},
      {kBase, "2024/03/05 14:07:09.000"},
      {kBase + 10 * 3600 * 1000000LL, "2024/03/06 00:07:09.000"},
      {-1, "1970/01/01 00:59:59.999"},  // before the epoch: floor, not toward zero
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLogStamp(c.micros), c.want);
}

}  // namespace
}  // namespace qb
