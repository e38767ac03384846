/*
 * Tests UploadQueue with table cases on a budget of 100, pushing jobs and comparing what was
 * dropped, what waits and the byte counts. The blocking waits are tested with real threads. Job
 * and Name encode the kinds as ints (-1 init, -2 run end), so expected orders read as int lists.
 */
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
    // An init's size fills its bytes, which the queue does not count.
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
  // In "a big one", 90 + 80 exceeds 100, so segments 0, 1 and 2 leave one by one (140, 110, then
  // 80) before the 80 fits. In the init case the 700 init bytes are not counted, so only segment 0
  // leaves, because 60 + 60 > 100.
  const Case cases[] = {
      {"below the limit", {{0, 30}, {1, 30}, {2, 30}}, {}, {0, 1, 2}, 90},
      {"exactly the limit", {{0, 50}, {1, 50}}, {}, {0, 1}, 100},
      {"one byte over drops the oldest", {{0, 50}, {1, 50}, {2, 1}}, {0}, {1, 2}, 51},
      {"a big one pushes out as many as it needs",
       {{0, 30}, {1, 30}, {2, 30}, {3, 80}},
       {0, 1, 2},
       {3},
       80},
      // Every segment is tried: one larger than the whole budget waits alone.
      {"one bigger than the limit pushes out the others and waits alone",
       {{0, 30}, {1, 101}},
       {0},
       {1},
       101},
      {"and is pushed out by the next", {{0, 101}, {1, 30}}, {0}, {1}, 30},
      {"an empty segment always fits", {{0, 100}, {1, 0}}, {}, {0, 1}, 100},
      {"init and run end are kept in their places and not counted",
       {{-1, 700}, {0, 60}, {-2, 0}, {1, 60}},
       {0},
       {-1, -2, 1},
       60},
  };
  for (const Case& c : cases) {
    // A fresh queue per case. dropped collects what each Push returns, in the order returned.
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
    // TakeAll resets the count along with the deque.
    EXPECT_EQ(q.segment_bytes(), 0) << c.name;
  }
}

TEST(UploadQueue, WithTheSpoolPushedOutSegmentsWaitForItsWriterInABoundedHandOff) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, size_t>> pushes;  // name, size; limit 100, hand-off a quarter
    std::vector<int> dropped;
    std::vector<int> left;     // waiting for the upload, in order
    std::vector<int> spilled;  // waiting for the spool's writer, in order
    int64_t bytes;
    int64_t spilled_bytes;
  };
  // With spill on, the upload share is 75 and the hand-off 25. In "a full hand-off drops its
  // oldest", each push from segment 4 on moves the oldest waiting segment into the hand-off, which
  // drops the one before it: first 0, then 1. In "bigger than the upload share", 30 + 80 > 75
  // sends 0 to the empty hand-off, where its 30 bytes are taken though over 25.
  const Case cases[] = {
      {"uploads get what the hand-off leaves",
       {{0, 25}, {1, 25}, {2, 25}},
       {},
       {0, 1, 2},
       {},
       75,
       0},
      {"pushed out goes to the hand-off, not lost",
       {{0, 20}, {1, 20}, {2, 20}, {3, 20}},
       {},
       {1, 2, 3},
       {0},
       60,
       20},
      {"a full hand-off drops its oldest",
       {{0, 20}, {1, 20}, {2, 20}, {3, 20}, {4, 20}, {5, 20}},
       {0, 1},
       {3, 4, 5},
       {2},
       60,
       20},
      {"one bigger than the hand-off is still taken when it is alone",
       {{0, 70}, {1, 70}, {2, 70}},
       {0},
       {2},
       {1},
       70,
       70},
      {"one bigger than the upload share waits alone, the others go to the hand-off",
       {{0, 30}, {1, 80}},
       {},
       {1},
       {0},
       80,
       30},
      {"init and run end never leave the queue",
       {{-1, 700}, {0, 40}, {-2, 0}, {1, 40}},
       {},
       {-1, -2, 1},
       {0},
       40,
       40},
  };
  for (const Case& c : cases) {
    UploadQueue q(100, /*spill=*/true);
    std::vector<int> dropped;
    for (auto [name, size] : c.pushes) {
      for (const UploadJob& lost : q.Push(Job(name, size))) dropped.push_back(Name(lost));
    }
    EXPECT_THAT(dropped, ElementsAreArray(c.dropped)) << c.name;
    EXPECT_EQ(q.segment_bytes(), c.bytes) << c.name;
    EXPECT_EQ(q.spilled_bytes(), c.spilled_bytes) << c.name;
    std::vector<int> left;
    for (const UploadJob& job : q.TakeAll()) left.push_back(Name(job));
    EXPECT_THAT(left, ElementsAreArray(c.left)) << c.name;
    // Once closed, the writer still gets what waits for it.
    q.Close();
    std::vector<int> spilled;
    // Because the queue is closed, TakeSpilled returns nothing after the last spilled job instead
    // of blocking.
    while (auto job = q.TakeSpilled()) {
      spilled.push_back(Name(*job));
      q.SpillDone();
    }
    EXPECT_THAT(spilled, ElementsAreArray(c.spilled)) << c.name;
    EXPECT_EQ(q.spilled_bytes(), 0) << c.name;
  }
}

TEST(UploadQueue, WaitSpilledReturnsOnlyOnceTheWriterIsDone) {
  UploadQueue q(100, /*spill=*/true);
  // The fourth push (80 > 75) moves segment 0 into the hand-off and wakes the writer.
  for (int n = 0; n < 4; ++n) ASSERT_TRUE(q.Push(Job(n, 20)).empty()) << n;
  std::vector<int> written;
  std::thread writer([&] {
    while (auto job = q.TakeSpilled()) {
      written.push_back(Name(*job));
      q.SpillDone();
    }
  });
  // Returns only after the writer has taken segment 0 and called SpillDone.
  q.WaitSpilled();
  // Read after the wait without a lock: the writer wrote before SpillDone().
  EXPECT_THAT(written, ElementsAreArray({0}));
  // The fifth push moves segment 1 over the same way.
  ASSERT_TRUE(q.Push(Job(4, 20)).empty());
  q.WaitSpilled();
  EXPECT_THAT(written, ElementsAreArray({0, 1}));
  q.Close();
  writer.join();
}

TEST(UploadQueue, TakingLeavesRoomAndClosingHandsOutWhatWaits) {
  UploadQueue q(100);
  ASSERT_TRUE(q.Push(Job(0, 60)).empty());
  // Take without max_wait blocks, but a job already waits.
  auto first = q.Take();
  ASSERT_TRUE(first);
  // The segment being worked on is no longer counted.
  EXPECT_EQ(q.segment_bytes(), 0);
  // With the first 60 no longer counted, the second 60 fits and nothing is dropped.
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
  // Closed and empty, so Take returns nothing at once instead of blocking.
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
  // WaitIdle returns only after both jobs were taken and each Done called, since the consumer
  // counts as busy from Take to Done.
  ASSERT_TRUE(q.Push(Job(1, 10)).empty());
  q.WaitIdle();
  // Read after idleness without a lock: the consumer wrote before Done().
  EXPECT_THAT(order, ElementsAreArray({0, 1}));
  // Close makes the consumer's waiting Take return nothing, which ends its loop before the join.
  q.Close();
  consumer.join();
}

}  // namespace
}  // namespace qb
