// Test fixture: the simulated camera playing a small clip, unpaced, with
// fresh counters and settings that each test adjusts in code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vdo/vdo_sim_config.h"
#include "vdo/vdo_sim_stats.h"

namespace qb::testing {

class SimCameraTest : public ::testing::Test {
 protected:
  static constexpr int kPictures = 5;

  void SetUp() override;
  void TearDown() override;

  // Streams created from now on use `config`.
  void Use(const vdosim::Config& config) { vdosim::SetConfig(config); }

  // The small clip, played as fast as asked for; tests change what they need.
  vdosim::Config Unpaced() const;

  // Bytes of picture `i` of the small clip: an access unit delimiter and one
  // slice whose last byte is `i`.
  static std::vector<uint8_t> Picture(int i);

  // No buffer, mapping or stream is left over.
  static void ExpectNothingHeld();

  std::string clip_path_;
};

}  // namespace qb::testing
