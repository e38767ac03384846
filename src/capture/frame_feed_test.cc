#include "capture/frame_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <regex>
#include <string>
#include <vector>

namespace qb {
namespace {

using std::chrono::milliseconds;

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
  FetchResult NextFrame(std::vector<uint8_t> /*reuse*/) override {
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
    std::vector<int> reopen_lines;  // the seconds each reopen line names
    std::vector<int> long_pauses;   // seconds: waits while the stream is down
  };
  const Case cases[] = {
      {"failing for just under 5 s, then a frame", {{'e', 500}, {'f', 1}}, {}, {}, {}},
      {"failing for 5 s", {{'e', 501}, {'f', 1}}, {}, {5}, {}},
      {"a frame in between starts the window afresh",
       {{'e', 400}, {'f', 1}, {'e', 400}},
       {},
       {},
       {}},
      {"so does a skip: the fetch itself worked", {{'e', 400}, {'s', 1}, {'e', 400}}, {}, {}, {}},
      {"after a reopen that brought no frame the next one waits 10 s",
       {{'e', 501}, {'e', 1001}, {'f', 1}},
       {},
       {5, 10},
       {}},
      {"just under 10 s after a reopen: no second one",
       {{'e', 501}, {'e', 1000}, {'f', 1}},
       {},
       {5},
       {}},
      {"a frame sets the wait back to 5 s",
       {{'e', 501}, {'f', 1}, {'e', 501}, {'f', 1}},
       {},
       {5, 5},
       {}},
      {"a skip does not: no frame came",
       {{'e', 501}, {'s', 1}, {'e', 1001}, {'f', 1}},
       {},
       {5, 10},
       {}},
      {"the wait stops growing at a minute",
       {{'e', 501}, {'e', 1001}, {'e', 2001}, {'e', 4001}, {'e', 6001}, {'e', 6001}, {'f', 1}},
       {},
       {5, 10, 20, 40, 60, 60},
       {}},
      {"reopening fails twice: tried again after each pause, the pauses growing",
       {{'e', 501}, {'f', 1}},
       {false, false, true},
       {5},
       {10, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::steady_clock::time_point clock{};
    std::vector<int> reopen_lines;
    std::vector<int> long_pauses;
    CaptureHooks hooks;
    const std::regex reopen_line(
        "recording: get_buffer failing for (\\d+) s — reopening the H\\.264 stream");
    hooks.log = [&](std::string_view line) {
      std::match_results<std::string_view::const_iterator> m;
      if (std::regex_match(line.begin(), line.end(), m, reopen_line)) {
        reopen_lines.push_back(std::stoi(m[1].str()));
      }
    };
    hooks.pause = [&](milliseconds d) {
      if (d > kFetchRetryPause) {
        long_pauses.push_back(
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
      }
      clock += d;
    };
    hooks.now = [&] { return clock; };
    ScriptedFeed feed(Script(c.script), c.reopen_results, hooks);
    StopSignal stop;
    int frames = 0;
    int calls = 0;
    while (!feed.Done()) {
      ++calls;
      ASSERT_LT(calls, 30'000) << "the feed never got through its script";
      if (feed.Fetch(stop)) ++frames;
    }
    EXPECT_EQ(reopen_lines, c.reopen_lines);
    EXPECT_EQ(long_pauses, c.long_pauses);
    EXPECT_EQ(feed.reopen_calls, static_cast<int>(c.reopen_lines.size() + c.long_pauses.size()));
    // While the stream is down, nothing is fetched from it.
    EXPECT_EQ(calls - feed.fetches, static_cast<int>(c.long_pauses.size()));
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
    if (d > kFetchRetryPause) stop.Stop();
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
