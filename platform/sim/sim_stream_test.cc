#include "sim_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vdo/vdo_sim_stats.h"

namespace vdosim {
namespace {

// Time stands still until a test moves it or the stream sleeps.
class FakeClock final : public Clock {
 public:
  int64_t NowNs() override { return now_ns; }
  void SleepUntilNs(int64_t deadline_ns) override {
    sleeps.push_back(deadline_ns - now_ns);
    if (deadline_ns > now_ns) now_ns = deadline_ns;
  }
  void AdvanceMs(int64_t ms) { now_ns += ms * 1'000'000; }

  int64_t now_ns = 5'000'000'000;  // the camera's clock does not start at 0
  std::vector<int64_t> sleeps;
};

// A clip of `n` units; unit i holds the bytes {0, 0, 1, 0x41, i}.
std::shared_ptr<const Clip> SmallClip(uint8_t n) {
  auto clip = std::make_shared<Clip>();
  for (uint8_t i = 0; i < n; ++i) {
    clip->units.push_back({clip->bytes.size(), 5});
    clip->bytes.insert(clip->bytes.end(), {0, 0, 1, 0x41, i});
  }
  return clip;
}

Config Unpaced(uint32_t buffers = 4) {
  Config c;
  c.realtime = false;
  c.buffers = buffers;
  c.fps = 25;
  return c;
}

class SimStreamTest : public ::testing::Test {
 protected:
  // Starts a stream on the fake clock.
  std::unique_ptr<SimStream> Started(const Config& config, uint8_t units = 3) {
    auto s = std::make_unique<SimStream>(config, SmallClip(units), clock_);
    std::string error;
    EXPECT_TRUE(s->Start(&error)) << error;
    return s;
  }

  // Fetches a buffer that must be there.
  _VdoBuffer* Get(SimStream& s) {
    std::string error;
    _VdoBuffer* b = s.GetBuffer(&error);
    EXPECT_NE(b, nullptr) << error;
    return b;
  }

  // The unit index a held buffer carries (last byte of the unit).
  static int UnitOf(const _VdoBuffer* b) { return b->frame.data[4]; }

  void Return(SimStream& s, _VdoBuffer* b) {
    std::string error;
    EXPECT_TRUE(s.ReturnBuffer(b, &error)) << error;
  }

