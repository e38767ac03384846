#include "core/uplink_share.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(UplinkShare, UploadsYieldWhileTheLivePushIsCongestedAndForTenSecondsAfter) {
  int64_t now = 1000;
  UplinkShare share([&now] { return now; });
  EXPECT_EQ(share.UploadLimit(), 0);
  share.Live(false, 4200);
  EXPECT_EQ(share.UploadLimit(), 0);

  share.Live(true, 4200);  // a tenth of 4.2 Mbit/s
  EXPECT_EQ(share.UploadLimit(), 52'500);
  share.Live(true, 800);  // a tenth would be too little: the floor
  EXPECT_EQ(share.UploadLimit(), UplinkShare::kFloorBytesPerSecond);
  now += UplinkShare::kHoldMs - 1;
  share.Live(false, 800);  // healthy reports do not lift it early
  EXPECT_EQ(share.UploadLimit(), UplinkShare::kFloorBytesPerSecond);
  now += 1;
  EXPECT_EQ(share.UploadLimit(), 0);

  share.Live(true, 0);
  EXPECT_EQ(share.UploadLimit(), UplinkShare::kFloorBytesPerSecond);
  share.LiveIdle();  // the push stopped or lost its connection
  EXPECT_EQ(share.UploadLimit(), 0);
}

}  // namespace
}  // namespace qb
