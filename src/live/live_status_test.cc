#include "live/live_status.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(LiveStatusBoard, BitrateCountsTheVideoOfTheLastTenSeconds) {
  constexpr int64_t kT0 = 1'700'000'000'000;
  LiveStatusBoard board;
  // 125,000 bytes in each of the seconds T0 .. T0+9 s: 1,000,000 bits per
  // second.
  for (int64_t s = 0; s < 10; ++s) board.FrameSent(kT0 + s * 1000 + 500, 125'000);
  struct Case {
    const char* name;
    int64_t now_ms;
    int64_t kbps;
  };
  const Case cases[] = {
      {"all ten seconds in the window", kT0 + 9'999, 1000},
      {"the oldest second has left", kT0 + 10'000, 900},
      {"half of them have left", kT0 + 14'000, 500},
      {"all have left", kT0 + 19'000, 0},
      {"long after: old slots are not counted again", kT0 + 100'000 + 3'000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(board.Snapshot(c.now_ms).bitrate_kbps, c.kbps) << c.name;
  EXPECT_EQ(board.Snapshot(kT0).frames_sent, 10);

  // A slot reused ten seconds later starts from zero.
  board.FrameSent(kT0 + 10'200, 1'000);
  EXPECT_EQ(board.Snapshot(kT0 + 10'300).bitrate_kbps, (9 * 125'000 + 1'000) * 8 / 1000 / 10);
}

TEST(LiveStatusBoard, ConnectionStateAndCounters) {
  LiveStatusBoard board;
  board.RunStarted();
  board.ConnectAttempt(/*first=*/true);
  board.ConnectAttempt(/*first=*/false);
  board.Connected(42);
  LiveStatus st = board.Snapshot(50);
  EXPECT_TRUE(st.running);
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.connected_since_ms, 42);
  EXPECT_EQ(st.reconnects, 1);
  board.SetLastError("youtube: publish rejected: NetStream.Publish.BadName");
  board.RunEnded();  // ends the connection too
  st = board.Snapshot(60);
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.connected);
  EXPECT_FALSE(st.connected_since_ms);
  EXPECT_EQ(st.last_error, "youtube: publish rejected: NetStream.Publish.BadName");
}

}  // namespace
}  // namespace qb
