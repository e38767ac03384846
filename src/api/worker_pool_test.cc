#include "api/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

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

TEST(WorkerPoolTest, AfterShutdownTasksRunOnTheCaller) {
  WorkerPool pool(2, std::chrono::seconds(30));
  pool.Shutdown();
  bool ran = false;
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qb
