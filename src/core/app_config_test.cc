/*
 * Tests the settings file end to end through a temporary data directory: where it lives, the exact
 * bytes EncodeAppConfig produces, how SaveAppConfig replaces the file and reports failures, and
 * how LoadAppConfig reads well-formed, ill-typed and malformed content. Each test writes or saves
 * into the fixture's directory and reads back through the public functions, so equality and
 * printing of AppConfig are defined here for the assertions.
 */
#include "core/app_config.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.h"
#include "scoped_env.h"

namespace qb {

// Compares all eight fields, the spool optionals included, so a round trip that loses or invents a
// spool setting fails; gtest finds it by argument-dependent lookup in qb.
bool operator==(const AppConfig& a, const AppConfig& b) {
  return a.enabled == b.enabled && a.segment_seconds == b.segment_seconds &&
         a.presign_url == b.presign_url && a.youtube_enabled == b.youtube_enabled &&
         a.youtube_stream_key == b.youtube_stream_key &&
         a.youtube_ingest_url == b.youtube_ingest_url && a.spool_enabled == b.spool_enabled &&
         a.spool_max_mb == b.spool_max_mb;
}

// gtest prints a mismatched AppConfig through this, as the JSON that SaveAppConfig would write.
void PrintTo(const AppConfig& a, std::ostream* os) { *os << EncodeAppConfig(a); }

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

// Permission bits only, with the file type bits masked off, for checking the 0600 that the save
// sets; a failed stat is reported and yields 0 from the zeroed struct.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Points QUILLBOX_DATA_DIR at a fresh temporary directory; data_dir_ is declared after dir_, so
// dir_ already exists when its path is read.
class AppConfigTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv data_dir_{"QUILLBOX_DATA_DIR", dir_.path()};
};

TEST_F(AppConfigTest, SettingsLiveInTheDataDirectory) {
  EXPECT_EQ(SettingsPath(), dir_.path() + "/config.json");
  EXPECT_EQ(SettingsTempPath(), dir_.path() + "/config.json.tmp");
  // Both an unset and an empty variable fall back to the built-in directory.
  testing::ScopedEnv unset("QUILLBOX_DATA_DIR", std::nullopt);
  EXPECT_EQ(SettingsDir(), "/usr/local/packages/quillbox/localdata");
  testing::ScopedEnv empty("QUILLBOX_DATA_DIR", "");
  EXPECT_EQ(SettingsDir(), "/usr/local/packages/quillbox/localdata");
}

TEST_F(AppConfigTest, EncodesSixKeysInOrderIndentedWithoutFinalLineFeed) {
  AppConfig s;
  s.enabled = true;
  s.segment_seconds = -7;
  s.presign_url = "https://p.example/sign?device=a&token=<b>";
  s.youtube_enabled = false;
  s.youtube_stream_key = "k\"\\\xE2\x80\xA8";
  s.youtube_ingest_url = "";
  EXPECT_EQ(EncodeAppConfig(s),
            "{\n"
            "  \"enabled\": true,\n"
            "  \"segment_seconds\": -7,\n"
            "  \"presign_url\": \"https://p.example/sign?device=a\\u0026token=\\u003cb\\u003e\",\n"
            "  \"youtube_enabled\": false,\n"
            "  \"youtube_stream_key\": \"k\\\"\\\\\\u2028\",\n"
            "  \"youtube_ingest_url\": \"\"\n"
            "}");
}

TEST_F(AppConfigTest, SpoolKeysFollowTheSixOnlyOnceSet) {
  const std::string six =
      "{\n"
      "  \"enabled\": false,\n"
      "  \"segment_seconds\": 0,\n"
      "  \"presign_url\": \"\",\n"
      "  \"youtube_enabled\": false,\n"
      "  \"youtube_stream_key\": \"\",\n"
      "  \"youtube_ingest_url\": \"\"";
  // Each tail follows the six keys; the comma appears only when a spool key follows, and -3 shows
  // spool_max_mb is written unclamped.
  const struct {
    std::optional<bool> spool_enabled;
    std::optional<int32_t> spool_max_mb;
    std::string tail;
  } cases[] = {
      {std::nullopt, std::nullopt, "\n}"},
      {false, std::nullopt, ",\n  \"spool_enabled\": false\n}"},
      {std::nullopt, -3, ",\n  \"spool_max_mb\": -3\n}"},
      {true, 200, ",\n  \"spool_enabled\": true,\n  \"spool_max_mb\": 200\n}"},
  };
  for (const auto& c : cases) {
    AppConfig s;
    s.spool_enabled = c.spool_enabled;
    s.spool_max_mb = c.spool_max_mb;
    EXPECT_EQ(EncodeAppConfig(s), six + c.tail);
    // Saving and loading each case shows that unset spool fields stay unset through a round trip
    // rather than turning into defaults; each save replaces the previous case's file.
    ASSERT_TRUE(SaveAppConfig(s).ok());
    EXPECT_EQ(LoadAppConfig(), s) << c.tail;
  }
}