  FakeClock clock_;
  const int64_t start_us_ = clock_.now_ns / 1000;
};

TEST_F(SimStreamTest, PlaysTheClipInALoopWithSteadyTimestamps) {
  auto s = Started(Unpaced());
  for (int n = 0; n < 7; ++n) {
    _VdoBuffer* b = Get(*s);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(UnitOf(b), n % 3);
    EXPECT_EQ(b->frame.size, 5u);
    EXPECT_EQ(b->frame.timestamp_us, static_cast<uint64_t>(start_us_ + n * 40'000));
    Return(*s, b);
  }
  EXPECT_TRUE(clock_.sleeps.empty());
  EXPECT_EQ(s->dropped(), 0u);
}

TEST_F(SimStreamTest, PoolRunsOutWhenTheApplicationHoldsEveryBuffer) {
  auto s = Started(Unpaced(2));
  _VdoBuffer* a = Get(*s);
  _VdoBuffer* b = Get(*s);
  std::string error;
  EXPECT_EQ(s->GetBuffer(&error), nullptr);
  EXPECT_EQ(error, "every buffer (2) is held by the application");
  Return(*s, a);
  _VdoBuffer* c = Get(*s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(UnitOf(c), 2);
  Return(*s, b);
  Return(*s, c);
  EXPECT_EQ(s->held(), 0u);
}

TEST_F(SimStreamTest, RealTimeWaitsForTheNextFrameOrForTheNextTick) {
  // A faster pace shortens the waits; the timestamps keep the frame rate. Frame
  // 0 is due at the start; without ticks every later frame needs one full
  // interval (rounded up to a nanosecond from the start); with ticks of 250 ms
  // frames 1 and 2 (due at 100 and 200 ms) come at the first tick, frames 3
  // and 4 at the second.
  const struct {
    uint32_t speed;
    uint32_t tick_ms;
    int frames;
    std::vector<int64_t> sleeps;
  } cases[] = {
      {1, 0, 3, {100'000'000, 100'000'000}},
      {4, 0, 3, {25'000'000, 25'000'000}},
      {3, 0, 3, {33'333'334, 33'333'333}},
      {1, 250, 5, {250'000'000, 250'000'000}},
  };
  for (const auto& k : cases) {
    clock_.sleeps.clear();
    Config c;
    c.fps = 10;
    c.speed = k.speed;
    c.tick_ms = k.tick_ms;
    c.buffers = 4;
    auto s = Started(c);
    const int64_t start_us = clock_.now_ns / 1000;
    for (int n = 0; n < k.frames; ++n) {
      _VdoBuffer* b = Get(*s);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->frame.timestamp_us, static_cast<uint64_t>(start_us + n * 100'000)) << k.speed;
      Return(*s, b);
    }
    EXPECT_EQ(clock_.sleeps, k.sleeps) << k.speed << " " << k.tick_ms;
    EXPECT_EQ(s->dropped(), 0u);
  }
}

TEST_F(SimStreamTest, EndsAfterItsFramesThenHandsOutEmptyBuffersOneIntervalApart) {
  for (const bool realtime : {false, true}) {
    clock_.sleeps.clear();
    Config c = Unpaced();
    c.realtime = realtime;
    c.frames = 4;  // the 3-unit clip once and one unit more
    auto s = Started(c);
    std::vector<int> units;
    for (int n = 0; n < 4; ++n) {
      _VdoBuffer* b = Get(*s);
      ASSERT_NE(b, nullptr);
      ASSERT_TRUE(b->has_frame);
      units.push_back(UnitOf(b));
      Return(*s, b);
    }
    EXPECT_EQ(units, (std::vector<int>{0, 1, 2, 0})) << realtime;
    const size_t sleeps_before = clock_.sleeps.size();
    for (int n = 0; n < 3; ++n) {
      _VdoBuffer* b = Get(*s);
      ASSERT_NE(b, nullptr);
      EXPECT_FALSE(b->has_frame) << realtime;
      Return(*s, b);
    }
    // Never a busy loop: each empty fetch waited one interval (25 fps).
    EXPECT_EQ(std::vector<int64_t>(clock_.sleeps.begin() + static_cast<long>(sleeps_before),
                                   clock_.sleeps.end()),
              (std::vector<int64_t>(3, 40'000'000)))
        << realtime;
    EXPECT_EQ(s->delivered(), 4u) << realtime;
    EXPECT_EQ(s->dropped(), 0u) << realtime;
    EXPECT_EQ(s->held(), 0u);
  }
}

TEST_F(SimStreamTest, RealTimeDropsFramesThatFindEveryBufferTaken) {
  Config c;
  c.fps = 10;
  c.buffers = 2;
  auto s = Started(c, 20);
  _VdoBuffer* held = Get(*s);  // frame 0, kept
  clock_.AdvanceMs(1000);      // frames 1..10 fall due: 1 fills the free buffer, 2..10 drop
  _VdoBuffer* next = Get(*s);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(UnitOf(next), 1);
  EXPECT_EQ(s->dropped(), 9u);
  Return(*s, next);
  // Frames 11 and 12 fall due while frame 0 is still held: 11 takes the buffer
  // that frame 1 gave back, 12 finds none.
  clock_.AdvanceMs(250);
  Return(*s, held);
  _VdoBuffer* after = Get(*s);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(UnitOf(after), 11);
  EXPECT_EQ(after->frame.timestamp_us, static_cast<uint64_t>(start_us_ + 1'100'000));
  Return(*s, after);
  EXPECT_EQ(s->dropped(), 10u);
}

TEST_F(SimStreamTest, CountsDropsOnlyForFramesThatFoundNoRoom) {
  Config c;
  c.fps = 10;
  c.buffers = 1;
  auto s = Started(c, 20);
  _VdoBuffer* held = Get(*s);  // frame 0
  clock_.AdvanceMs(250);       // frames 1 and 2 find the only buffer held
  Return(*s, held);
  _VdoBuffer* next = Get(*s);  // frame 3, after waiting for it
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(UnitOf(next), 3);
  EXPECT_EQ(s->dropped(), 2u);
  Return(*s, next);

  testing::internal::CaptureStderr();
  s.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vdo-sim: 2 frames dropped\n");
}

TEST_F(SimStreamTest, ReportsDeliveredAndDroppedFramesEveryFewSecondsOfStreamTime) {
  Config c = Unpaced();
  c.fps = 10;
  c.report_every_s = 1;
  c.empty_every = 5;  // buffers without a frame are not delivered frames
  testing::internal::CaptureStderr();
  auto s = Started(c);
  for (int i = 0; i < 25; ++i) Return(*s, Get(*s));
  EXPECT_EQ(s->delivered(), 20u);
  s.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vdo-sim: at 1 s: 8 frames delivered, 0 dropped\n"
            "vdo-sim: at 2 s: 16 frames delivered, 0 dropped\n"
            "vdo-sim: at 2 s: 20 frames delivered, 0 dropped\n"
            "vdo-sim: 0 frames dropped\n");
}

TEST_F(SimStreamTest, InjectedFetchFailuresComeFirstThenFramesFromTheStart) {
  Config c = Unpaced();
  c.fail_get_buffer = 2;
  auto s = Started(c);
  for (int i = 0; i < 2; ++i) {
    std::string error;
    EXPECT_EQ(s->GetBuffer(&error), nullptr);
    EXPECT_EQ(error, "injected buffer fetch failure");
  }
  _VdoBuffer* b = Get(*s);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(UnitOf(b), 0);
  Return(*s, b);
}

TEST_F(SimStreamTest, AFailureWindowSpansEveryStreamFromTheFirstOnesCreation) {
  ResetStats();  // the window counts from the first stream of the process
  Config c = Unpaced();
  c.fail_get_buffer_from_ms = 1000;
  c.fail_get_buffer_until_ms = 3000;
  auto first = Started(c);
  const auto fetch_fails = [](SimStream& s) {
    std::string error;
    _VdoBuffer* b = s.GetBuffer(&error);
    if (b == nullptr) return error == "injected buffer fetch failure";
    EXPECT_TRUE(s.ReturnBuffer(b, &error)) << error;
    return false;
  };
  const struct {
    int64_t at_ms;  // since the first stream's creation
    bool fails;
  } steps[] = {{0, false}, {999, false}, {1000, true}, {2999, true}, {3000, false}};
  int64_t now_ms = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_ms);
    clock_.AdvanceMs(step.at_ms - now_ms);
    now_ms = step.at_ms;
    EXPECT_EQ(fetch_fails(*first), step.fails);
    // A stream opened later lives in the same window, not one of its own.
    auto later = Started(c);
    EXPECT_EQ(fetch_fails(*later), step.fails);
  }
  ResetStats();
}

TEST_F(SimStreamTest, FaultKnobsMarkEveryNthBuffer) {
  struct Knob {
    const char* name;
    uint32_t Config::*every;
    bool (*marked)(const _VdoBuffer*);
  };
  const Knob knobs[] = {
      {"empty", &Config::empty_every, [](const _VdoBuffer* b) { return !b->has_frame; }},
      {"zero size", &Config::zero_size_every,
       [](const _VdoBuffer* b) { return b->has_frame && b->frame.size == 0; }},
      {"unmappable", &Config::unmappable_every,
       [](const _VdoBuffer* b) { return b->has_frame && !b->frame.mappable; }},
  };
  for (const Knob& k : knobs) {
    SCOPED_TRACE(k.name);
    Config c = Unpaced();
    c.*k.every = 3;
    auto s = Started(c);
    std::vector<bool> marked;
    for (int n = 0; n < 7; ++n) {
      _VdoBuffer* b = Get(*s);
      ASSERT_NE(b, nullptr);
      marked.push_back(k.marked(b));
      Return(*s, b);
    }
    EXPECT_EQ(marked, (std::vector<bool>{false, false, true, false, false, true, false}));
  }
}

TEST_F(SimStreamTest, RefusesWhatACameraWouldRefuse) {
  std::string error;
  {
    SimStream s(Unpaced(), SmallClip(1), clock_);
    EXPECT_EQ(s.GetBuffer(&error), nullptr);
    EXPECT_EQ(error, "stream is not started");
    ASSERT_TRUE(s.Start(&error));
    EXPECT_FALSE(s.Start(&error));
    EXPECT_EQ(error, "stream is already started");
  }
  {
    Config c = Unpaced();
    c.fail_start = true;
    SimStream s(c, SmallClip(1), clock_);
    EXPECT_FALSE(s.Start(&error));
    EXPECT_EQ(error, "injected stream start failure");
  }
  auto s = Started(Unpaced());
  auto other = Started(Unpaced());
  _VdoBuffer* b = Get(*s);
  EXPECT_FALSE(other->ReturnBuffer(b, &error));
  EXPECT_EQ(error, "buffer is not held from this stream");
  Return(*s, b);
  EXPECT_FALSE(s->ReturnBuffer(b, &error)) << "returned twice";
  EXPECT_FALSE(s->ReturnBuffer(nullptr, &error));
}

}  // namespace
}  // namespace vdosim
