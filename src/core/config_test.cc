/*
 * Tests LoadConfig against a temporary settings directory and a controlled environment, covering
 * defaults, clamping, precedence between file and environment, the verbatim port and MAC, and the
 * exact logged line. Each fixture member restores its environment variable when the test ends.
 */
#include "core/config.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "child_process.h"
#include "core/app_config.h"
#include "core/log_buffer.h"
#include "scoped_env.h"

namespace qb {
namespace {

using testing::ScopedEnv;

// Every variable LoadConfig reads starts out unset; the settings directory is
// a fresh temporary one.
class LoadConfigTest : public ::testing::Test {
 protected:
  // The file is truncated on every write, so each table case starts from just its own JSON.
  void WriteSettings(const std::string& json) {
    std::ofstream(SettingsPath(), std::ios::trunc) << json;
  }
  // Loads and returns the configuration together with the line it logged.
  Config Load(std::string* line = nullptr) {
    Config c = LoadConfig();
    // The newest log entry is fetched and its first 24 characters are dropped, so the text
    // compared begins at "config: ".
    if (line != nullptr) *line = ProcessLog().GetLog(1).at(0).substr(24);
    return c;
  }

  testing::TempDir dir_;
  ScopedEnv data_dir_{"QUILLBOX_DATA_DIR", dir_.path()};
  // std::nullopt unsets the variable for the test, so only the values the cases set can reach
  // LoadConfig.
  ScopedEnv api_port_{"API_PORT", std::nullopt};
  ScopedEnv presign_{"PRESIGN_URL", std::nullopt};
  ScopedEnv key_{"YOUTUBE_STREAM_KEY", std::nullopt};
  ScopedEnv ingest_{"YOUTUBE_INGEST_URL", std::nullopt};
  // A fixed MAC keeps the logged line predictable and skips interface discovery.
  ScopedEnv mac_{"DEVICE_MAC", "0a1b2c3d4e5f"};
};

TEST_F(LoadConfigTest, NoFileNoEnvironmentGivesDefaults) {
  std::string line;
  const Config c = Load(&line);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.segment_seconds, 30);
  EXPECT_EQ(c.presign_url, "");
  EXPECT_EQ(c.url_source, "unset");
  EXPECT_FALSE(c.youtube_enabled);
  EXPECT_EQ(c.youtube_stream_key, "");
  EXPECT_EQ(c.youtube_ingest_url, "rtmps://a.rtmps.youtube.com/live2");
  EXPECT_EQ(c.api_port, "55001");
  EXPECT_EQ(line,
            "config: mac=0a1b2c3d4e5f (display) enabled=false segment=30s urls=unset(unset) "
            "youtube=false(key=unset)");
}

// Zero and negative values take the default of 30; 1 rises to the floor of 2; 61 and the largest
// 32-bit value fall to the ceiling of 60.
TEST_F(LoadConfigTest, SegmentLengthIsDefaultedAndClamped) {
  const struct {
    const char* file;
    int want;
  } cases[] = {
      {"{}", 30},
      {R"({"segment_seconds": 0})", 30},
      {R"({"segment_seconds": -5})", 30},
      {R"({"segment_seconds": 1})", 2},
      {R"({"segment_seconds": 2})", 2},
      {R"({"segment_seconds": 17})", 17},
      {R"({"segment_seconds": 60})", 60},
      {R"({"segment_seconds": 61})", 60},
      {R"({"segment_seconds": 2147483647})", 60},
  };
  for (const auto& c : cases) {
    WriteSettings(c.file);
    EXPECT_EQ(Load().segment_seconds, c.want) << c.file;
  }
}

// The same rule applied to the spool limit: 0 and -1 give 1024, 1 and 15 rise to 16, and anything
// past 65536 falls to 65536.
TEST_F(LoadConfigTest, SpoolIsOffAndItsLimitDefaultedAndClamped) {
  const struct {
    const char* file;
    bool enabled;
    int max_mb;
  } cases[] = {
      {"{}", false, 1024},
      {R"({"spool_enabled": true})", true, 1024},
      {R"({"spool_max_mb": 0})", false, 1024},
      {R"({"spool_max_mb": -1})", false, 1024},
      {R"({"spool_max_mb": 1})", false, 16},
      {R"({"spool_max_mb": 15})", false, 16},
      {R"({"spool_max_mb": 16})", false, 16},
      {R"({"spool_max_mb": 300})", false, 300},
      {R"({"spool_max_mb": 65536})", false, 65536},
      {R"({"spool_max_mb": 65537})", false, 65536},
      {R"({"spool_max_mb": 2147483647})", false, 65536},
  };
  for (const auto& c : cases) {
    WriteSettings(c.file);
    std::string line;
    const Config config = Load(&line);
    EXPECT_EQ(config.spool_enabled, c.enabled) << c.file;
    EXPECT_EQ(config.spool_max_mb, c.max_mb) << c.file;
    // The line gains the spool's part only once the file names a spool
    // setting; every byte before it stays.
    const std::string spool_part = std::string(" spool=") + (c.enabled ? "true" : "false") +
                                   "(max=" + std::to_string(c.max_mb) + "MB)";
    const std::string plain =
        "config: mac=0a1b2c3d4e5f (display) enabled=false segment=30s urls=unset(unset) "
        "youtube=false(key=unset)";
    // Only "{}" names no spool setting. Even {"spool_max_mb": 0} adds the spool part, showing the
    // defaulted 1024, because the file names the setting.
    EXPECT_EQ(line, std::string(c.file) == "{}" ? plain : plain + spool_part) << c.file;
  }
}

// In the second case the file's empty presign URL falls through to the environment, so the source
// is "env", while the file's key and ingest URL still win.
TEST_F(LoadConfigTest, SettingsFileWinsOverEnvironmentForURLsAndKey) {
  const struct {
    const char* file;
    std::optional<std::string> presign_env, key_env, ingest_env;
    const char *url, *source, *key, *ingest;
  } cases[] = {
      {R"({"presign_url": "https://file/p?s=1"})", "https://env/p", "envkey", "rtmp://env/live2",
       "https://file/p?s=1", "config", "envkey", "rtmp://env/live2"},
      {R"({"presign_url": "", "youtube_stream_key": "filekey",
           "youtube_ingest_url": "rtmp://file/live2"})",
       "https://env/p", "envkey", "rtmp://env/live2", "https://env/p", "env", "filekey",
       "rtmp://file/live2"},
      {"{}", "", "", "", "", "unset", "", "rtmps://a.rtmps.youtube.com/live2"},
      // Values are taken as they stand, blanks included.
      {"{}", " ", std::nullopt, std::nullopt, " ", "env", "", "rtmps://a.rtmps.youtube.com/live2"},
  };
  for (const auto& c : cases) {
    WriteSettings(c.file);
    // Set takes an optional: std::nullopt unsets the variable and a string sets it.
    presign_.Set(c.presign_env);
    key_.Set(c.key_env);
    ingest_.Set(c.ingest_env);
    const Config got = Load();
    EXPECT_EQ(got.presign_url, c.url) << c.file;
    EXPECT_EQ(got.url_source, c.source) << c.file;
    EXPECT_EQ(got.youtube_stream_key, c.key) << c.file;
    EXPECT_EQ(got.youtube_ingest_url, c.ingest) << c.file;
  }
}

