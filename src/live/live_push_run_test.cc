#include "live/live_push_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "capture/testing/fake_camera.h"
#include "live/testing/fake_publish_stream.h"
#include "live/testing/h264_fixture.h"

namespace qb {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeCamera;
using testing::FakePublishStream;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::PublishLog;

constexpr char kKey[] = "abcd-1234-efgh-5678";

FetchResult Picture(int64_t ts_us, bool key = true) {
  return Frame{key ? testing::KeyFrame() : testing::InterFrame(), ts_us};
}
FetchResult Failed(std::string text) { return FetchError{std::move(text)}; }
FetchResult Skip() { return SkippedFrame{}; }

// A scripted world around one run. Everything the run does lands in `events`
// in order; the run's waits return at once and are recorded.
struct World {
  StopSignal stop;
  std::vector<std::string> events;
  std::vector<std::string> lines;
  std::vector<milliseconds> waits;
  std::deque<FetchResult> frames;  // the camera gives these, then stops the run
  bool camera_fails = false;
  // Outcome of each connection attempt in turn: an error text, or "" for a
  // publisher whose write number `fail_write` fails (-1: never).
  struct Attempt {
    std::string error;
    int fail_write = -1;
    // How long the connection has been up (fake clock) when its first write
    // happens.
    milliseconds uptime{0};
  };
  int64_t clock_ms = 1'700'000'000'000;  // the fake clock: moves with the waits and uptimes
  std::deque<Attempt> attempts;          // when empty: attempts fail with "refused"
  int stop_at_wait = -1;                 // the wait (counting from 0) that sees the stop
  std::vector<std::shared_ptr<PublishLog>> publishers;
  LiveStatusBoard board;

  struct ClosingStream : FakePublishStream {
    World* w;
    int n;
    milliseconds uptime;
    ClosingStream(World* world, std::shared_ptr<PublishLog> log, int number, milliseconds up)
        : FakePublishStream(std::move(log)), w(world), n(number), uptime(up) {}
    Status WriteMetadata(const StreamMetadata& metadata) override {
      w->clock_ms += std::exchange(uptime, milliseconds(0)).count();
      return FakePublishStream::WriteMetadata(metadata);
    }
    void Close() override {
      if (!closed) w->events.push_back("publisher " + std::to_string(n) + " closed");
      closed = true;
      FakePublishStream::Close();
    }
    bool closed = false;
  };

  // Every wait of the run, the camera's pause included.
  void Wait(milliseconds ms) {
    waits.push_back(ms);
    clock_ms += ms.count();
    if (static_cast<int>(waits.size()) - 1 == stop_at_wait) stop.Stop();
  }

  LivePushRunDeps Deps() {
    LivePushRunDeps d;
    d.open_camera = [this]() -> std::unique_ptr<FrameFeed> {
      if (camera_fails) {
        lines.push_back("youtube: vdo_stream_new(H264) failed: no camera");
        return nullptr;
      }
      events.push_back("camera opened");
      lines.push_back("youtube: H.264 stream started");
      // The camera's own log line and pause land among the run's.
      CaptureHooks hooks;
      hooks.log = [this](std::string_view line) { lines.emplace_back(line); };
      hooks.pause = [this](milliseconds ms) { Wait(ms); };
      return std::make_unique<FakeCamera>(
          std::move(frames), stop, [this] { events.push_back("camera released"); },
          "youtube: ", std::move(hooks));
    };
    d.new_pusher = [this](std::string_view url, std::string_view key,
                          LogSink logf) -> Result<std::unique_ptr<Pusher>> {
      EXPECT_EQ(key, kKey);
      events.push_back("connect " + std::string(url));
      Attempt a{"youtube: dial 127.0.0.1:1: refused", -1};
      if (!attempts.empty()) {
        a = attempts.front();
        attempts.pop_front();
      }
      if (!a.error.empty()) return Error(a.error);
      auto log = std::make_shared<PublishLog>();
      log->fail_at = a.fail_write;
      publishers.push_back(log);
      const int n = static_cast<int>(publishers.size());
      return std::make_unique<Pusher>(std::make_unique<ClosingStream>(this, log, n, a.uptime),
                                      std::move(logf));
    };
    d.wait = [this](const StopSignal& s, milliseconds ms) {
      Wait(ms);
      return s.stopped();
    };
    d.log = [this](std::string_view line) { lines.emplace_back(line); };
    d.now_ms = [this] { return clock_ms; };
    d.status = &board;
    return d;
  }

  void Run(std::string_view url = "rtmp://127.0.0.1/live2") {
    RunLivePush(stop, url, kKey, Deps());
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(kKey)));
  }
};

