/*
 * Tests that reloadConfig publishes a Config and a Sender built on that same Config. Snapshots
 * taken earlier stay intact across a reload, readers racing with reloads only ever see whole
 * records, and the newest saved settings are published last.
 */
#include "core/current.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/app_config.h"
#include "core/sender.h"
#include "scoped_env.h"

namespace qb {
namespace {

class CurrentTest : public ::testing::Test {
 protected:
  // Both fields are derived from the same number, so a reader can tell that a record came from one
  // file, not half from each.
  void WriteSegmentSeconds(int s) {
    std::ofstream(settingsPath(), std::ios::trunc)
        << "{\"segment_seconds\": " << s << ", \"presign_url\": \"http://p/" << s << "\"}";
  }
  testing::TempDir dir_;
  testing::ScopedEnv data_dir_{"QUILLBOX_DATA_DIR", dir_.path()};
  testing::ScopedEnv mac_{"DEVICE_MAC", "m"};
};

TEST_F(CurrentTest, ReloadPublishesConfigAndASenderBuiltOnIt) {
  WriteSegmentSeconds(10);
  reloadConfig();
  const auto config = currentConfig();
  const auto sender = currentSender();
  ASSERT_NE(config, nullptr);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(config->SegmentSeconds, 10);
  EXPECT_EQ(sender->config, config);
  // The sender's client time limit follows from the published 10-second segment.
  EXPECT_EQ(sender->client.time_limit(), std::chrono::seconds(15));

  // Readers holding the old records keep them whole across a reload.
  WriteSegmentSeconds(20);
  reloadConfig();
  // The earlier snapshot still holds the values from the first file after the second reload.
  EXPECT_EQ(config->SegmentSeconds, 10);
  EXPECT_EQ(config->PresignURL, "http://p/10");
  EXPECT_EQ(sender->config, config);
  EXPECT_EQ(currentConfig()->SegmentSeconds, 20);
  EXPECT_NE(currentSender(), sender);
  EXPECT_EQ(currentSender()->config, currentConfig());
}

TEST_F(CurrentTest, ReadersSeeWholeRecordsWhileOthersReload) {
  WriteSegmentSeconds(5);
  reloadConfig();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&done] {
      while (!done.load()) {
        const auto c = currentConfig();
        const auto s = currentSender();
        ASSERT_NE(c, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->config, nullptr);
        // Every published record was built from one file: its two fields agree.
        ASSERT_EQ(c->PresignURL, "http://p/" + std::to_string(c->SegmentSeconds));
      }
    });
  }
  // One task saves and reloads, as the settings update does; another reloads
  // as the refresher does.
  std::thread updater([] {
    // k runs from 2 to 51, all within the 2..60 clamp, so the last save must be read back as
    // exactly 51.
    for (int k = 2; k <= 51; ++k) {
      AppConfig s;
      s.SegmentSeconds = k;
      s.PresignURL = "http://p/" + std::to_string(k);
      ASSERT_TRUE(saveAppConfig(s).ok());
      reloadConfig();
    }
  });
  std::thread refresher([] {
    // These reloads interleave with the updater's, re-reading whichever file is current; the lock
    // keeps any of them from publishing an older reading after a newer one.
    for (int k = 0; k < 50; ++k) reloadConfig();
  });
  updater.join();
  refresher.join();
  done = true;
  for (auto& r : readers) r.join();
  // Even if a refresher reload runs last, it reads the file already holding 51.
  EXPECT_EQ(currentConfig()->SegmentSeconds, 51) << "the newest settings were published last";
}

}  // namespace
}  // namespace qb
