#include "core/app_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "scoped_env.h"

namespace qb {

bool operator==(const AppConfig& a, const AppConfig& b) {
  return a.Enabled == b.Enabled && a.SegmentSeconds == b.SegmentSeconds &&
         a.PresignURL == b.PresignURL && a.YouTubeEnabled == b.YouTubeEnabled &&
         a.YouTubeStreamKey == b.YouTubeStreamKey && a.YouTubeIngestURL == b.YouTubeIngestURL;
}

void PrintTo(const AppConfig& a, std::ostream* os) { *os << encodeAppConfig(a); }

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AppConfigTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv data_dir_{"QUILLBOX_DATA_DIR", dir_.path()};
};

TEST_F(AppConfigTest, SettingsLiveInTheDataDirectory) {
  EXPECT_EQ(settingsPath(), dir_.path() + "/config.json");
  EXPECT_EQ(settingsTempPath(), dir_.path() + "/config.json.tmp");
  testing::ScopedEnv unset("QUILLBOX_DATA_DIR", std::nullopt);
  EXPECT_EQ(settingsDir(), "/usr/local/packages/quillbox/localdata");
  testing::ScopedEnv empty("QUILLBOX_DATA_DIR", "");
  EXPECT_EQ(settingsDir(), "/usr/local/packages/quillbox/localdata");
}

TEST_F(AppConfigTest, EncodesSixKeysInOrderIndentedWithoutFinalLineFeed) {
  AppConfig s;
  s.Enabled = true;
  s.SegmentSeconds = -7;
  s.PresignURL = "https://p.example/sign?device=a&token=<b>";
  s.YouTubeEnabled = false;
  s.YouTubeStreamKey = "k\"\\\xE2\x80\xA8";
  s.YouTubeIngestURL = "";
  EXPECT_EQ(encodeAppConfig(s),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"segment_seconds\": -7,\n"
            "  \"presign_url\": \"https://p.example/sign?device=a\\u0026token=\\u003cb\\u003e\",\n"
            "  \"youtube_enabled\": false,\n"
            "  \"youtube_stream_key\": \"k\\\"\\\\\\u2028\",\n"
            "  \"youtube_ingest_url\": \"\"\n"
            "}");
}

TEST_F(AppConfigTest, SaveWritesOwnerOnlyFileThatReadsBackUnchanged) {
  AppConfig s;
  s.Enabled = true;
  s.SegmentSeconds = 10;
  s.PresignURL = "https://p.example/sign?a=1&b=2&c=3";
  s.YouTubeEnabled = true;
  s.YouTubeStreamKey = "abcd-efgh";
  s.YouTubeIngestURL = "rtmp://ingest.example/live2";
  // A stale temporary file, readable by all and longer than the new content.
  WriteFile(settingsTempPath(), std::string(4000, 'x'));
  chmod(settingsTempPath().c_str(), 0666);

  ASSERT_TRUE(saveAppConfig(s).ok());
  const std::string bytes = ReadFile(settingsPath());
  EXPECT_EQ(bytes, encodeAppConfig(s));
  EXPECT_NE(bytes.find("a=1\\u0026b=2\\u0026c=3"), std::string::npos);
  EXPECT_EQ(ModeOf(settingsPath()), 0600u);
  EXPECT_FALSE(fs::exists(settingsTempPath()));
  EXPECT_EQ(loadAppConfig(), s);
}

