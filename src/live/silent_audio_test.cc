#include "live/silent_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace qb {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

struct AudioRecorder {
  std::vector<uint32_t> timestamps;
  int fail_at = -1;  // index of the write that fails, -1 for none
  AudioWriter writer() {
    return [this](uint32_t ts, std::span<const uint8_t> payload) -> Status {
      EXPECT_THAT(payload, ElementsAreArray(AudioFrame()));
      if (static_cast<int>(timestamps.size()) == fail_at) return Error("broken pipe");
      timestamps.push_back(ts);
      return Ok();
    };
  }
};

TEST(SilentAudio, PayloadsAreTheFlvAacTagBodies) {
  // clang-format off
  EXPECT_THAT(AudioSeqHeader(), ElementsAre(
      0xAF,          // AAC, 44 kHz, 16-bit, stereo
      0x00,          // sequence header
      0x12, 0x10));  // AAC LC, 44,100 Hz, 2 channels
  EXPECT_THAT(AudioFrame(), ElementsAre(
      0xAF,
      0x01,          // raw frame
      0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C));
  // clang-format on
}

TEST(SilentAudio, PumpFillsUpToEachPictureTime) {
  struct Step {
    int64_t video_ms;
    std::vector<uint32_t> sent;
  };
  // Frame n starts at n * 1024 * 1000 / 44100 ms, truncated.
  const std::vector<Step> steps = {
      {0, {0}},        {33, {23}},   {66, {46}},
      {100, {69, 92}}, {90, {}},  // video time going back: nothing until it catches up
      {116, {116}},    {139, {139}},
  };
  int64_t samples = 0;
  for (const Step& step : steps) {
    AudioRecorder rec;
    ASSERT_TRUE(PumpAudio(step.video_ms, samples, rec.writer()));
    EXPECT_EQ(rec.timestamps, step.sent) << "video " << step.video_ms << " ms";
  }
  EXPECT_EQ(samples, 7 * 1024);
}

TEST(SilentAudio, GapInVideoIsFilledAtOnceWithIncreasingTimestamps) {
  int64_t samples = 0;
  AudioRecorder rec;
  ASSERT_TRUE(PumpAudio(0, samples, rec.writer()));
  ASSERT_TRUE(PumpAudio(10'000, samples, rec.writer()));
  ASSERT_EQ(rec.timestamps.size(), 431u);  // frames 0..430 start by 10 s
  EXPECT_EQ(rec.timestamps.back(), 9984u);
  for (size_t i = 1; i < rec.timestamps.size(); ++i) {
    EXPECT_GT(rec.timestamps[i], rec.timestamps[i - 1]);
  }
}

TEST(SilentAudio, WriteErrorStopsThePumpWithoutCountingThatFrame) {
  int64_t samples = 0;
  AudioRecorder rec;
  rec.fail_at = 2;
  Status st = PumpAudio(1'000, samples, rec.writer());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "broken pipe");
  EXPECT_THAT(rec.timestamps, ElementsAre(0u, 23u));
  EXPECT_EQ(samples, 2048);
}

TEST(SilentAudio, TimestampsWrapToTheirLow32Bits) {
  // Sample counts from a stream running for more than 49.7 days.
  int64_t samples = (int64_t{1} << 32) * 44100 / 1000 / 1024 * 1024 + 1024 * 1000;
  const int64_t audio_ms = samples * 1000 / 44100;
  AudioRecorder rec;
  ASSERT_TRUE(PumpAudio(audio_ms, samples, rec.writer()));
  ASSERT_EQ(rec.timestamps.size(), 1u);
  EXPECT_EQ(rec.timestamps[0], static_cast<uint32_t>(audio_ms));
}

}  // namespace
}  // namespace qb
