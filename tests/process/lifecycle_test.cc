// Start-up and shutdown of build/quillbox as an operator sees them: its lines
// on standard output and its exit status.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "raw_http_client.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::QuillboxCommand;
using testing::TempDir;

// One limit for start-up and for exits, used by every wait below; a child that takes longer fails
// its test instead of hanging it.
constexpr auto kWait = 20s;

// The environment of a quillbox child: its own settings directory and none of
// the variables the test runner might carry.
std::map<std::string, std::optional<std::string>> Env(const TempDir& dir) {
  // A free port per child keeps children from clashing, and the fixed DEVICE_MAC is the mac the
  // expected config lines in ReadsTheSettingsFileAndSurvivesABadOne show.
  return {
      {"QUILLBOX_DATA_DIR", dir.path()},    {"API_PORT", std::to_string(testing::FreeTcpPort())},
      {"PRESIGN_URL", std::nullopt},        {"YOUTUBE_STREAM_KEY", std::nullopt},
      {"YOUTUBE_INGEST_URL", std::nullopt}, {"DEVICE_MAC", "0a1b2c3d4e5f"},
  };
}

// Drops the first 24 characters, the prefix each output line carries before its message; a line of
// 24 characters or fewer gives "", which matches no expected message.
std::string MessageOf(const std::string& line) { return line.size() > 24 ? line.substr(24) : ""; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LifecycleTest, EndsWithItsLineAndStatusZeroOnTerminationSignals) {
  const struct {
    int signo;
    const char* last;
  } cases[] = {
      {SIGTERM, "received signal terminated \xE2\x80\x94 shutting down"},
      {SIGINT, "received signal interrupt \xE2\x80\x94 shutting down"},
  };
  // Each signal gets its own settings directory and child, so one case's files cannot carry into
  // the next.
  for (const auto& c : cases) {
    TempDir dir;
    ChildProcess child(QuillboxCommand(), Env(dir));
    // Once start-up has ended (the API serves), nothing else logs by itself.
    ASSERT_TRUE(child.WaitForLine("API listening on ", kWait)) << child.StderrText();
    child.Signal(c.signo);
    // Status 0 is required: the signal must end in the program's own orderly exit.
    EXPECT_EQ(child.Wait(kWait), 0) << c.last;
    const auto lines = child.StdoutLines();
    ASSERT_FALSE(lines.empty());
    // The shutdown line must be the last one written, so nothing may log after it.
    EXPECT_EQ(MessageOf(lines.back()), c.last);
  }
}

TEST(LifecycleTest, StartsWithBannerThenConfigurationLine) {
  TempDir dir;
  auto env = Env(dir);
  // Values holding SECRET: the config line may only report them as set, and the later search
  // checks that neither reaches standard output.
  env["PRESIGN_URL"] = "https://presign.example/sign?token=PRESIGNSECRET";
  env["YOUTUBE_STREAM_KEY"] = "STREAMKEYSECRET";
  env["DEVICE_MAC"] = "AA:BB:CC:DD:EE:FF";
  ChildProcess child(QuillboxCommand(), env);
  // Start-up ends with the API serving.
  ASSERT_TRUE(child.WaitForLine("API listening on ", kWait)) << child.StderrText();
  // No core file can hold the secrets (not even one the process raises).
  const std::regex no_core(R"(Max core file size\s+0\s+0\s)");
  EXPECT_TRUE(
      std::regex_search(ReadFile("/proc/" + std::to_string(child.pid()) + "/limits"), no_core));
  child.Signal(SIGTERM);
  ASSERT_EQ(child.Wait(kWait), 0);
  const auto lines = child.StdoutLines();
  // Exactly four lines: banner, config, API listening and the shutdown line, whose text the signal
  // test above already checks.
  ASSERT_EQ(lines.size(), 4u) << child.StdoutText();
  EXPECT_EQ(MessageOf(lines[0]), "quillbox-acap starting");
  // urls=set(env) reports where the presign URL came from without its value, and youtube stays
  // false even though its key is set.
  EXPECT_EQ(MessageOf(lines[1]),
            "config: mac=AA:BB:CC:DD:EE:FF (display) enabled=false segment=30s urls=set(env) "
            "youtube=false(key=set)");
  EXPECT_EQ(MessageOf(lines[2]), "API listening on 127.0.0.1:" + *env["API_PORT"]);
  EXPECT_EQ(child.StdoutText().find("SECRET"), std::string::npos);
  EXPECT_EQ(child.StderrText(), "");
}