TEST_F(LoadConfigTest, EnabledFlagsComeOnlyFromTheSettingsFile) {
  WriteSettings(R"({"enabled": true, "youtube_enabled": true})");
  std::string line;
  const Config c = Load(&line);
  EXPECT_TRUE(c.enabled);
  EXPECT_TRUE(c.youtube_enabled);
  EXPECT_NE(line.find(" enabled=true "), std::string::npos) << line;
  EXPECT_NE(line.find(" youtube=true(key=unset)"), std::string::npos) << line;
}

TEST_F(LoadConfigTest, PortAndDeviceComeFromEnvironmentVerbatim) {
  const struct {
    std::optional<std::string> port;
    const char* want_port;
  } ports[] = {
      {std::nullopt, "55001"}, {"", "55001"}, {"8080", "8080"}, {"not-a-port", "not-a-port"}};
  for (const auto& p : ports) {
    api_port_.Set(p.port);
    EXPECT_EQ(Load().api_port, p.want_port);
  }
  mac_.Set("AA:BB:CC:DD:EE:FF");
  std::string line;
  EXPECT_EQ(Load(&line).device_mac, "AA:BB:CC:DD:EE:FF");
  // rfind with position 0 can only match at the start, so the check is a starts-with test.
  EXPECT_EQ(line.rfind("config: mac=AA:BB:CC:DD:EE:FF (display) ", 0), 0u) << line;
}

TEST_F(LoadConfigTest, DiscoversTheMACWhenDeviceMACIsEmpty) {
  mac_.Set("");
  // Compared against RealMac itself, since the host's interfaces decide what discovery finds.
  EXPECT_EQ(Load().device_mac, RealMac());
}

TEST_F(LoadConfigTest, LogLineShowsOnlyWhetherSecretsAreSet) {
  // The presign URL and key are stored with recognisable markers; the expected line shows they are
  // reduced to set/unset and never printed.
  WriteSettings(R"({"presign_url": "https://p/x?X-Amz-Signature=SIGSECRET",
                    "youtube_stream_key": "KEYSECRET", "segment_seconds": 5})");
  std::string line;
  Load(&line);
  EXPECT_EQ(line,
            "config: mac=0a1b2c3d4e5f (display) enabled=false segment=5s urls=set(config) "
            "youtube=false(key=set)");
}

// Calls ConfigLogLine directly on a default Config, without loading anything.
TEST(ConfigLogLineTest, EmptyMACLeavesNothingBetweenItsMarks) {
  Config c;
  c.device_mac = "";
  EXPECT_EQ(ConfigLogLine(c),
            "config: mac= (display) enabled=false segment=30s urls=unset(unset) "
            "youtube=false(key=unset)");
}

TEST(GetEnvTest, EmptyCountsAsUnset) {
  ScopedEnv v("QUILLBOX_TEST_VARIABLE", std::nullopt);
  EXPECT_EQ(GetEnv("QUILLBOX_TEST_VARIABLE", "d"), "d");
  v.Set("");
  EXPECT_EQ(GetEnv("QUILLBOX_TEST_VARIABLE", "d"), "d");
  // Surrounding spaces are kept; only a fully empty value counts as unset.
  v.Set(" x ");
  EXPECT_EQ(GetEnv("QUILLBOX_TEST_VARIABLE", "d"), " x ");
}

}  // namespace
}  // namespace qb
