/*
 * Tests OpenFrameSource, OpenCameraFeed and RunCaptureLoop against the simulated camera of the
 * SimCameraTest fixture. Each test sets the simulator's failures or pacing with Use, drives the
 * feed, and checks the logged lines, the recorded pauses, the frames' pictures and timestamps, and
 * the simulator's stream and buffer counts. Recorder captures the hooks' output in place of the
 * real log and sleep, so failure paths run without waiting. StreamsHeld and ExpectNothingHeld
 * confirm that streams and buffers go back to the simulator.
 */
#include "capture/capture_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/camera_feed.h"
#include "capture/testing/sim_fixture.h"

namespace qb {
namespace {

using testing::SimCameraTest;
using vdosim::GetStats;

// Hooks that keep every log line and every pause.
struct Recorder {
  std::vector<std::string> lines;
  std::vector<std::chrono::milliseconds> pauses;

  // The third member is left empty, so that hook keeps its default.
  CaptureHooks hooks() {
    return {[this](std::string_view line) { lines.emplace_back(line); },
            [this](std::chrono::milliseconds d) { pauses.push_back(d); },
            {}};
  }
};

using CaptureLoopTest = SimCameraTest;

uint64_t StreamsHeld() {
  const vdosim::Stats s = GetStats();
  // Created minus released: 1 while a stream is open, 0 once it is released or was never created.
  return s.streams_created - s.streams_released;
}

TEST_F(CaptureLoopTest, OpeningLogsTheOutcomeWithTheRunsPrefix) {
  struct Case {
    const char* prefix;
    vdosim::FailNew fail_new;
    bool fail_start;
    bool opens;
    const char* line;
  };
  // Both creation-failure modes and the start failure are covered for each prefix; a creation
  // failure without an error text expects "unknown error".
  const Case cases[] = {
      {"recording: ", vdosim::FailNew::kWithError, false, false,
       "recording: vdo_stream_new(H264) failed: injected stream creation failure"},
      {"youtube: ", vdosim::FailNew::kWithoutError, false, false,
       "youtube: vdo_stream_new(H264) failed: unknown error"},
      {"recording: ", vdosim::FailNew::kNo, true, false,
       "recording: vdo_stream_start failed: injected stream start failure"},
      {"youtube: ", vdosim::FailNew::kNo, true, false,
       "youtube: vdo_stream_start failed: injected stream start failure"},
      {"recording: ", vdosim::FailNew::kNo, false, true, "recording: H.264 stream started"},
      {"youtube: ", vdosim::FailNew::kNo, false, true, "youtube: H.264 stream started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    vdosim::Config config = Unpaced();
    config.fail_new = c.fail_new;
    config.fail_start = c.fail_start;
    // Applies the case's injected failures to the simulator before each open.
    Use(config);
    Recorder rec;
    FrameSource source;
    EXPECT_EQ(OpenFrameSource(source, c.prefix, rec.hooks()), c.opens);
    EXPECT_EQ(source.IsOpen(), c.opens);
    EXPECT_EQ(rec.lines, std::vector<std::string>{c.line});
    source.Close();

    // The feed a run is handed opens the same way and holds no stream when
    // it could not be opened.
    Recorder feed_rec;
    std::unique_ptr<FrameFeed> feed = OpenCameraFeed(c.prefix, feed_rec.hooks());
    EXPECT_EQ(feed != nullptr, c.opens);
    EXPECT_EQ(feed_rec.lines, std::vector<std::string>{c.line});
    // A failed open must leave no stream behind, so creates and releases balance.
    EXPECT_EQ(StreamsHeld(), c.opens ? 1u : 0u);
    feed.reset();
    EXPECT_EQ(StreamsHeld(), 0u);
  }
}

TEST_F(CaptureLoopTest, AFeedReleasesItsStreamOnceWhetherClosedOrDestroyed) {
  // Close followed by destruction must release the stream once in total, just as destruction alone
  // does.
  for (bool close_first : {false, true}) {
    SCOPED_TRACE(close_first);
    vdosim::ResetStats();
    std::unique_ptr<FrameFeed> feed = OpenCameraFeed("recording: ");
    ASSERT_TRUE(feed);
    if (close_first) {
      feed->Close();
      EXPECT_EQ(GetStats().streams_released, 1u);
      // A second Close changes nothing: the release count is still 1 after the reset.
      feed->Close();
    }
    feed.reset();
    EXPECT_EQ(GetStats().streams_released, 1u);
    ExpectNothingHeld();
  }
}

TEST_F(CaptureLoopTest, EachFailedFetchIsLoggedOnceAndFollowedByThePause) {
  vdosim::Config config = Unpaced();
  // The first three buffer fetches fail; the fourth yields picture 0.
  config.fail_get_buffer = 3;
  Use(config);
  FrameSource source;
  ASSERT_FALSE(source.Open());
  StopSignal stop;
  Recorder rec;
  CameraFeed feed(std::move(source), "youtube: ", rec.hooks());
  std::vector<Frame> frames;
  RunCaptureLoop(feed, stop, [&](Frame&& f) {
    frames.push_back(std::move(f));
    // Stopping inside on_frame ends the loop after this first frame.
    stop.Stop();
  });
  const std::string line = "youtube: get_buffer: injected buffer fetch failure";
  EXPECT_EQ(rec.lines, (std::vector<std::string>{line, line, line}));
  // Each failure pauses kFetchRetryPause through the hook, so the test never sleeps.
  EXPECT_EQ(rec.pauses, (std::vector<std::chrono::milliseconds>(3, kFetchRetryPause)));
  EXPECT_EQ(kFetchRetryPause, std::chrono::milliseconds(10));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Picture(0));
}

TEST_F(CaptureLoopTest, CopiesEachFrameIntoTheSpareBufferItIsHanded) {
  Use(Unpaced());
  FrameSource source;
  ASSERT_FALSE(source.Open());
  StopSignal stop;
  Recorder rec;
  CameraFeed feed(std::move(source), "recording: ", rec.hooks());
  // Reserving 1 MiB lets the frame be copied into this storage without reallocation; its pointer
  // is compared below.
  std::vector<uint8_t> spare(3, 0xAB);
  spare.reserve(1 << 20);
  const uint8_t* given = spare.data();
  std::vector<Frame> frames;
  RunCaptureLoop(
      feed, stop,
      [&](Frame&& f) {
        frames.push_back(std::move(f));
        if (frames.size() == 2) stop.Stop();
      },
      [&] { return std::exchange(spare, {}); });
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data.data(), given);  // copied into it, not into a new one
  EXPECT_EQ(frames[0].data, Picture(0));
  EXPECT_EQ(frames[1].data, Picture(1));
}

TEST_F(CaptureLoopTest, SkipsAreSilentAndFramesArriveInOrder) {
  vdosim::Config config = Unpaced();
  // Every third buffer is empty and is skipped without a log line or a pause.
  config.empty_every = 3;
  Use(config);
  FrameSource source;
  ASSERT_FALSE(source.Open());
  StopSignal stop;
  Recorder rec;
  CameraFeed feed(std::move(source), "recording: ", rec.hooks());
  std::vector<Frame> frames;
  RunCaptureLoop(feed, stop, [&](Frame&& f) {
    // Checked inside the callback, so every buffer must already be back before its frame is handed
    // on.
    ExpectNothingHeld();
    frames.push_back(std::move(f));
    if (frames.size() == 4) stop.Stop();
  });
  EXPECT_TRUE(rec.lines.empty());
  EXPECT_TRUE(rec.pauses.empty());
  ASSERT_EQ(frames.size(), 4u);
  // The third buffer is empty: its picture, 2, is lost.
  const int want[] = {0, 1, 3, 4};
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].data, Picture(want[i]));
  EXPECT_LT(frames[0].ts_us, frames[1].ts_us);
}

