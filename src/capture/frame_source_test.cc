/*
 * Tests FrameSource against the simulated camera of SimCameraTest. Use installs a vdosim config
 * whose flags inject failures or unusable buffers. GetStats counts streams, maps and buffers, and
 * ExpectNothingHeld checks that the camera holds no buffer out. Each case starts from Unpaced()
 * and compares frames with Picture(n).
 */
#include "capture/frame_source.h"

#include <gtest/gtest.h>

#include <variant>

#include "capture/testing/sim_fixture.h"

namespace qb {
namespace {

using testing::SimCameraTest;
using vdosim::GetStats;

using FrameSourceTest = SimCameraTest;

TEST_F(FrameSourceTest, OpenReportsTheStepThatFailedAndReleasesWhatItMade) {
  struct Case {
    const char* name;
    vdosim::FailNew fail_new;
    bool fail_start;
    std::optional<OpenStep> step;  // nullopt: opens
    const char* text;
    uint64_t streams_created;
  };
  // streams_created is 1 when only the start fails: that stream exists, and Open itself must
  // release it.
  const Case cases[] = {
      {"creation fails with an error", vdosim::FailNew::kWithError, false, OpenStep::kCreateStream,
       "injected stream creation failure", 0},
      {"creation fails without an error", vdosim::FailNew::kWithoutError, false,
       OpenStep::kCreateStream, "unknown error", 0},
      {"start fails", vdosim::FailNew::kNo, true, OpenStep::kStartStream,
       "injected stream start failure", 1},
      {"opens", vdosim::FailNew::kNo, false, std::nullopt, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the counters so that counts from earlier cases do not add to this one.
    vdosim::ResetStats();
    vdosim::Config config = Unpaced();
    config.fail_new = c.fail_new;
    config.fail_start = c.fail_start;
    Use(config);
    {
      FrameSource source;
      const auto failure = source.Open();
      ASSERT_EQ(failure.has_value(), c.step.has_value());
      if (failure) {
        EXPECT_EQ(failure->step, *c.step);
        EXPECT_EQ(failure->text, c.text);
        EXPECT_FALSE(source.IsOpen());
        // Whatever was created is released by the time Open() returns.
        EXPECT_EQ(GetStats().streams_released, c.streams_created);
      } else {
        EXPECT_TRUE(source.IsOpen());
        EXPECT_EQ(GetStats().streams_started, 1u);
        EXPECT_EQ(GetStats().streams_released, 0u);
      }
      // Calling Close twice checks that it is idempotent: the release count checked after the
      // scope must still equal streams_created.
      source.Close();
      source.Close();
    }
    // The destructor has run by now too, so equal counts show that no path released a stream
    // twice.
    const vdosim::Stats s = GetStats();
    EXPECT_EQ(s.streams_created, c.streams_created);
    EXPECT_EQ(s.streams_released, c.streams_created) << "released exactly once";
    // Open builds one settings map per call, even when creation then fails.
    EXPECT_EQ(s.maps_created, 1u);
    ExpectNothingHeld();
  }
}

TEST_F(FrameSourceTest, FramesAreTheClipsAccessUnitsWithTheirTimestamps) {
  FrameSource source;
  ASSERT_FALSE(source.Open());
  int64_t first_ts = 0;
  // 2 * kPictures + 1 fetches run through the clip twice and one more, hence n % kPictures. Fetch
  // n lies n/30 s after the first: fetch 3 is 100000 µs later.
  for (int n = 0; n < 2 * kPictures + 1; ++n) {
    FetchResult r = source.NextFrame();
    ASSERT_TRUE(std::holds_alternative<Frame>(r)) << "fetch " << n;
    const Frame& f = std::get<Frame>(r);
    EXPECT_EQ(f.data, Picture(n % kPictures)) << "fetch " << n;
    if (n == 0) first_ts = f.ts_us;
    EXPECT_EQ(f.ts_us - first_ts, n * 1'000'000LL / 30) << "fetch " << n;
    // The buffer is back with the camera before the frame is handed on.
    ExpectNothingHeld();
  }
}

TEST_F(FrameSourceTest, SkipsBuffersWithoutAUsableFrameAndGivesThemBack) {
  struct Case {
    const char* name;
    uint32_t vdosim::Config::*every;
  };
  const Case cases[] = {
      {"no frame", &vdosim::Config::empty_every},
      {"size 0", &vdosim::Config::zero_size_every},
      {"cannot be mapped", &vdosim::Config::unmappable_every},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdosim::ResetStats();
    vdosim::Config config = Unpaced();
    // With 2, the odd fetches hit the bad buffers, and the even fetch n still carries Picture(n).
    config.*c.every = 2;
    Use(config);
    FrameSource source;
    ASSERT_FALSE(source.Open());
    for (int n = 0; n < 4; ++n) {
      FetchResult r = source.NextFrame();
      if (n % 2 == 0) {
        ASSERT_TRUE(std::holds_alternative<Frame>(r)) << "fetch " << n;
        // The skipped buffer's picture is lost, as on a camera.
        EXPECT_EQ(std::get<Frame>(r).data, Picture(n)) << "fetch " << n;
      } else {
        EXPECT_TRUE(std::holds_alternative<SkippedFrame>(r)) << "fetch " << n;
      }
      ExpectNothingHeld();
    }
  }
}

TEST_F(FrameSourceTest, AFailedFetchGivesTheErrorTextAndTheNextFetchWorks) {
  vdosim::Config config = Unpaced();
  // The first two fetches fail. The third gets the first picture, and since it is the only buffer
  // handed out, the failed fetches took none.
  config.fail_get_buffer = 2;
  Use(config);
  FrameSource source;
  ASSERT_FALSE(source.Open());
  for (int n = 0; n < 2; ++n) {
    FetchResult r = source.NextFrame();
    ASSERT_TRUE(std::holds_alternative<FetchError>(r));
    EXPECT_EQ(std::get<FetchError>(r).text, "injected buffer fetch failure");
  }
  FetchResult r = source.NextFrame();
  ASSERT_TRUE(std::holds_alternative<Frame>(r));
  EXPECT_EQ(std::get<Frame>(r).data, Picture(0));
  EXPECT_EQ(GetStats().buffers_handed_out, 1u);
}

TEST_F(FrameSourceTest, AFailedBufferReturnIsIgnored) {
  vdosim::Config config = Unpaced();
  // Every buffer return fails. Frames still arrive in order, because ReleaseBuffer ignores the
  // failure.
  config.fail_buffer_unref = true;
  Use(config);
  FrameSource source;
  ASSERT_FALSE(source.Open());
  for (int n = 0; n < 3; ++n) {
    FetchResult r = source.NextFrame();
    ASSERT_TRUE(std::holds_alternative<Frame>(r));
    EXPECT_EQ(std::get<Frame>(r).data, Picture(n));
  }
  ExpectNothingHeld();  // and, under LeakSanitizer, every error was freed
}

TEST_F(FrameSourceTest, ANeverOpenedOrClosedSourceFetchesNothing) {
  FrameSource source;
  FetchResult r = source.NextFrame();
  ASSERT_TRUE(std::holds_alternative<FetchError>(r));
  EXPECT_EQ(std::get<FetchError>(r).text, "frame source is not open");
  // A fetch on the unopened source left it able to open. After Close, fetching fails again, and
  // the one release counted is Close's.
  ASSERT_FALSE(source.Open());
  source.Close();
  EXPECT_TRUE(std::holds_alternative<FetchError>(source.NextFrame()));
  EXPECT_EQ(GetStats().buffers_handed_out, 0u);
  EXPECT_EQ(GetStats().streams_released, 1u);
}

// ErrorText takes the error: nullptr gives "unknown error", and a real error gives its message.
TEST(ErrorTextTest, CopiesTheMessageOrSaysUnknownError) {
  EXPECT_EQ(ErrorText(nullptr), "unknown error");
  GErrorPtr error(g_error_new_literal(g_quark_from_static_string("test"), 1, "camera busy"));
  EXPECT_EQ(ErrorText(std::move(error)), "camera busy");
}

}  // namespace
}  // namespace qb