TEST_F(AppConfigTest, AFileWithoutSpoolKeysSavesBackByteForByte) {
  const std::string file =
      "{\n"
      "  \"enabled\": true,\n"
      "  \"segment_seconds\": 10,\n"
      "  \"presign_url\": \"https://p.example/sign?a=1\\u0026b=2\",\n"
      "  \"youtube_enabled\": false,\n"
      "  \"youtube_stream_key\": \"\",\n"
      "  \"youtube_ingest_url\": \"\"\n"
      "}";
  WriteFile(SettingsPath(), file);
  // The file holds only the six keys, so loading leaves both spool fields unset and the save omits
  // them, reproducing the same bytes, escapes and indentation included.
  ASSERT_TRUE(SaveAppConfig(LoadAppConfig()).ok());
  EXPECT_EQ(ReadFile(SettingsPath()), file);
}

TEST_F(AppConfigTest, SaveWritesOwnerOnlyFileThatReadsBackUnchanged) {
  AppConfig s;
  s.enabled = true;
  s.segment_seconds = 10;
  s.presign_url = "https://p.example/sign?a=1&b=2&c=3";
  s.youtube_enabled = true;
  s.youtube_stream_key = "abcd-efgh";
  s.youtube_ingest_url = "rtmp://ingest.example/live2";
  // A stale temporary file, readable by all and longer than the new content.
  WriteFile(SettingsTempPath(), std::string(4000, 'x'));
  // open with O_CREAT keeps an existing file's mode and O_TRUNC drops its old bytes, so this stale
  // file checks that the save chmods to 0600 and leaves no trailing x.
  chmod(SettingsTempPath().c_str(), 0666);

  ASSERT_TRUE(SaveAppConfig(s).ok());
  const std::string bytes = ReadFile(SettingsPath());
  EXPECT_EQ(bytes, EncodeAppConfig(s));
  EXPECT_NE(bytes.find("a=1\\u0026b=2\\u0026c=3"), std::string::npos);
  EXPECT_EQ(ModeOf(SettingsPath()), 0600u);
  EXPECT_FALSE(fs::exists(SettingsTempPath()));
  EXPECT_EQ(LoadAppConfig(), s);
}

TEST_F(AppConfigTest, SaveIntoMissingDirectoryFailsWithWriteError) {
  const std::string missing = dir_.path() + "/absent";
  testing::ScopedEnv env("QUILLBOX_DATA_DIR", missing);
  const Status st = SaveAppConfig(AppConfig{});
  ASSERT_FALSE(st.ok());
  // Opening the temporary file is the first step to fail; the text after the colon comes from
  // ErrnoText, and Error::Wrap keeps the inner error as the cause.
  EXPECT_EQ(st.error().message(),
            "write: open " + missing + "/config.json.tmp: no such file or directory");
  ASSERT_NE(st.error().cause(), nullptr);
}

