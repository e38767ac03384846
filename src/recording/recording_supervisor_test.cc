/*
 * Drives RecordingSupervisor one Pass at a time with a starter that only records each run's
 * signals and settings. A test can then give a run's done signal by hand, which to the supervisor
 * is a run that ended by itself. Checks compare the supervisor's flags and the newest process log
 * lines. A marker line is logged before the pass under test, so a pass that logs nothing leaves
 * the marker newest. One further test runs the real loop with a short interval.
 */
#include "recording/recording_supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log_buffer.h"

namespace qb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct StartedRun {
  std::shared_ptr<StopSignal> stop;
  std::shared_ptr<StopSignal> done;
  int segment_seconds;
  std::string presign_url;
};

Config MakeConfig(bool enabled, std::string url, int segment_seconds = 30) {
  Config c;
  c.enabled = enabled;
  c.presign_url = std::move(url);
  c.segment_seconds = segment_seconds;
  return c;
}

// The newest `n` log messages without their stamps.
std::vector<std::string> LastLog(int n) {
  std::vector<std::string> out;
  // Cuts a fixed 24 characters, the stamp's width, from the front of each line.
  for (const std::string& line : ProcessLog().GetLog(n)) out.push_back(line.substr(24));
  return out;
}

class RecordingSupervisorTest : public ::testing::Test {
 protected:
  // Records every run started instead of starting it.
  RecordingSupervisorDeps Deps() {
    RecordingSupervisorDeps deps;
    deps.start_run = [this](std::shared_ptr<StopSignal> stop, std::shared_ptr<StopSignal> done,
                            int seconds, const std::string& url) {
      // The signals are moved in, so the test shares ownership with the supervisor. The URL is
      // copied because it refers to the configuration the supervisor passed.
      runs_.push_back({std::move(stop), std::move(done), seconds, url});
    };
    return deps;
  }
  std::vector<StartedRun> runs_;
  // Declared after runs_, so runs_ is constructed before the supervisor and destroyed after it.
  RecordingSupervisor supervisor_{Deps()};
};

TEST_F(RecordingSupervisorTest, FollowsTheStateTable) {
  const std::string url = "https://presign.test/p?token=T";
  struct Case {
    bool running_before;
    Config config;
    bool running_after;
    const char* log;  // the pass's line, or nullptr for none
  };
  const Case cases[] = {
      {false, MakeConfig(false, ""), false, nullptr},
      {false, MakeConfig(true, ""), false, nullptr},
      {false, MakeConfig(false, url), false, nullptr},
      {false, MakeConfig(true, url, 12), true,
       "recording: enabled (segment=12s) — starting H.264 capture"},
      {true, MakeConfig(true, url), true, nullptr},
      {true, MakeConfig(true, ""), false, "recording: url cleared — stopping H.264 capture"},
      {true, MakeConfig(false, ""), false, "recording: url cleared — stopping H.264 capture"},
      {true, MakeConfig(false, url), false, "recording: disabled — stopping H.264 capture"},
  };
  for (const Case& c : cases) {
    runs_.clear();
    // A fresh supervisor for each case keeps run and backoff state from earlier cases out.
    RecordingSupervisor s(Deps());
    // Sets up a run with this URL and the default 30 s. An enabled case with the same settings
    // therefore goes on without a restart and logs nothing.
    if (c.running_before) s.Pass(MakeConfig(true, url));
    const size_t started_before = runs_.size();
    // The marker stays the newest line unless the pass logs. A case whose log is nullptr expects
    // the marker.
    Log("test: marker");
    s.Pass(c.config);
    const auto last = LastLog(1);
    const std::string where = "enabled=" + std::to_string(c.config.enabled) +
                              " url=" + c.config.presign_url +
                              " running=" + std::to_string(c.running_before);
    EXPECT_EQ(s.has_run(), c.running_after) << where;
    EXPECT_EQ(s.Running(), c.running_after) << where;
    EXPECT_EQ(last[0], c.log ? c.log : "test: marker") << where;
    if (c.running_before) {
      // Only a stop touches the run's signal; nothing new is started.
      EXPECT_EQ(runs_.size(), started_before) << where;
      // runs_[0] is the run set up above. Its stop signal is given exactly when the case ends the
      // run.
      EXPECT_EQ(runs_[0].stop->stopped(), !c.running_after) << where;
    } else if (c.running_after) {
      ASSERT_EQ(runs_.size(), 1u);
      EXPECT_EQ(runs_[0].segment_seconds, 12);
      EXPECT_EQ(runs_[0].presign_url, url);
      EXPECT_FALSE(runs_[0].stop->stopped());
    }
  }
}

TEST_F(RecordingSupervisorTest, AChangedSegmentLengthOrURLRestartsTheRunInTheSamePass) {
  const struct {
    Config config;
    const char* stop_line;  // nullptr: the run goes on
  } steps[] = {
      {MakeConfig(true, "https://a.test/p", 30), nullptr},
      {MakeConfig(true, "https://a.test/p", 30), nullptr},
      {MakeConfig(true, "https://a.test/p", 10),
       "recording: segment length changed — stopping H.264 capture"},
      {MakeConfig(true, "https://b.test/p", 10), "recording: url changed — stopping H.264 capture"},
  };
  size_t expected_runs = 0;
  for (const auto& step : steps) {
    Log("test: marker");
    supervisor_.Pass(step.config);
    // The first step starts a run. Later steps start one only when they also stop the old run,
    // which leaves the stopped run second from the back.
    if (step.stop_line != nullptr || expected_runs == 0) ++expected_runs;
    ASSERT_EQ(runs_.size(), expected_runs) << step.config.segment_seconds;
    if (step.stop_line != nullptr) {
      // The stop line is logged before the new run's start line, so it is the second newest.
      EXPECT_EQ(LastLog(2)[0], step.stop_line);
      EXPECT_TRUE(runs_[expected_runs - 2].stop->stopped());
    }
    EXPECT_FALSE(runs_.back().stop->stopped());
    EXPECT_EQ(runs_.back().segment_seconds, step.config.segment_seconds);
    EXPECT_EQ(runs_.back().presign_url, step.config.presign_url);
    EXPECT_TRUE(supervisor_.Running());
  }
}

