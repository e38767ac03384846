// Start-up and shutdown of build/quillbox as an operator sees them: its lines
// on standard output and its exit status.
#include <signal.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::QuillboxCommand;
using testing::TempDir;

constexpr auto kWait = 20s;

// The environment of a quillbox child: its own settings directory and none of
// the variables the test runner might carry.
std::map<std::string, std::optional<std::string>> Env(const TempDir& dir) {
  return {
      {"QUILLBOX_DATA_DIR", dir.path()},    {"API_PORT", std::to_string(testing::FreeTcpPort())},
      {"PRESIGN_URL", std::nullopt},        {"YOUTUBE_STREAM_KEY", std::nullopt},
      {"YOUTUBE_INGEST_URL", std::nullopt}, {"DEVICE_MAC", "0a1b2c3d4e5f"},
  };
}

std::string MessageOf(const std::string& line) { return line.size() > 24 ? line.substr(24) : ""; }

TEST(LifecycleTest, EndsWithItsLineAndStatusZeroOnTerminationSignals) {
  const struct {
    int signo;
    const char* last;
  } cases[] = {
      {SIGTERM, "received signal terminated \xE2\x80\x94 shutting down"},
      {SIGINT, "received signal interrupt \xE2\x80\x94 shutting down"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ChildProcess child(QuillboxCommand(), Env(dir));
    // Once start-up has ended (the API serves), nothing else logs by itself.
    ASSERT_TRUE(child.WaitForLine("API listening on ", kWait)) << child.StderrText();
    child.Signal(c.signo);
    EXPECT_EQ(child.Wait(kWait), 0) << c.last;
    const auto lines = child.StdoutLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(MessageOf(lines.back()), c.last);
  }
}

TEST(LifecycleTest, StartsWithBannerThenConfigurationLine) {
  TempDir dir;
  auto env = Env(dir);
  env["PRESIGN_URL"] = "https://presign.example/sign?token=PRESIGNSECRET";
  env["YOUTUBE_STREAM_KEY"] = "STREAMKEYSECRET";
  env["DEVICE_MAC"] = "AA:BB:CC:DD:EE:FF";
  ChildProcess child(QuillboxCommand(), env);
  // Start-up ends with the API serving.
  ASSERT_TRUE(child.WaitForLine("API listening on ", kWait)) << child.StderrText();
  child.Signal(SIGTERM);
  ASSERT_EQ(child.Wait(kWait), 0);
  const auto lines = child.StdoutLines();
  ASSERT_EQ(lines.size(), 4u) << child.StdoutText();
  EXPECT_EQ(MessageOf(lines[0]), "quillbox-acap starting");
  EXPECT_EQ(MessageOf(lines[1]),
            "config: mac=AA:BB:CC:DD:EE:FF (display) enabled=false segment=30s urls=set(env) "
            "youtube=false(key=set)");
  EXPECT_EQ(MessageOf(lines[2]), "API listening on 127.0.0.1:" + *env["API_PORT"]);
  EXPECT_EQ(child.StdoutText().find("SECRET"), std::string::npos);
  EXPECT_EQ(child.StderrText(), "");
}

TEST(LifecycleTest, ReadsTheSettingsFileAndSurvivesABadOne) {
  const struct {
    const char* content;
    const char* config_line;
  } cases[] = {
      {R"({"enabled": true, "segment_seconds": 10, "youtube_enabled": true})",
       "config: mac=0a1b2c3d4e5f (display) enabled=true segment=10s urls=unset(unset) "
       "youtube=true(key=unset)"},
      {R"({"enabled": true, "segment_seconds": 10)",
       "config: mac=0a1b2c3d4e5f (display) enabled=false segment=30s urls=unset(unset) "
       "youtube=false(key=unset)"},
      {"\x01\xff garbage",
       "config: mac=0a1b2c3d4e5f (display) enabled=false segment=30s urls=unset(unset) "
       "youtube=false(key=unset)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::ofstream(dir.path() + "/config.json") << c.content;
    ChildProcess child(QuillboxCommand(), Env(dir));
    const auto line = child.WaitForLine("config: ", kWait);
    ASSERT_TRUE(line) << child.StderrText();
    EXPECT_EQ(MessageOf(*line), c.config_line);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(kWait), 0) << "still running and answering signals";
    std::ifstream in(dir.path() + "/config.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << "not repaired";
  }
}

}  // namespace
}  // namespace qb