TEST_F(AppConfigTest, SaveIntoMissingDirectoryFailsWithWriteError) {
  const std::string missing = dir_.path() + "/absent";
  testing::ScopedEnv env("QUILLBOX_DATA_DIR", missing);
  const Status st = saveAppConfig(AppConfig{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "write: open " + missing + "/config.json.tmp: no such file or directory");
  ASSERT_NE(st.error().cause(), nullptr);
}

TEST_F(AppConfigTest, FailedRenameLeavesOldFileAndTemporaryFile) {
  // A directory in place of the settings file: the rename cannot replace it.
  fs::create_directory(settingsPath());
  WriteFile(settingsPath() + "/keep", "old");
  const Status st = saveAppConfig(AppConfig{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "rename: rename " + settingsTempPath() + " " + settingsPath() +
                                      ": is a directory");
  EXPECT_EQ(ReadFile(settingsPath() + "/keep"), "old");
  EXPECT_EQ(ReadFile(settingsTempPath()), encodeAppConfig(AppConfig{}));
  EXPECT_EQ(loadAppConfig(), AppConfig{}) << "an unreadable settings path gives defaults";
}

TEST_F(AppConfigTest, MissingFileGivesDefaults) { EXPECT_EQ(loadAppConfig(), AppConfig{}); }

struct ReadCase {
  const char* name;
  std::string content;
  AppConfig want;
};

AppConfig With(void (*set)(AppConfig&)) {
  AppConfig a;
  set(a);
  return a;
}

TEST_F(AppConfigTest, ReadsByTheSettingsRules) {
  const ReadCase cases[] = {
      {"only enabled", R"({"enabled": true})", With([](AppConfig& a) { a.Enabled = true; })},
      {"all fields",
       R"({"enabled":true,"segment_seconds":12,"presign_url":"p\u0026q","youtube_enabled":true,)"
       R"("youtube_stream_key":"k","youtube_ingest_url":"rtmp://i/live2"})",
       With([](AppConfig& a) {
         a = {true, 12, "p&q", true, "k", "rtmp://i/live2"};
       })},
      {"text for a number leaves only that field",
       R"({"enabled": true, "segment_seconds": "10", "presign_url": "u"})",
       With([](AppConfig& a) { a.Enabled = true, a.PresignURL = "u"; })},
      {"wrong types", R"({"enabled": 1, "youtube_enabled": "true", "presign_url": 5,)"
                      R"( "youtube_stream_key": ["k"], "youtube_ingest_url": {"u": "v"}})",
       AppConfig{}},
      {"other letter case", R"({"Enabled": true, "SEGMENT_SECONDS": 9, "Presign_Url": "u"})",
       With([](AppConfig& a) { a.Enabled = true, a.SegmentSeconds = 9, a.PresignURL = "u"; })},
      {"non-ASCII case fold",
       "{\"youtube_stream_\xE2\x84\xAA" "ey\": \"k\", \"\xC5\xBF" "egment_seconds\": 4}",
       With([](AppConfig& a) { a.YouTubeStreamKey = "k", a.SegmentSeconds = 4; })},
      {"later duplicate wins", R"({"enabled": true, "enabled": false, "segment_seconds": 1,)"
                               R"( "segment_seconds": 2})",
       With([](AppConfig& a) { a.SegmentSeconds = 2; })},
      {"later duplicate wins across case", R"({"enabled": false, "ENABLED": true})",
       With([](AppConfig& a) { a.Enabled = true; })},
      {"exact key does not win over a later folded one", R"({"enabled": true, "Enabled": false})",
       AppConfig{}},
      {"ill-typed duplicate changes nothing", R"({"enabled": true, "enabled": "no"})",
       With([](AppConfig& a) { a.Enabled = true; })},
      {"null leaves the default", R"({"enabled": null, "segment_seconds": null, "presign_url": null})",
       AppConfig{}},
      {"unknown and nested keys ignored",
       R"({"x": {"enabled": true, "presign_url": "no"}, "list": [{"segment_seconds": 5}]})",
       AppConfig{}},
      {"int32 bounds",
       R"({"segment_seconds": -2147483648})",
       With([](AppConfig& a) { a.SegmentSeconds = INT32_MIN; })},
      {"int32 max", R"({"segment_seconds": 2147483647})",
       With([](AppConfig& a) { a.SegmentSeconds = INT32_MAX; })},
      {"above int32", R"({"segment_seconds": 2147483648, "enabled": true})",
       With([](AppConfig& a) { a.Enabled = true; })},
      {"below int32", R"({"segment_seconds": -2147483649})", AppConfig{}},
      {"beyond 64 bits", R"({"segment_seconds": 123456789012345678901234567890})", AppConfig{}},
      {"fraction", R"({"segment_seconds": 10.5})", AppConfig{}},
      {"whole fraction", R"({"segment_seconds": 10.0})", AppConfig{}},
      {"exponent", R"({"segment_seconds": 1e1})", AppConfig{}},
      {"truncated object", R"({"enabled": true, "segment_seconds": 10)", AppConfig{}},
      {"truncated string", R"({"enabled": true, "presign_url": "http://)", AppConfig{}},
      {"trailing garbage", R"({"enabled": true} x)", AppConfig{}},
      {"two objects", R"({"enabled": true}{"enabled": true})", AppConfig{}},
      {"not an object", R"([{"enabled": true}])", AppConfig{}},
      {"a bare text", R"("enabled")", AppConfig{}},
      {"null document", "null", AppConfig{}},
      {"empty file", "", AppConfig{}},
      {"not JSON", "enabled=true\n", AppConfig{}},
      {"surrounding white space", " \n\t{\"enabled\": true}\n\n", With([](AppConfig& a) {
         a.Enabled = true;
       })},
  };
  for (const auto& c : cases) {
    WriteFile(settingsPath(), c.content);
    EXPECT_EQ(loadAppConfig(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qb