TEST(LifecycleTest, WarnsOnceWhenTheApiListensBeyondLoopback) {
  TempDir dir;
  auto env = Env(dir);
  env["API_BIND"] = "0.0.0.0";
  ChildProcess child(QuillboxCommand(), env);
  const auto warning = child.WaitForLine("API warning: ", kWait);
  ASSERT_TRUE(warning) << child.StdoutText();
  EXPECT_EQ(MessageOf(*warning),
            "API warning: listening beyond loopback on 0.0.0.0:" + *env["API_PORT"] +
                " \xE2\x80\x94 anyone who can reach it can read the log and change the settings "
                "without a password; API_BIND=127.0.0.1 keeps it on this device");
  child.Signal(SIGTERM);
  ASSERT_EQ(child.Wait(kWait), 0);
  // Counted only after the exit, so all output is in and the warning is proven not to repeat.
  EXPECT_EQ(child.CountLines("API warning: "), 1u);
}

// A save is on storage before it is answered: the file's bytes (fsync), its
// name (rename), and the directory entry (fsync of the directory), so that a
// power cut cannot bring the old settings back.
TEST(LifecycleTest, ASaveSyncsTheFileThenRenamesItThenSyncsTheDirectory) {
  const char* strace = "/usr/bin/strace";
  // Skips unless QuillboxCommand is the bare binary and strace is executable.
  if (QuillboxCommand().size() > 1 || access(strace, X_OK) != 0) {
    GTEST_SKIP() << "needs strace and the native binary";
  }
  {
    // A trial trace of /bin/true finds hosts where tracing is not permitted, so the test skips
    // there rather than fails.
    ChildProcess probe({strace, "-qq", "-o", "/dev/null", "/bin/true"});
    if (probe.Wait(kWait) != 0) GTEST_SKIP() << "strace cannot trace here";
  }
  TempDir dir;
  const auto env = Env(dir);
  const std::string trace = dir.path() + "/trace";
  // -f also traces threads and forked children, and the -e filter keeps only the calls the step
  // machine below looks for.
  ChildProcess child({strace, "-f", "-qq", "-e", "trace=openat,fsync,rename,renameat,renameat2",
                      "-o", trace, testing::QuillboxBinary()},
                     env);
  ASSERT_TRUE(child.WaitForLine("API listening on ", kWait)) << child.StderrText();
  const std::string body = R"({"segment_seconds":20})";
  const auto reply = testing::Exchange(std::stoi(*env.at("API_PORT")),
                                       "POST /?action=config HTTP/1.1\r\nHost: x\r\n"
                                       "Content-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200) << reply->body;
  // strace would detach on a signal of its own: the traced process (the first
  // pid of the trace) gets it, and strace ends with it.
  const pid_t traced = std::stoi(ReadFile(trace));
  ASSERT_EQ(kill(traced, SIGTERM), 0);
  ASSERT_EQ(child.Wait(kWait), 0);

  // Escapes regex metacharacters in the directory path so the patterns below match it literally; a
  // dot in the path becomes \. for example.
  const std::string d =
      std::regex_replace(dir.path(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
  const std::regex open_tmp("openat\\(AT_FDCWD, \"" + d + "/config\\.json\\.tmp\", .*\\) = (\\d+)");
  // Accepts rename, renameat or renameat2; renameat2 shows a trailing flags argument of 0.
  const std::regex rename_over("rename(at2?)?\\(.*\"" + d + "/config\\.json\\.tmp\", .*\"" + d +
                               "/config\\.json\"(, 0)?\\) = 0");
  const std::regex open_dir("openat\\(AT_FDCWD, \"" + d + "\", .*O_DIRECTORY.*\\) = (\\d+)");
  std::istringstream lines(ReadFile(trace));
  std::string line;
  std::string fd;
  // Steps advance only in this order and unrelated lines are skipped, so the calls must come in
  // sequence though not adjacent, and each fsync must name the descriptor its matching openat
  // returned.
  int step = 0;  // 0 open tmp, 1 fsync it, 2 rename, 3 open dir, 4 fsync it, 5 done
  while (step < 5 && std::getline(lines, line)) {
    std::smatch m;
    if (step == 0 && std::regex_search(line, m, open_tmp)) {
      fd = m[1], step = 1;
    } else if (step == 1 && std::regex_search(line, std::regex("fsync\\(" + fd + "\\)\\s+= 0"))) {
      step = 2;
    } else if (step == 2 && std::regex_search(line, rename_over)) {
      step = 3;
    } else if (step == 3 && std::regex_search(line, m, open_dir)) {
      fd = m[1], step = 4;
    } else if (step == 4 && std::regex_search(line, std::regex("fsync\\(" + fd + "\\)\\s+= 0"))) {
      step = 5;
    }
  }
  // Anything short of 5 means a step was missing or out of order; the whole trace is printed to
  // show which.
  EXPECT_EQ(step, 5) << ReadFile(trace);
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
    // The bad file must be left byte for byte as written, not replaced with the defaults.
    std::ifstream in(dir.path() + "/config.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content) << "not repaired";
  }
}

}  // namespace
}  // namespace qb
