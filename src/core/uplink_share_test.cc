#include "core/uplink_share.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(UplinkShare, UploadsYieldWhileTheLivePushIsCongestedThenRiseInSteps) {
  int64_t now = 1000;
  UplinkShare share([&now] { return now; });
  EXPECT_EQ(share.UploadLimit(), 0);
  share.Live(false, 4200);
  EXPECT_EQ(share.UploadLimit(), 0);

  share.Live(true, 800);  // a tenth would be too little: the floor
  EXPECT_EQ(share.UploadLimit(), UplinkShare::kFloorBytesPerSecond);
  share.Live(true, 4200);  // 525,000 bytes/s of live video
  // ms after the last congestion -> the uploads' limit: a tenth of the live
  // rate, then a quarter more every step, none from four times the live rate.
  const struct {
    int64_t after_ms;
    int64_t limit;
  } ramp[] = {
      {0, 52'500},
      {UplinkShare::kHoldMs - 1, 52'500},
      {UplinkShare::kHoldMs, 52'500 + 131'250},
      {UplinkShare::kHoldMs + UplinkShare::kStepMs - 1, 52'500 + 131'250},
      {UplinkShare::kHoldMs + UplinkShare::kStepMs, 52'500 + 2 * 131'250},
      {UplinkShare::kHoldMs + 14 * UplinkShare::kStepMs, 52'500 + 15 * 131'250},
      {UplinkShare::kHoldMs + 15 * UplinkShare::kStepMs, 0},
  };
  const int64_t start = now;
  for (const auto& r : ramp) {
    now = start + r.after_ms;
    share.Live(false, 4200);  // healthy reports change nothing
    EXPECT_EQ(share.UploadLimit(), r.limit) << r.after_ms;
  }

  share.Live(true, 4200);  // behind again: back to the lowest at once
  EXPECT_EQ(share.UploadLimit(), 52'500);
  share.LiveIdle();  // the push stopped or lost its connection
  EXPECT_EQ(share.UploadLimit(), 0);
}

}  // namespace
}  // namespace qb
