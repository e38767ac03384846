#include "core/restart_backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace qb {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives `backoff` as a supervisor does for `passes` passes, with live push
// always wanted except at the passes in `unwanted`. The k-th run started
// (from 0) is found ended `lengths(k)` passes after its start. Returns the
// passes at which runs were started.
std::vector<int> Starts(RestartBackoff& backoff, int passes, const std::function<int(int)>& lengths,
                        const std::vector<int>& unwanted = {}) {
  std::vector<int> starts;
  bool running = false;
  int started_at = 0;
  int length = 0;
  for (int pass = 0; pass < passes; ++pass) {
    if (running) {
      backoff.Passed();
      if (pass - started_at >= length) {
        backoff.Ended();
        running = false;
      }
      continue;
    }
    if (std::find(unwanted.begin(), unwanted.end(), pass) != unwanted.end()) {
      backoff.Reset();
      continue;
    }
    if (!backoff.MayStart()) continue;
    backoff.Started();
    running = true;
    started_at = pass;
    length = lengths(static_cast<int>(starts.size()));
    starts.push_back(pass);
  }
  return starts;
}

TEST(RestartBackoffTest, SpacesRunsThatKeepEndingAtOnceUpToAMinute) {
  const auto at_once = [](int) { return 1; };
  struct Case {
    const char* name;
    milliseconds interval;
    int passes;
    std::function<int(int)> lengths;
    std::vector<int> unwanted;
    std::vector<int> starts;
  };
  const Case cases[] = {
      // 10 s passes: 20, 30, 50 s, then 60 s between starts.
      {"recording's 10 s passes", seconds(10), 30, at_once, {}, {0, 2, 5, 10, 16, 22, 28}},
      // 5 s passes: 10, 15, 25, 45 s, then 60 s.
      {"live push's 5 s passes", seconds(5), 50, at_once, {}, {0, 2, 5, 10, 19, 31, 43}},
      {"a run that was still going at its first pass sets it back",
       seconds(10),
       24,
       [](int k) { return k == 3 ? 2 : 1; },
       {},
       {0, 2, 5, 10, 13, 15, 18, 23}},
      {"so does a pass that does not want the job",
       seconds(10),
       24,
       at_once,
       {12},
       {0, 2, 5, 10, 13, 15, 18, 23}},
      {"passes a minute apart or longer: a start at every other pass",
       seconds(60),
       10,
       at_once,
       {},
       {0, 2, 4, 6, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RestartBackoff backoff(c.interval);
    EXPECT_EQ(Starts(backoff, c.passes, c.lengths, c.unwanted), c.starts);
  }
}

}  // namespace
}  // namespace qb
