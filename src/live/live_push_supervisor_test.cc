#include "live/live_push_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace qb {
namespace {

using ::testing::ElementsAre;

// The supervisor's world: a configuration the test sets, and fake runs that
// go on until stopped, except those given the key "ends", which end at once
// (like a run whose camera stream cannot be opened).
struct World {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::string> starts;  // "url key" of every run started
  int ended = 0;                    // runs whose task has finished
  std::shared_ptr<const Config> cfg = std::make_shared<Config>();

  void Set(bool enabled, std::string key, std::string url = "rtmp://127.0.0.1/live2") {
    auto c = std::make_shared<Config>();
    c->youtube_enabled = enabled;
    c->youtube_stream_key = std::move(key);
    c->youtube_ingest_url = std::move(url);
    cfg = c;
  }
  std::vector<std::string> TakeLines() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  void AwaitEnded(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended >= n; });
  }
  void Log(std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }

  LivePushSupervisorDeps Deps() {
    LivePushSupervisorDeps d;
    d.config = [this] { return cfg; };
    d.run = [this](const StopSignal& stop, std::string url, std::string key) {
      {
        std::lock_guard lock(mu);
        starts.push_back(url + " " + key);
      }
      if (key == "ends") return;
      while (!stop.WaitFor(std::chrono::hours(1))) {
      }
      Log("run " + key + " ended");
    };
    d.log = [this](std::string_view line) { Log(line); };
    d.run_ended = [this] {
      std::lock_guard lock(mu);
      ++ended;
      cv.notify_all();
    };
    return d;
  }
};

constexpr char kStart[] = "youtube: enabled — starting RTMP push";

TEST(LivePushSupervisor, RunsFollowTheConfiguration) {
  struct Step {
    const char* name;
    bool enabled;
    std::string key;
    std::string url;
    std::vector<std::string> lines;
    bool running;
  };
  const std::string u1 = "rtmp://127.0.0.1/live2", u2 = "rtmp://127.0.0.2/live2";
  const std::vector<Step> steps = {
      {"disabled", false, "k1", u1, {}, false},
      {"enabled without key", true, "", u1, {}, false},
      {"enabled with key", true, "k1", u1, {kStart}, true},
      {"same key", true, "k1", u1, {}, true},
      {"the URL changes: a new run at once",
       true,
       "k1",
       u2,
       {"run k1 ended", "youtube: ingest URL changed — stopped RTMP push", kStart},
       true},
      {"key changed: a new run at once",
       true,
       "k2",
       u2,
       {"run k1 ended", "youtube: stream key changed — stopped RTMP push", kStart},
       true},
      {"same key and URL", true, "k2", u2, {}, true},
      {"key cleared",
       true,
       "",
       u2,
       {"run k2 ended", "youtube: stream key cleared — stopped RTMP push"},
       false},
      {"white-space key counts as set", true, " ", u2, {kStart}, true},
      {"disabled and cleared",
       false,
       "",
       u2,
       {"run   ended", "youtube: disabled — stopped RTMP push"},
       false},
  };
  World w;
  LivePushSupervisor sup(w.Deps());
  for (const Step& s : steps) {
    w.Set(s.enabled, s.key, s.url);
    sup.Pass();
    EXPECT_EQ(w.TakeLines(), s.lines) << s.name;
    EXPECT_EQ(sup.Running(), s.running) << s.name;
  }
  EXPECT_THAT(w.starts, ElementsAre(u1 + " k1", u2 + " k1", u2 + " k2", u2 + "  "));
}

TEST(LivePushSupervisor, RunThatEndsByItselfIsReportedAndReplacedAPassLaterWhileStillWanted) {
  constexpr char kEnded[] = "youtube: run ended by itself — RTMP push stopped";
  World w;
  LivePushSupervisor sup(w.Deps());
  w.Set(true, "ends");
  sup.Pass();
  w.AwaitEnded(1);
  EXPECT_TRUE(sup.Running());  // until the next pass notices
  sup.Pass();                  // notices and reports it, nothing more
  EXPECT_EQ(w.TakeLines(), std::vector<std::string>({kStart, kEnded}));
  EXPECT_FALSE(sup.Running());
  EXPECT_EQ(w.starts.size(), 1u);
  sup.Pass();
  EXPECT_EQ(w.TakeLines(), std::vector<std::string>({kStart}));
  EXPECT_TRUE(sup.Running());
  w.AwaitEnded(2);
  w.Set(false, "ends");
  sup.Pass();
  EXPECT_EQ(w.TakeLines(), std::vector<std::string>({kEnded}));
  EXPECT_FALSE(sup.Running());
  sup.Pass();
  EXPECT_TRUE(w.TakeLines().empty());
  EXPECT_EQ(w.starts.size(), 2u);
}

TEST(LivePushSupervisor, RunsThatKeepEndingAtOnceAreStartedAgainAfterGrowingPauses) {
  World w;
  LivePushSupervisor sup(w.Deps());
  w.Set(true, "ends");
  std::vector<int> starts;
  for (int pass = 0; pass < 50; ++pass) {
    const bool before = sup.Running();
    sup.Pass();
    if (!before && sup.Running()) {
      starts.push_back(pass);
      w.AwaitEnded(static_cast<int>(starts.size()));
    }
  }
  // 5 s passes: 10, 15, 25, 45 s, then a minute between starts.
  EXPECT_EQ(starts, std::vector<int>({0, 2, 5, 10, 19, 31, 43}));
}

TEST(LivePushSupervisor, FirstPassIsImmediateAndStopCutsTheIntervalShort) {
  World w;
  StopSignal stop;
  w.Set(true, "k1");
  LivePushSupervisorDeps deps = w.Deps();
  deps.interval = std::chrono::hours(1);
  int passes = 0;
  deps.config = [&] {
    ++passes;
    stop.Stop();
    return w.cfg;
  };
  LivePushSupervisor sup(deps);
  sup.Run(stop);
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(sup.Running());  // the run was stopped on the way out
  EXPECT_THAT(w.TakeLines(), ElementsAre(kStart, "run k1 ended"));
}

}  // namespace
}  // namespace qb
