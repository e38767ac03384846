#include "live/congestion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace qb {
namespace {

using ::testing::HasSubstr;

// A camera of 30 fps with a key frame every second (about 4 Mbit/s) pushing
// through a link whose rate changes, on a fake clock: the queue is the send
// queue, the link takes `rate` bytes per second from its front.
struct Link {
  static constexpr int kFps = 30;
  static constexpr int64_t kKeyBytes = 60'000;
  static constexpr int64_t kInterBytes = 15'000;
  static constexpr int64_t kVideoBytesPerSecond = kKeyBytes + (kFps - 1) * kInterBytes;

  struct Waiting {
    int64_t ts_ms;
    int64_t bytes;
  };
  CongestionGate gate;
  std::deque<Waiting> queue;
  int64_t picture = 0;
  bool last_skipped = false;
  bool reference_missing = false;  // a sent inter picture followed a skipped one
  int64_t max_behind_ms = 0;

  int64_t NowMs() const { return picture * 1000 / kFps; }

  // One picture interval at `rate` (bytes/s): the link sends, then the camera
  // gives the next picture to the gate.
  void Step(double rate) {
    double budget = rate / kFps;
    while (!queue.empty() && budget > 0) {
      const auto take = static_cast<int64_t>(std::min<double>(budget, queue.front().bytes));
      queue.front().bytes -= take;
      budget -= static_cast<double>(take);
      if (queue.front().bytes == 0) queue.pop_front();
      if (take == 0) break;
    }
    const bool key = picture % kFps == 0;
    const int64_t now = NowMs();
    int64_t waiting = 0;
    for (const Waiting& w : queue) waiting += w.bytes;
    const int64_t behind = queue.empty() ? 0 : now - queue.front().ts_ms;
    max_behind_ms = std::max(max_behind_ms, behind);
    const bool sent = gate.Admit(key, behind, waiting);
    if (sent) {
      if (!key && last_skipped) reference_missing = true;
      queue.push_back({now, key ? kKeyBytes : kInterBytes});
    } else if (gate.began_skipping() && queue.size() > 1) {
      // The pictures behind the one on its way out are taken back.
      gate.CountWithdrawn(static_cast<int64_t>(queue.size()) - 1);
      queue.resize(1);
    }
    last_skipped = !sent;
    ++picture;
  }
  // Runs `seconds` at `times` the video's rate; returns the first time (ms)
  // at which `congested` had the wanted value, or -1.
  int64_t Run(double seconds, double times, bool want_congested) {
    int64_t first = -1;
    for (int i = 0; i < static_cast<int>(seconds * kFps); ++i) {
      Step(times * kVideoBytesPerSecond);
      if (first < 0 && gate.congested() == want_congested) first = NowMs();
    }
    return first;
  }
};

TEST(CongestionGate, ASlowLinkSkipsWholeGroupsAndRecoversWithinOneGroup) {
  Link link;
  // Healthy at twice the rate: nothing skipped, never congested.
  EXPECT_EQ(link.Run(10, 2.0, true), -1);
  EXPECT_EQ(link.gate.skipped(), 0);

  // The link falls to half the video's rate.
  const int64_t fell = link.NowMs();
  const int64_t congested_at = link.Run(30, 0.5, true);
  ASSERT_GE(congested_at, 0);
  EXPECT_LE(congested_at - fell, 3000);
  EXPECT_TRUE(link.gate.congested());
  // Half the pictures cannot go, and none that went lacks its reference.
  EXPECT_GT(link.gate.skipped(), 30 * Link::kFps / 3);
  EXPECT_FALSE(link.reference_missing);
  // Sending is never much more than the bound behind the camera: 2 s, plus
  // the picture on its way out when a skip begins.
  EXPECT_LE(link.max_behind_ms, 2300);

  // The link recovers (no limit): congestion ends within one group of pictures.
  const int64_t recovered = link.NowMs();
  const int64_t clear_at = link.Run(5, 1000.0, false);
  ASSERT_GE(clear_at, 0);
  EXPECT_LE(clear_at - recovered, 1000);
  const int64_t skipped = link.gate.skipped();
  link.Run(5, 1.5, true);
  EXPECT_EQ(link.gate.skipped(), skipped);  // at 1.5 x nothing is skipped
  EXPECT_FALSE(link.gate.congested());
}

TEST(CongestionGate, EachPicturesFate) {
  struct Picture {
    bool key;
    int64_t behind_ms;
    int64_t bytes;
    bool sent;
    bool congested;
  };
  struct Case {
    const char* name;
    std::vector<Picture> pictures;
    int64_t skipped;
  };
  constexpr int64_t kBig = 9 << 20;
  const Case cases[] = {
      {"a connection starts at its first key frame; earlier pictures are not counted",
       {{false, 0, 0, false, false}, {true, 0, 0, true, false}, {false, 0, 0, true, false}},
       0},
      {"behind more than 1 s is congested, more than 2 s skips, even a key frame",
       {{true, 0, 0, true, false},
        {false, 1500, 0, true, true},
        {true, 2100, 0, false, true},
        {false, 100, 0, false, true},
        {true, 900, 0, true, true},
        {true, 200, 0, true, false}},
       2},
      {"a key frame still behind more than 1 s does not resume",
       {{true, 0, 0, true, false},
        {false, 2500, 0, false, true},
        {true, 1500, 0, false, true},
        {true, 0, 0, true, false}},
       2},
      {"too many bytes waiting skip whatever the timestamps say",
       {{true, 0, 0, true, false},
        {false, 0, kBig, false, true},
        {true, 0, kBig, false, true},
        {true, 0, 1000, true, false}},
       2},
      {"congestion without skipping ends only at a key frame close behind",
       {{true, 0, 0, true, false},
        {false, 1200, 0, true, true},
        {false, 0, 0, true, true},
        {true, 300, 0, true, true},
        {true, 250, 0, true, false}},
       0},
  };
  for (const Case& c : cases) {
    CongestionGate gate;
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      const Picture& p = c.pictures[i];
      EXPECT_EQ(gate.Admit(p.key, p.behind_ms, p.bytes), p.sent) << c.name << " #" << i;
      EXPECT_EQ(gate.congested(), p.congested) << c.name << " #" << i;
    }
    EXPECT_EQ(gate.skipped(), c.skipped) << c.name;
  }
}