TEST_F(CaptureLoopTest, StopIsLookedAtBeforeEveryFetch) {
  // 0 stops before the first fetch; 1 and 3 stop from inside on_frame.
  for (int stop_after : {0, 1, 3}) {
    SCOPED_TRACE(stop_after);
    vdosim::ResetStats();
    FrameSource source;
    ASSERT_FALSE(source.Open());
    CameraFeed feed(std::move(source), "recording: ");
    StopSignal stop;
    if (stop_after == 0) stop.Stop();
    int frames = 0;
    RunCaptureLoop(feed, stop, [&](Frame&&) {
      if (++frames == stop_after) stop.Stop();
    });
    EXPECT_EQ(frames, stop_after);
    // With 3: three fetches, and the loop sees the stop before a fourth.
    EXPECT_EQ(GetStats().buffers_handed_out, static_cast<uint64_t>(stop_after))
        << "no fetch after the stop";
    ExpectNothingHeld();
  }
}

TEST_F(CaptureLoopTest, AStopDuringAWaitForTheCameraEndsTheLoopAfterThatFrame) {
  vdosim::Config config = Unpaced();
  config.realtime = true;
  // Real pacing at 100 fps makes the loop wait for the camera, so the stop can land during a wait.
  config.fps = 100;
  Use(config);
  FrameSource source;
  ASSERT_FALSE(source.Open());
  CameraFeed feed(std::move(source), "recording: ");
  StopSignal stop;
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  std::thread run([&] {
    RunCaptureLoop(feed, stop, [&](Frame&&) {
      std::lock_guard lock(mu);
      ++frames;
      cv.notify_all();
    });
  });
  {
    std::unique_lock lock(mu);
    // Two frames show the loop is running before the stop is given.
    cv.wait(lock, [&] { return frames >= 2; });
  }
  stop.Stop();
  run.join();
  // Every buffer fetched became a frame handed to the run, and went back.
  EXPECT_EQ(GetStats().buffers_handed_out, static_cast<uint64_t>(frames));
  ExpectNothingHeld();
}

