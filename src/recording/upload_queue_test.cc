#include "recording/upload_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace qb {
namespace {

using ::testing::ElementsAreArray;

// A media segment of `size` bytes named `number`; init and run-end jobs as
// negative numbers: -1 init, -2 run end.
UploadJob Job(int number, size_t size = 0) {
  UploadJob job;
  if (number == -1) {
    job.kind = UploadJob::Kind::kInit;
    job.init.assign(size, 0);
  } else if (number == -2) {
    job.kind = UploadJob::Kind::kRunEnd;
  } else {
    job.segment.number = number;
    job.segment.bytes.assign(size, 0);
  }
  return job;
}

int Name(const UploadJob& job) {
  switch (job.kind) {
    case UploadJob::Kind::kInit:
      return -1;
    case UploadJob::Kind::kRunEnd:
      return -2;
    case UploadJob::Kind::kSegment:
      return job.segment.number;
  }
  return 0;
}

TEST(UploadQueue, FullQueueDropsTheOldestWaitingSegments) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, size_t>> pushes;  // name, size; limit 100
    std::vector<int> dropped;
    std::vector<int> left;  // in order
    int64_t bytes;
  };
  const Case cases[] = {
      {"below the limit", {{0, 30}, {1, 30}, {2, 30}}, {}, {0, 1, 2}, 90},
      {"exactly the limit", {{0, 50}, {1, 50}}, {}, {0, 1}, 100},
      {"one byte over drops the oldest", {{0, 50}, {1, 50}, {2, 1}}, {0}, {1, 2}, 51},
      {"a big one pushes out as many as it needs",
       {{0, 30}, {1, 30}, {2, 30}, {3, 80}},
       {0, 1, 2},
       {3},
       80},
      {"one bigger than the limit is refused itself", {{0, 30}, {1, 101}}, {1}, {0}, 30},
      {"an empty segment always fits", {{0, 100}, {1, 0}}, {}, {0, 1}, 100},
      {"init and run end are kept in their places and not counted",
       {{-1, 700}, {0, 60}, {-2, 0}, {1, 60}},
       {0},
       {-1, -2, 1},
       60},
  };
  for (const Case& c : cases) {
    UploadQueue q(100);
    std::vector<int> dropped;
    for (auto [name, size] : c.pushes) {
      for (const UploadJob& lost : q.Push(Job(name, size))) dropped.push_back(Name(lost));
    }
    EXPECT_EQ(q.segment_bytes(), c.bytes) << c.name;
    std::vector<int> left;
    for (const UploadJob& job : q.TakeAll()) left.push_back(Name(job));
    EXPECT_THAT(dropped, ElementsAreArray(c.dropped)) << c.name;
    EXPECT_THAT(left, ElementsAreArray(c.left)) << c.name;
    EXPECT_EQ(q.segment_bytes(), 0) << c.name;
  }
}

TEST(UploadQueue, TakingLeavesRoomAndClosingHandsOutWhatWaits) {
  UploadQueue q(100);
  ASSERT_TRUE(q.Push(Job(0, 60)).empty());
  auto first = q.Take();
  ASSERT_TRUE(first);
  // The segment being worked on is no longer counted.
  EXPECT_EQ(q.segment_bytes(), 0);
  EXPECT_TRUE(q.Push(Job(1, 60)).empty());
  q.Done();
  q.Close();
  // Refused once closed, handed back.
  auto refused = q.Push(Job(2, 1));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(Name(refused[0]), 2);
  auto second = q.Take();
  ASSERT_TRUE(second);
  EXPECT_EQ(Name(*second), 1);
  q.Done();
  EXPECT_FALSE(q.Take());
}

TEST(UploadQueue, WaitIdleReturnsOnlyOnceTheConsumerIsDone) {
  UploadQueue q(100);
  ASSERT_TRUE(q.Push(Job(0, 10)).empty());
  std::vector<int> order;
  std::thread consumer([&] {
    while (auto job = q.Take()) {
      order.push_back(Name(*job));
      q.Done();
    }
  });
  ASSERT_TRUE(q.Push(Job(1, 10)).empty());
  q.WaitIdle();
  // Read after idleness without a lock: the consumer wrote before Done().
  EXPECT_THAT(order, ElementsAreArray({0, 1}));
  q.Close();
  consumer.join();
}

}  // namespace
}  // namespace qb