TEST(CongestionEpisodes, OneLineAtTheStartAndOneOnceItHasBeenOverForTenSeconds) {
  CongestionEpisodes e;
  std::vector<std::string> lines;
  auto note = [&](int64_t t, bool congested, int64_t behind, int64_t skipped) {
    if (auto line = e.Note(t, congested, behind, skipped)) lines.push_back(*line);
  };
  note(0, false, 0, 5);
  note(1000, true, 1240, 5);
  note(2000, true, 2100, 40);
  note(3000, false, 100, 60);  // quiet ...
  note(9000, true, 1500, 60);  // ... not for long: the same episode
  note(10000, false, 0, 90);
  note(19999, false, 0, 90);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "uplink congested — sending 1.2 s behind the camera; pictures are skipped to the next "
            "key frame while it lasts");
  note(20000, false, 0, 90);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "uplink congestion over after 9 s — 85 pictures skipped");
  note(21000, false, 0, 90);
  EXPECT_EQ(lines.size(), 2u);

  // A connection that breaks ends an open episode at once; a closed one says nothing.
  note(30000, true, 3000, 90);
  auto end = e.End(32000, 100);
  ASSERT_TRUE(end);
  EXPECT_THAT(*end, HasSubstr("over after 2 s — 10 pictures skipped"));
  EXPECT_FALSE(e.End(33000, 100));
}

}  // namespace
}  // namespace qb