TEST(LivePushRun, ConnectAttemptsBackOffUpTo32SecondsAndStartAgainAfterSuccess) {
  World w;
  for (int i = 0; i < 8; ++i) w.attempts.push_back({"youtube: dial h:1935: refused"});
  // Connects, lasts 10 s, then its first picture's write fails.
  w.attempts.push_back({"", 3, std::chrono::seconds(10)});
  w.attempts.push_back({"youtube: dial h:1935: refused"});
  w.frames = {Picture(0)};
  w.stop_at_wait = 9;
  w.Run();

  using namespace std::chrono_literals;
  EXPECT_THAT(w.waits, ElementsAre(1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s,  // failed attempts
                                   1s,                                  // after the write error
                                   1s));                                // back-off starts again
  std::vector<std::string> want = {"youtube: H.264 stream started"};
  for (const char* d : {"1s", "2s", "4s", "8s", "16s", "32s", "32s", "32s"}) {
    want.push_back(std::string("youtube: connect failed (retry in ") + d +
                   "): youtube: dial h:1935: refused");
  }
  want.push_back("youtube: connected to rtmp://127.0.0.1/live2");
  want.push_back("youtube: push error — reconnecting: write: broken pipe");
  want.push_back("youtube: connect failed (retry in 1s): youtube: dial h:1935: refused");
  EXPECT_EQ(w.lines, want);
}

TEST(LivePushRun, WriteErrorClosesThePublisherAndTheNextConnectionStartsAfresh) {
  World w;
  w.attempts = {{"", 3}, {"", -1}};  // the first publisher fails on its picture
  w.frames = {Picture(1'000'000), Picture(1'033'000, false), Picture(1'066'000, false)};
  w.Run();

  EXPECT_THAT(w.events, ElementsAre("camera opened", "connect rtmp://127.0.0.1/live2",
                                    "publisher 1 closed", "connect rtmp://127.0.0.1/live2",
                                    "publisher 2 closed", "camera released"));
  using namespace std::chrono_literals;
  EXPECT_THAT(w.waits, ElementsAre(1s));
  EXPECT_EQ(std::count(w.lines.begin(), w.lines.end(),
                       "youtube: push error — reconnecting: write: broken pipe"),
            1);
  // The second connection starts with no parameter sets: its inter frames are
  // dropped until the next key frame, so nothing goes out on it here.
  ASSERT_EQ(w.publishers.size(), 2u);
  EXPECT_TRUE(w.publishers[1]->sent.empty());
}

TEST(LivePushRun, StopIsHonouredInEveryWaitAndThePublisherClosesBeforeTheCamera) {
  struct Case {
    const char* name;
    std::deque<World::Attempt> attempts;
    std::deque<FetchResult> frames;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"during the back-off",
       {{"youtube: empty stream key"}},
       {},
       {"camera opened", "connect rtmp://127.0.0.1/live2", "camera released"}},
      {"during the pause after a write error",
       {{"", 0}},
       {Picture(0)},
       {"camera opened", "connect rtmp://127.0.0.1/live2", "publisher 1 closed",
        "camera released"}},
      {"during the pause after a failed fetch",
       {{"", -1}},
       {Failed("timeout")},
       {"camera opened", "connect rtmp://127.0.0.1/live2", "publisher 1 closed",
        "camera released"}},
  };
  for (const Case& c : cases) {
    World w;
    w.attempts = c.attempts;
    w.frames = c.frames;
    w.stop_at_wait = 0;
    w.Run();
    EXPECT_EQ(w.events, c.events) << c.name;
    EXPECT_EQ(w.waits.size(), 1u) << c.name;
  }
}

// The run fetches through the feed's shared fetch: a failed fetch's line,
// with the run's prefix, and its pause come out among the run's own.
TEST(LivePushRun, FetchErrorsAreLoggedAndPausedSkipsAreNot) {
  World w;
  w.attempts = {{"", -1}};
  w.frames = {Skip(), Failed("buffer timeout"), Skip(), Picture(0)};
  w.Run();
  EXPECT_THAT(w.lines, Contains("youtube: get_buffer: buffer timeout"));
  using namespace std::chrono_literals;
  EXPECT_THAT(w.waits, ElementsAre(10ms));
  ASSERT_EQ(w.publishers.size(), 1u);
  EXPECT_FALSE(w.publishers[0]->sent.empty());
}

TEST(LivePushRun, CameraThatCannotOpenEndsTheRunWithoutConnecting) {
  World w;
  w.camera_fails = true;
  w.Run();
  EXPECT_TRUE(w.events.empty());
  EXPECT_THAT(w.lines, ElementsAre("youtube: vdo_stream_new(H264) failed: no camera"));
}