TEST_F(AppConfigTest, FailedRenameLeavesOldFileAndTemporaryFile) {
  // A directory in place of the settings file: the rename cannot replace it.
  fs::create_directory(SettingsPath());
  // Renaming a file onto a directory fails with the "is a directory" error checked below.
  WriteFile(SettingsPath() + "/keep", "old");
  const Status st = SaveAppConfig(AppConfig{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "rename: rename " + SettingsTempPath() + " " + SettingsPath() + ": is a directory");
  EXPECT_EQ(ReadFile(SettingsPath() + "/keep"), "old");
  // The temporary file stays behind with the new content; only the rename failed.
  EXPECT_EQ(ReadFile(SettingsTempPath()), EncodeAppConfig(AppConfig{}));
  // Opening a directory read-only succeeds but reading it fails, so ReadSmallFile reports it
  // unreadable.
  EXPECT_EQ(LoadAppConfig(), AppConfig{}) << "an unreadable settings path gives defaults";
}

TEST_F(AppConfigTest, MissingFileGivesDefaults) { EXPECT_EQ(LoadAppConfig(), AppConfig{}); }

struct ReadCase {
  const char* name;
  std::string content;
  AppConfig want;
};

// Defaults changed by `set`; the captureless lambdas in the table convert to this function
// pointer.
AppConfig With(void (*set)(AppConfig&)) {
  AppConfig a;
  set(a);
  return a;
}

TEST_F(AppConfigTest, ReadsByTheSettingsRules) {
  // The lambdas join assignments with the comma operator, so each one runs. The cases pin down the
  // reader: the Kelvin sign and long s fold onto k and s; members apply in file order, so a later
  // key wins even over an earlier exact match; null, wrong types, fractions (10.0 too), exponents
  // and numbers outside int32 skip only that field; any syntax error, trailing text or non-object
  // document gives all defaults.
  const ReadCase cases[] = {
      {"only enabled", R"({"enabled": true})", With([](AppConfig& a) { a.enabled = true; })},
      {"all fields",
       R"({"enabled":true,"segment_seconds":12,"presign_url":"p\u0026q","youtube_enabled":true,)"
       R"("youtube_stream_key":"k","youtube_ingest_url":"rtmp://i/live2"})",
       With([](AppConfig& a) {
         // Aggregate initialization in declaration order, spool fields last and unset.
         a = {true, 12, "p&q", true, "k", "rtmp://i/live2", std::nullopt, std::nullopt};
       })},
      {"text for a number leaves only that field",
       R"({"enabled": true, "segment_seconds": "10", "presign_url": "u"})",
       With([](AppConfig& a) { a.enabled = true, a.presign_url = "u"; })},
      {"wrong types",
       R"({"enabled": 1, "youtube_enabled": "true", "presign_url": 5,)"
       R"( "youtube_stream_key": ["k"], "youtube_ingest_url": {"u": "v"}})",
       AppConfig{}},
      {"other letter case", R"({"Enabled": true, "SEGMENT_SECONDS": 9, "Presign_Url": "u"})",
       With([](AppConfig& a) { a.enabled = true, a.segment_seconds = 9, a.presign_url = "u"; })},
      {"non-ASCII case fold",
       "{\"youtube_stream_\xE2\x84\xAA"
       "ey\": \"k\", \"\xC5\xBF"
       "egment_seconds\": 4}",
       With([](AppConfig& a) { a.youtube_stream_key = "k", a.segment_seconds = 4; })},
      {"later duplicate wins",
       R"({"enabled": true, "enabled": false, "segment_seconds": 1,)"
       R"( "segment_seconds": 2})",
       With([](AppConfig& a) { a.segment_seconds = 2; })},
      {"later duplicate wins across case", R"({"enabled": false, "ENABLED": true})",
       With([](AppConfig& a) { a.enabled = true; })},
      {"exact key does not win over a later folded one", R"({"enabled": true, "Enabled": false})",
       AppConfig{}},
      {"ill-typed duplicate changes nothing", R"({"enabled": true, "enabled": "no"})",
       With([](AppConfig& a) { a.enabled = true; })},
      {"null leaves the default",
       R"({"enabled": null, "segment_seconds": null, "presign_url": null})", AppConfig{}},
      {"unknown and nested keys ignored",
       R"({"x": {"enabled": true, "presign_url": "no"}, "list": [{"segment_seconds": 5}]})",
       AppConfig{}},
      {"int32 bounds", R"({"segment_seconds": -2147483648})",
       With([](AppConfig& a) { a.segment_seconds = INT32_MIN; })},
      {"int32 max", R"({"segment_seconds": 2147483647})",
       With([](AppConfig& a) { a.segment_seconds = INT32_MAX; })},
      {"above int32", R"({"segment_seconds": 2147483648, "enabled": true})",
       With([](AppConfig& a) { a.enabled = true; })},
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
      {"spool settings", R"({"spool_enabled": true, "spool_max_mb": 64})",
       With([](AppConfig& a) { a.spool_enabled = true, a.spool_max_mb = 64; })},
      {"spool settings in other letter case", R"({"Spool_Enabled": false, "SPOOL_MAX_MB": 0})",
       With([](AppConfig& a) { a.spool_enabled = false, a.spool_max_mb = 0; })},
      {"spool settings of the wrong type stay unset",
       R"({"spool_enabled": "yes", "spool_max_mb": 1.5, "enabled": true})",
       With([](AppConfig& a) { a.enabled = true; })},
      {"spool size beyond int32 stays unset", R"({"spool_max_mb": 4294967296})", AppConfig{}},
      {"surrounding white space", " \n\t{\"enabled\": true}\n\n",
       With([](AppConfig& a) { a.enabled = true; })},
  };
  // Every case overwrites the same settings file and LoadAppConfig starts from defaults each time,
  // so no case sees another's content.
  for (const auto& c : cases) {
    WriteFile(SettingsPath(), c.content);
    EXPECT_EQ(LoadAppConfig(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qb
