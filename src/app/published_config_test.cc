#include "app/published_config.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/app_config.h"
#include "scoped_env.h"

namespace qb {
namespace {

class PublishedConfigTest : public ::testing::Test {
 protected:
  void WriteSegmentSeconds(int s) {
    std::ofstream(SettingsPath(), std::ios::trunc)
        << "{\"segment_seconds\": " << s << ", \"presign_url\": \"http://p/" << s << "\"}";
  }
  testing::TempDir dir_;
  testing::ScopedEnv data_dir_{"QUILLBOX_DATA_DIR", dir_.path()};
  testing::ScopedEnv mac_{"DEVICE_MAC", "m"};
  PublishedConfig published_;
};

TEST_F(PublishedConfigTest, ReloadPublishesConfigAndKeepsTheOneUploadClient) {
  WriteSegmentSeconds(10);
  published_.Reload();
  const auto config = published_.CurrentConfig();
  const auto sender = published_.CurrentSender();
  ASSERT_NE(config, nullptr);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(config->segment_seconds, 10);
  EXPECT_EQ(sender->client.time_limit(), std::chrono::seconds(15));

  // Readers holding the old record keep it whole across a reload; the upload
  // client (and the connections it keeps) stays the same.
  WriteSegmentSeconds(20);
  published_.Reload();
  EXPECT_EQ(config->segment_seconds, 10);
  EXPECT_EQ(config->presign_url, "http://p/10");
  EXPECT_EQ(published_.CurrentConfig()->segment_seconds, 20);
  EXPECT_EQ(published_.CurrentSender(), sender);
}

TEST_F(PublishedConfigTest, AReloadCutsAWaitForNewerSettingsShort) {
  published_.Reload();
  const uint64_t first = published_.CurrentConfig()->generation;
  EXPECT_EQ(first, 1u);
  // Nothing newer than what the waiter has seen: the whole pause passes.
  const auto before = std::chrono::steady_clock::now();
  published_.WaitForNewer(first, std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));

  // A waiter that saw the first generation wakes when the second is
  // published; one that has not yet waited returns at once.
  std::thread waiter([&] { published_.WaitForNewer(first, std::chrono::hours(1)); });
  published_.Reload();
  waiter.join();
  EXPECT_EQ(published_.CurrentConfig()->generation, 2u);
  published_.WaitForNewer(first, std::chrono::hours(1));
}

TEST_F(PublishedConfigTest, ReadersSeeWholeRecordsWhileOthersReload) {
  WriteSegmentSeconds(5);
  published_.Reload();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([this, &done] {
      while (!done.load()) {
        const auto c = published_.CurrentConfig();
        const auto s = published_.CurrentSender();
        ASSERT_NE(c, nullptr);
        ASSERT_NE(s, nullptr);
        // Every published record was built from one file: its two fields agree.
        ASSERT_EQ(c->presign_url, "http://p/" + std::to_string(c->segment_seconds));
      }
    });
  }
  // One task saves and reloads, as the settings update does; another reloads
  // as the refresher does.
  std::thread updater([this] {
    for (int k = 2; k <= 51; ++k) {
      AppConfig s;
      s.segment_seconds = k;
      s.presign_url = "http://p/" + std::to_string(k);
      ASSERT_TRUE(SaveAppConfig(s).ok());
      published_.Reload();
    }
  });
  std::thread refresher([this] {
    for (int k = 0; k < 50; ++k) published_.Reload();
  });
  updater.join();
  refresher.join();
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(published_.CurrentConfig()->segment_seconds, 51)
      << "the newest settings were published last";
}

}  // namespace
}  // namespace qb
