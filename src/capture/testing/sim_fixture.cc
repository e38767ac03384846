/*
 * Prepares each test's simulated camera: SetUp resets the simulator's counters, writes the
 * kPictures pictures to a fresh temporary clip and selects Unpaced() for it; TearDown clears the
 * simulator's settings and deletes the clip.
 */
#include "capture/testing/sim_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

namespace qb::testing {

std::vector<uint8_t> SimCameraTest::Picture(int i) {
  return {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x41, 0x88, static_cast<uint8_t>(i)};
}

void SimCameraTest::SetUp() {
  vdosim::ResetStats();
  clip_path_ = ::testing::TempDir() + "capture_clip_XXXXXX";
  // mkstemp replaces the XXXXXX inside clip_path_ itself, so the writes, Unpaced() and TearDown
  // all use the real file name.
  const int fd = ::mkstemp(clip_path_.data());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < kPictures; ++i) {
    const auto p = Picture(i);
    ASSERT_EQ(::write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
  }
  ::close(fd);
  Use(Unpaced());
}

void SimCameraTest::TearDown() {
  vdosim::SetConfig(std::nullopt);
  std::remove(clip_path_.c_str());
}

vdosim::Config SimCameraTest::Unpaced() const {
  vdosim::Config c;
  c.h264_path = clip_path_;
  c.realtime = false;
  return c;
}

void SimCameraTest::ExpectNothingHeld() {
  const vdosim::Stats s = vdosim::GetStats();
  EXPECT_EQ(s.buffers_returned, s.buffers_handed_out);
  EXPECT_EQ(s.frames_unmapped, s.frames_mapped);
  EXPECT_EQ(s.maps_released, s.maps_created);
}

}  // namespace qb::testing
