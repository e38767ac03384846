#include "capture/frame_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

namespace qb {
namespace {

using std::chrono::milliseconds;

constexpr char kReopenLine[] = "recording: get_buffer failing for 5 s — reopening the H.264 stream";

// A feed that plays a script of fetch results and of reopen outcomes, with a
// clock that moves only in the pauses, as if fetching took no time.
class ScriptedFeed final : public FrameFeed {
 public:
  ScriptedFeed(std::deque<FetchResult> script, std::deque<bool> reopens, CaptureHooks hooks)
      : FrameFeed("recording: ", std::move(hooks)),
        script_(std::move(script)),
        reopens_(std::move(reopens)) {}

  void Close() override {}
  int fetches = 0;
  int reopen_calls = 0;
  bool Done() const { return script_.empty(); }

 protected:
  FetchResult NextFrame() override {
    ++fetches;
    FetchResult next = std::move(script_.front());
    script_.pop_front();
    return next;
  }
  bool Reopen() override {
    ++reopen_calls;
    if (reopens_.empty()) return true;
    const bool ok = reopens_.front();
    reopens_.pop_front();
    return ok;
  }

 private:
  std::deque<FetchResult> script_;
  std::deque<bool> reopens_;
};

// One step of a script: `n` fetches with the same result.
struct Steps {
  char kind;  // 'e' failed fetch, 'f' frame, 's' skip
  int n;
};

std::deque<FetchResult> Script(const std::vector<Steps>& runs) {
  std::deque<FetchResult> out;
  for (const Steps& r : runs) {
    for (int i = 0; i < r.n; ++i) {
      if (r.kind == 'e') out.emplace_back(FetchError{"timeout"});
      if (r.kind == 'f') out.emplace_back(Frame{{0, 0, 0, 1, 0x65}, i});
      if (r.kind == 's') out.emplace_back(SkippedFrame{});
    }
  }
  return out;
}

TEST(FrameFeedReopen, FollowsFailuresWithoutABreakOnly) {
  // Each failed fetch is followed by the 10 ms pause, so the n-th failure in
  // a row comes (n - 1) x 10 ms after the first: the 501st is 5 s after it.
  struct Case {
    const char* name;
    std::vector<Steps> script;
    std::deque<bool> reopen_results;
    int reopens;
    int long_pauses;  // kReopenRetryPause: waits while the stream is down
  };
  const Case cases[] = {
      {"failing for just under 5 s, then a frame", {{'e', 500}, {'f', 1}}, {}, 0, 0},
      {"failing for 5 s", {{'e', 501}, {'f', 1}}, {}, 1, 0},
      {"a frame in between starts the window afresh", {{'e', 400}, {'f', 1}, {'e', 400}}, {}, 0, 0},
      {"so does a skip: the fetch itself worked", {{'e', 400}, {'s', 1}, {'e', 400}}, {}, 0, 0},
      {"failing for 10 s after a reopen: a second one",
       {{'e', 501}, {'e', 501}, {'f', 1}},
       {true, true},
       2,
       0},
      {"reopening fails twice: tried again after each long pause",
       {{'e', 501}, {'f', 1}},
       {false, false, true},
       3,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point clock{};
    std::vector<std::string> lines;
    std::vector<milliseconds> pauses;
    CaptureHooks hooks;
    hooks.log = [&](std::string_view line) { lines.emplace_back(line); };
    hooks.pause = [&](milliseconds d) {
      pauses.push_back(d);
      clock += d;
    };
    hooks.now = [&] { return clock; };
    ScriptedFeed feed(Script(c.script), c.reopen_results, hooks);
    StopSignal stop;
    int frames = 0;
    int calls = 0;
    while (!feed.Done()) {
      ++calls;
      ASSERT_LT(calls, 10'000) << "the feed never got through its script";
      if (feed.Fetch(stop)) ++frames;
    }
    EXPECT_EQ(feed.reopen_calls, c.reopens);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kReopenLine), c.reopens - c.long_pauses);
    EXPECT_EQ(std::count(pauses.begin(), pauses.end(), kReopenRetryPause), c.long_pauses);
    // While the stream is down, nothing is fetched from it.
    EXPECT_EQ(calls - feed.fetches, c.long_pauses);
    EXPECT_EQ(frames, std::count_if(c.script.begin(), c.script.end(),
                                    [](const Steps& r) { return r.kind == 'f'; }));
  }
}

TEST(FrameFeedReopen, AStopDuringTheLongPauseSkipsTheAttempt) {
  std::chrono::steady_clock::time_point clock{};
  StopSignal stop;
  CaptureHooks hooks;
  hooks.log = [](std::string_view) {};
  hooks.pause = [&](milliseconds d) {
    clock += d;
    if (d == kReopenRetryPause) stop.Stop();
  };
  hooks.now = [&] { return clock; };
  ScriptedFeed feed(Script({{'e', 501}}), {false}, hooks);
  while (!feed.Done()) feed.Fetch(stop);
  ASSERT_EQ(feed.reopen_calls, 1);
  EXPECT_FALSE(feed.Fetch(stop));
  EXPECT_EQ(feed.reopen_calls, 1);
}

}  // namespace
}  // namespace qb
