#include "app/repeating_task.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(RepeatingTaskTest, RunsRepeatedlyAndNeverAfterStop) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  RepeatingTask task(std::chrono::milliseconds(1), [&] {
    std::lock_guard lock(mu);
    ++runs;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return runs >= 3; }));
  }
  task.Stop();
  int after_stop;
  {
    std::lock_guard lock(mu);
    after_stop = runs;
  }
  task.Stop();  // a second stop is harmless
  std::lock_guard lock(mu);
  EXPECT_EQ(runs, after_stop);
}

TEST(RepeatingTaskTest, FirstRunComesAfterOneIntervalAndStopCutsTheWait) {
  std::atomic<int> runs{0};
  {
    // With a day-long interval the task is still in its first wait; stopping
    // must end that wait instead of sleeping it out.
    RepeatingTask task(std::chrono::hours(24), [&] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace qb