TEST(LivePushRun, EmptyIngestURLIsLoggedAsTheDefault) {
  World w;
  w.attempts = {{"", -1}};
  w.Run("");
  EXPECT_THAT(w.lines, Contains("youtube: connected to rtmps://a.rtmps.youtube.com/live2"));
  EXPECT_THAT(w.events, Contains("connect "));  // ConnectPusher itself picks the default
}

TEST(LivePushRun, PublisherProblemsAreLoggedWithThePrefix) {
  World w;
  w.attempts = {{"", -1}};
  Frame bad{{}, 0};
  bad.data = testing::Cat({testing::kStartCode,
                           {0x67, 0x64, 0x00, 0x28, 0xAC},
                           testing::kStartCode,
                           testing::kPps64x48,
                           testing::kStartCode,
                           testing::kIdrSlice});
  w.frames = {bad};
  w.Run();
  EXPECT_THAT(w.lines, Contains(HasSubstr("youtube: avcC build failed: ")));
}

TEST(LivePushRun, KeyQuotedByTheURLOrAServerIsMaskedInEveryLine) {
  World w;
  const std::string quoted = std::string("youtube: rtmp connect: Connect is rejected: ") +
                             "description: bad tcUrl rtmp://h/live2/" + kKey;
  w.attempts = {{quoted}, {"", 0}};
  w.frames = {Picture(0)};
  w.stop_at_wait = 1;
  RunLivePush(w.stop, std::string("rtmp://127.0.0.1/live2/") + kKey, kKey, w.Deps());
  EXPECT_THAT(w.lines, Contains("youtube: connected to rtmp://127.0.0.1/live2/<stream key>"));
  EXPECT_THAT(w.lines, Contains("youtube: connect failed (retry in 1s): youtube: rtmp connect: "
                                "Connect is rejected: description: bad tcUrl "
                                "rtmp://h/live2/<stream key>"));
  for (const std::string& line : w.lines) EXPECT_THAT(line, Not(HasSubstr(kKey)));
}

// A server that takes publish and then drops the stream at once is not
// dialled every second: a connection shorter than 10 s is a failed attempt.
TEST(LivePushRun, ShortConnectionsKeepDoublingTheBackOff) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::deque<World::Attempt> attempts;
    std::vector<milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {"each connection breaks at once", {{"", 3}, {"", 3}, {"", 3}, {"", 3}}, {1s, 2s, 4s, 8s}},
      {"just under 10 s is still short", {{"", 3, 9999ms}, {"", 3, 9999ms}}, {1s, 2s}},
      {"rejections and short connections share one back-off",
       {{"youtube: publish rejected: NetStream.Publish.BadName"},
        {"", 3},
        {"", 3, 10s},
        {"refused"}},
       {1s, 2s, 1s, 1s}},
  };
  for (const Case& c : cases) {
    World w;
    w.attempts = c.attempts;
    for (int i = 0; i < 8; ++i) w.frames.push_back(Picture(i * 33'000));
    w.stop_at_wait = static_cast<int>(c.waits.size()) - 1;
    w.Run();
    EXPECT_EQ(w.waits, c.waits) << c.name;
  }
}

TEST(LivePushRun, StatusBoardFollowsTheRun) {
  World w;
  w.attempts = {{"youtube: dial h:1935: refused"}, {"", 6, std::chrono::seconds(12)}};
  for (int i = 0; i < 4; ++i) w.frames.push_back(Picture(i * 33'000, i == 0));
  w.stop_at_wait = 1;
  const int64_t start_ms = w.clock_ms;
  w.Run();
  const LiveStatus st = w.board.Snapshot(w.clock_ms);
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.connected);
  EXPECT_FALSE(st.connected_since_ms);
  EXPECT_EQ(st.reconnects, 1);
  EXPECT_EQ(st.frames_sent, 1);  // the second picture's write failed
  EXPECT_EQ(st.last_error, "write: broken pipe");
  EXPECT_EQ(w.clock_ms, start_ms + 1'000 + 12'000 + 1'000);
}

TEST(LivePushRun, IngestURLIsLoggedWithoutUserInformationAndQuery) {
  World w;
  w.attempts = {{"", -1}};
  w.Run(std::string("rtmps://user:t0ken@live.example/app/") + kKey + "?auth=s1gnature");
  EXPECT_THAT(w.lines, Contains("youtube: connected to rtmps://live.example/app/<stream key>"));
  for (const std::string& line : w.lines) {
    EXPECT_THAT(line, Not(HasSubstr("t0ken")));
    EXPECT_THAT(line, Not(HasSubstr("s1gnature")));
  }
}

TEST(LivePushRun, DurationTextIsWholeSeconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(DurationText(1s), "1s");
  EXPECT_EQ(DurationText(32s), "32s");
}

}  // namespace
}  // namespace qb
