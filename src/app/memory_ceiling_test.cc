/*
 * Checks that the resident size reading grows with touched memory, and that the watchdog trims
 * only on samples at or above its threshold.
 */
#include "app/memory_ceiling.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(ResidentBytesTest, GrowsWhenMemoryIsTouched) {
  const size_t before = ReadResidentBytes();
  ASSERT_GT(before, 0u);
  std::vector<char> block(32 << 20);
  // Writing every byte makes the pages resident; the check asks for only 24 of the 32 MiB.
  std::memset(block.data(), 1, block.size());
  const size_t after = ReadResidentBytes();
  EXPECT_GE(after, before + (24u << 20)) << "before " << before << " after " << after;
  EXPECT_EQ(block[block.size() / 2], 1);
}

TEST(MemoryCeilingTest, TrimsOnlyWhenResidentSizeNearsTheCeiling) {
  constexpr size_t kMiB = 1 << 20;
  // An 80 MiB ceiling times trim_at 0.875 gives a 70 MiB threshold, so 75, 70 and 81 trim while 10
  // and 69 do not.
  const std::vector<size_t> samples = {10 * kMiB, 75 * kMiB, 70 * kMiB, 69 * kMiB, 81 * kMiB};
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;
  std::vector<size_t> trimmed_at;

  MemoryCeiling::Options o;
  o.ceiling_bytes = 80 * kMiB;
  o.check_interval = std::chrono::milliseconds(1);
  o.resident = [&] {
    std::lock_guard lock(mu);
    const size_t v = next < samples.size() ? samples[next] : 0;
    ++next;
    cv.notify_all();
    return v;
  };
  o.trim = [&] {
    std::lock_guard lock(mu);
    // The sampler has already advanced next, so next - 1 is the sample that led to this trim.
    trimmed_at.push_back(samples[next - 1]);
  };
  MemoryCeiling ceiling(std::move(o));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return next > samples.size(); }));
  }
  ceiling.Stop();
  EXPECT_EQ(trimmed_at, (std::vector<size_t>{75 * kMiB, 70 * kMiB, 81 * kMiB}));
}

}  // namespace
}  // namespace qb