TEST_F(CaptureLoopTest, TheRealPauseGivesWayToTheStopSignal) {
  vdosim::Config config = Unpaced();
  // This many failures means every fetch fails for the whole test.
  config.fail_get_buffer = 1u << 30;
  Use(config);
  FrameSource source;
  ASSERT_FALSE(source.Open());
  StopSignal stop;
  std::mutex mu;
  std::condition_variable cv;
  int failures = 0;
  CaptureHooks hooks;
  hooks.log = [&](std::string_view) {
    std::lock_guard lock(mu);
    ++failures;
    cv.notify_all();
  };
  CameraFeed feed(std::move(source), "recording: ", hooks);
  // Any frame is a failure; with no pause hook, the real pause must still give way to the stop.
  std::thread run([&] { RunCaptureLoop(feed, stop, [](Frame&&) { ADD_FAILURE(); }); });
  {
    std::unique_lock lock(mu);
    // Three logged failures show the loop is retrying through real pauses.
    cv.wait(lock, [&] { return failures >= 3; });
  }
  stop.Stop();
  run.join();
  EXPECT_EQ(GetStats().buffers_handed_out, 0u);
}

TEST_F(CaptureLoopTest, AStreamFailingFor5SecondsIsReleasedAndOpenedAgain) {
  vdosim::Config config = Unpaced();
  config.fail_get_buffer = 1u << 30;
  Use(config);
  // A fake steady clock that only the pause hook advances, so 5 s of failing take no real time.
  std::chrono::steady_clock::time_point clock{};
  Recorder rec;
  CaptureHooks hooks = rec.hooks();
  hooks.pause = [&](std::chrono::milliseconds d) {
    rec.pauses.push_back(d);
    clock += d;
  };
  hooks.now = [&] { return clock; };
  std::unique_ptr<FrameFeed> feed = OpenCameraFeed("youtube: ", hooks);
  ASSERT_TRUE(feed);
  StopSignal stop;
  // The next stream cannot be started: the reopen fails and leaves nothing held.
  config.fail_start = true;
  Use(config);
  // Each failed fetch advances the fake clock by its pause until 5 s have passed and a reopen is
  // attempted.
  for (int i = 0; i < 501; ++i) EXPECT_FALSE(feed->Fetch(stop));
  // Two creates: the first stream and the reopen's, released when its start failed.
  EXPECT_EQ(GetStats().streams_created, 2u);
  EXPECT_EQ(StreamsHeld(), 0u);
  ASSERT_GE(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[rec.lines.size() - 2],
            "youtube: get_buffer failing for 5 s — reopening the H.264 stream");
  EXPECT_EQ(rec.lines.back(), "youtube: vdo_stream_start failed: injected stream start failure");

  // Once the camera can start streams again, the next attempt after the
  // pause opens one, and frames flow.
  config = Unpaced();
  Use(config);
  EXPECT_FALSE(feed->Fetch(stop));
  // The next attempt waits twice kReopenAfter, showing the wait doubled after the failed attempt.
  EXPECT_EQ(rec.pauses.back(), 2 * kReopenAfter) << "the wait doubles after each attempt";
  EXPECT_EQ(rec.lines.back(), "youtube: H.264 stream started");
  EXPECT_EQ(StreamsHeld(), 1u);
  std::optional<Frame> frame = feed->Fetch(stop);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, Picture(0));
  feed.reset();
  EXPECT_EQ(StreamsHeld(), 0u);
  ExpectNothingHeld();
}

TEST_F(CaptureLoopTest, TheSampleClipLoopsWithIncreasingTimestamps) {
  vdosim::Config config = Unpaced();
  // An empty path makes the simulator play the generated clip.
  config.h264_path.clear();  // the clip the build generated
  Use(config);
  FrameSource source;
  Recorder rec;
  ASSERT_TRUE(OpenFrameSource(source, "recording: ", rec.hooks()));
  CameraFeed feed(std::move(source), "recording: ");
  StopSignal stop;
  std::vector<Frame> frames;
  RunCaptureLoop(feed, stop, [&](Frame&& f) {
    frames.push_back(std::move(f));
    if (frames.size() == 302) stop.Stop();
  });
  ASSERT_EQ(frames.size(), 302u);
  for (size_t i = 1; i < frames.size(); ++i) {
    // Timestamps advance 1/30 s per frame with integer division, e.g. frame 3 is 100000 µs after
    // frame 0 and frame 1 is 33333.
    EXPECT_EQ(frames[i].ts_us - frames[0].ts_us, static_cast<int64_t>(i * 1'000'000 / 30));
  }
  // 300 pictures, then the clip starts over.
  EXPECT_EQ(frames[300].data, frames[0].data);
  EXPECT_EQ(frames[301].data, frames[1].data);
  // Picture 299 differs from picture 0, so the match at 300 comes from the clip starting over, not
  // from a constant picture.
  EXPECT_NE(frames[299].data, frames[0].data);
}

}  // namespace
}  // namespace qb
