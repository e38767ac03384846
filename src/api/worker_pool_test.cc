#include "api/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>

namespace qb {
namespace {

TEST(WorkerPoolTest, StartsThreadsUpToTheLimitAndQueuesTheRest) {
  WorkerPool pool(3, std::chrono::seconds(30));
  std::latch release(1);
  std::latch started(3);
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&] {
      started.count_down();
      release.wait();
      ++done;
    });
  }
  started.wait();  // three run at once while five wait
  EXPECT_EQ(pool.threads(), 3u);
  release.count_down();
  pool.Shutdown();  // runs what is queued before joining
  EXPECT_EQ(done.load(), 8);
}

// Each round needs all its tasks running at once, on threads left idle or
// busy finishing by the round before: no task may wait behind a busy thread
// while the pool has room.
TEST(WorkerPoolTest, TasksUpToTheLimitAlwaysRunSideBySide) {
  WorkerPool pool(4, std::chrono::seconds(30));
  for (int round = 0; round < 50; ++round) {
    const int tasks = 1 + round % 4;
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int finished = 0;
    int timed_out = 0;
    for (int i = 0; i < tasks; ++i) {
      pool.Submit([&] {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == tasks; })) {
          ++timed_out;
        }
        ++finished;
        cv.notify_all();
      });
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return finished == tasks; });
    EXPECT_EQ(timed_out, 0) << "round " << round;
  }
  EXPECT_LE(pool.threads(), 4u);
}

TEST(WorkerPoolTest, AfterShutdownTasksRunOnTheCaller) {
  WorkerPool pool(2, std::chrono::seconds(30));
  pool.Shutdown();
  bool ran = false;
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qb