TEST_F(RecordingSupervisorTest, ARunThatEndedByItselfIsReportedAndReplacedAPassLater) {
  const std::string url = "https://presign.test/p";
  constexpr char kEnded[] = "recording: run ended by itself — H.264 capture stopped";
  constexpr char kStart[] = "recording: enabled (segment=30s) — starting H.264 capture";
  struct Case {
    const char* name;
    Config later;  // the configuration of the passes after the run ended
    size_t runs;   // started in all
    const char* last;
  };
  const Case cases[] = {
      {"still wanted", MakeConfig(true, url), 2, kStart},
      {"disabled meanwhile", MakeConfig(false, url), 1, kEnded},
      {"url cleared meanwhile", MakeConfig(true, ""), 1, kEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runs_.clear();
    RecordingSupervisor s(Deps());
    s.Pass(MakeConfig(true, url));
    ASSERT_EQ(runs_.size(), 1u);
    s.Pass(MakeConfig(true, url));  // still going: nothing happens
    EXPECT_TRUE(s.Running());
    // Giving done without stop is how a run that ended by itself looks to the supervisor.
    runs_[0].done->Stop();  // e.g. its camera stream could not be opened

    // The next pass only notices, whatever the configuration says.
    s.Pass(c.later);
    EXPECT_THAT(LastLog(1), ElementsAre(kEnded));
    EXPECT_FALSE(s.Running());
    EXPECT_FALSE(s.has_run());
    EXPECT_EQ(runs_.size(), 1u);
    EXPECT_FALSE(runs_[0].stop->stopped()) << "nothing to stop: it has ended";

    // In the disabled and URL-cleared cases this pass only resets the backoff and logs nothing, so
    // the "ended by itself" line stays newest.
    s.Pass(c.later);
    EXPECT_EQ(runs_.size(), c.runs);
    EXPECT_EQ(s.Running(), c.runs == 2);
    EXPECT_THAT(LastLog(1), ElementsAre(c.last));
  }
}

TEST_F(RecordingSupervisorTest, RunsThatKeepEndingAtOnceAreStartedAgainAfterGrowingPauses) {
  // A camera whose stream never opens: every run ends before the next pass.
  const std::string url = "https://presign.test/p";
  std::vector<int> starts;
  for (int pass = 0; pass < 30; ++pass) {
    const size_t before = runs_.size();
    supervisor_.Pass(MakeConfig(true, url));
    // A start shows as a new entry in runs_. The pass that notices an ended run never starts one,
    // so starts are at least two passes apart.
    if (runs_.size() > before) {
      starts.push_back(pass);
      runs_.back().done->Stop();
    }
  }
  // 10 s passes: 20, 30, 50 s, then a minute between starts.
  EXPECT_EQ(starts, std::vector<int>({0, 2, 5, 10, 16, 22, 28}));
}

TEST_F(RecordingSupervisorTest, ARunThatWasStoppedIsNotReportedWhenItEnds) {
  const std::string url = "https://presign.test/p";
  supervisor_.Pass(MakeConfig(true, url));
  supervisor_.Pass(MakeConfig(false, url));
  // done arrives only after the run was stopped. The stop already cleared the supervisor's
  // signals, so the next pass does not report the run as ended and simply starts a new one.
  runs_[0].done->Stop();
  Log("test: marker");
  supervisor_.Pass(MakeConfig(true, url));
  EXPECT_THAT(LastLog(2), ElementsAre("test: marker",
                                      "recording: enabled (segment=30s) — starting H.264 capture"));
  EXPECT_EQ(runs_.size(), 2u);
}

TEST_F(RecordingSupervisorTest, LoopPassesAtOnceAndThenAfterEveryInterval) {
  StopSignal stop;
  int passes = 0;
  RecordingSupervisorDeps deps = Deps();
  // With pause unset the loop waits on the stop signal itself, and 1 ms keeps those waits short.
  deps.interval = std::chrono::milliseconds(1);
  // Enabled from the first pass on; the third pass finds the URL cleared
  // and ends the test's loop.
  deps.config = [&]() -> std::shared_ptr<const Config> {
    ++passes;
    if (passes == 1) {
      EXPECT_THAT(runs_, IsEmpty());
    } else if (passes == 2) {
      EXPECT_EQ(runs_.size(), 1u);
    }
    if (passes == 3) {
      // Stop is given before the third pass decides, so the wait after that pass sees it and Run
      // returns after exactly three passes.
      stop.Stop();
      return std::make_shared<Config>(MakeConfig(true, ""));
    }
    return std::make_shared<Config>(MakeConfig(true, "https://presign.test/p"));
  };
  RecordingSupervisor looping(deps);
  looping.Run(stop);
  EXPECT_EQ(passes, 3);
  ASSERT_EQ(runs_.size(), 1u);
  // The third pass found the URL cleared and stopped the run; Run itself stops nothing when it
  // returns.
  EXPECT_TRUE(runs_[0].stop->stopped());
  EXPECT_FALSE(looping.Running());
}

}  // namespace
}  // namespace qb
