// The API of a running quillbox process, through a real HTTP client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "api_process.h"
#include "curl_client.h"
#include "raw_http_client.h"

namespace qb::testing {
namespace {

constexpr char kEndpoints[] =
    "{\"app\":\"quillbox\",\"base\":\"/local/quillbox/api\",\"endpoints\":["
    "{\"action\":\"config\",\"methods\":\"GET, POST\",\"desc\":\"enabled + segment_seconds + "
    "presign_url + youtube_enabled/youtube_stream_key\"},"
    "{\"action\":\"health\",\"methods\":\"GET\",\"desc\":\"Liveness + recording + youtube "
    "status\"},"
    "{\"action\":\"logs\",\"methods\":\"GET\",\"desc\":\"App log lines (\\u0026n=)\"},"
    "{\"action\":\"stats\",\"methods\":\"GET\",\"desc\":\"Live CPU / memory / network load "
    "(sampled from /proc)\"},"
    "{\"action\":\"status\",\"methods\":\"GET\",\"desc\":\"Recording + live push counters of "
    "this process\"},"
    "{\"action\":\"metrics\",\"methods\":\"GET\",\"desc\":\"Prometheus metrics of both jobs "
    "and the process (text format 0.0.4)\"},"
    "{\"action\":\"endpoints\",\"methods\":\"GET\",\"desc\":\"This index (also the default with no "
    "action)\"}]}\n";

// Health as a fresh process reports it: nothing enabled, segment_seconds at its default of 30, no
// URL from the settings or the environment (url_source "unset"), and mac taken from kTestMAC.
const std::string kDefaultHealth =
    "{\"enabled\":false,\"mac\":\"0a1b2c3d4e5f\",\"running\":false,\"segment_seconds\":30,"
    "\"status\":\"ok\",\"url_source\":\"unset\",\"urls_set\":false,\"youtube_enabled\":false,"
    "\"youtube_running\":false}\n";

// The configuration view of a fresh process; youtube_ingest repeats kTestIngest from the
// environment, while the stream key shows only as youtube_has_key.
const std::string kDefaultConfig =
    "{\"enabled\":false,\"mac\":\"0a1b2c3d4e5f\",\"presign_config\":\"\",\"presign_url\":\"\","
    "\"running\":false,\"segment_seconds\":30,\"url_source\":\"unset\",\"youtube_enabled\":false,"
    "\"youtube_has_key\":false,\"youtube_ingest\":\"rtmp://127.0.0.1:1/live2\","
    "\"youtube_running\":false}\n";

// Neither job is switched on, and no run has counted anything.
// Both supervisors have acted on the settings published at the start.
const std::string kIdleStatus =
    "{\"live\":{\"bitrate_kbps\":0,\"congested\":false,\"connected\":false,"
    "\"connected_since_ms\":null,\"frames_sent\":0,\"frames_skipped\":0,"
    "\"ingest_warnings\":[],\"last_error\":\"\",\"reconnects\":0,\"running\":false,"
    "\"send_lag_ms\":0,\"settings_applied\":1},"
    "\"recording\":{\"last_error\":\"\",\"last_upload_ms\":null,\"memory_warning\":\"\","
    "\"queue_bytes\":0,\"run_start_ms\":null,\"running\":false,\"segments_dropped\":0,"
    "\"segments_uploaded\":0,\"settings_applied\":1,\"spool_bytes\":0,"
    "\"spool_enabled\":false,\"waiting_for_clock\":false},\"settings_generation\":1}\n";

// An absent header reads as "(none)", so a case can demand that a header is missing by expecting
// that text.
std::string HeaderOr(const CurlAnswer& a, const std::string& name) {
  return a.Header(name).value_or("(none)");
}

// Lines of the process's log holding `needle`, read through the API: the log
// is written before an answer is, so this is exact right after an answer.
size_t LoggedLines(int port, const std::string& needle) {
  const std::string log = Get(port, "action=logs").body;
  size_t n = 0;
  // Counts non-overlapping matches: for needle "ab" in "abab" the search resumes past each hit,
  // giving 2.
  for (size_t at = 0; (at = log.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

nlohmann::json View(const CurlAnswer& a) {
  // Parsing without exceptions turns a body that is not JSON into a discarded value instead of an
  // exception from parse.
  return nlohmann::json::parse(a.body, nullptr, /*allow_exceptions=*/false);
}

TEST(ApiProcessTest, AnswersEveryActionWithItsExactBodyAndHeaders) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  // The supervisors pass at once on threads of their own, which may come
  // after the API's first answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls status every 10 ms for up to 10 s until it equals kIdleStatus, that is until both
  // supervisors have applied generation 1; if it never does, the status case below reports the
  // difference.
  while (Get(app.port(), "action=status").body != kIdleStatus &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Each case fixes the whole answer: content type, cache-control and the exact body. The second
  // and fifth cases show that the path is ignored, that "Health" is not the health action and
  // falls to the index, and that with a repeated action the first one counts.
  const struct {
    std::string url;
    std::string type;
    std::string cache;
    std::string body;
  } cases[] = {
      {"/", "application/json", "no-store", kEndpoints},
      {"/elsewhere/entirely?action=Health", "application/json", "no-store", kEndpoints},
      {"/local/quillbox/api?action=endpoints", "application/json", "no-store", kEndpoints},
      {"/local/quillbox/api?action=health", "application/json", "(none)", kDefaultHealth},
      {"/x?action=health&action=stats", "application/json", "(none)", kDefaultHealth},
      {"/local/quillbox/api?action=config", "application/json", "(none)", kDefaultConfig},
      {"/local/quillbox/api?action=status", "application/json", "no-store", kIdleStatus},
  };
  for (const auto& c : cases) {
    const CurlAnswer a = Fetch({.url = "http://127.0.0.1:" + std::to_string(app.port()) + c.url});
    EXPECT_EQ(a.status, 200) << c.url << " " << a.error;
    EXPECT_EQ(HeaderOr(a, "content-type"), c.type) << c.url;
    EXPECT_EQ(HeaderOr(a, "cache-control"), c.cache) << c.url;
    // nosniff is expected only on the plain-text error answers checked in the update tests below.
    EXPECT_EQ(HeaderOr(a, "x-content-type-options"), "(none)") << c.url;
    EXPECT_EQ(HeaderOr(a, "content-encoding"), "(none)") << c.url;
    EXPECT_EQ(a.body, c.body) << c.url;
  }

  const CurlAnswer logs = Get(app.port(), "action=logs");
  EXPECT_EQ(HeaderOr(logs, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOr(logs, "cache-control"), "(none)");
  EXPECT_NE(logs.body.find(" API listening on 127.0.0.1:" + std::to_string(app.port()) + "\n"),
            std::string::npos);

  const CurlAnswer stats = Get(app.port(), "action=stats");
  EXPECT_EQ(HeaderOr(stats, "content-type"), "application/json");
  EXPECT_EQ(HeaderOr(stats, "cache-control"), "no-store");
  ASSERT_TRUE(stats.body.ends_with("}\n"));
  // ordered_json keeps the members in the body's order, so the key list checks that they are
  // written sorted by name. The values depend on the machine, so only cores, mem_total_kb and the
  // type of net_iface are checked.
  const auto members = nlohmann::ordered_json::parse(stats.body, nullptr, false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : members.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cores", "cpu_percent", "mem_avail_kb", "mem_total_kb",
                                            "mem_used_pct", "net_iface", "rx_mbps", "rx_pps",
                                            "tx_mbps", "tx_pps"}));
  EXPECT_GT(members.value("cores", 0), 0);
  EXPECT_GT(members.value("mem_total_kb", uint64_t{0}), 0u);
  EXPECT_TRUE(members["net_iface"].is_string());
}

// The real exposition through Prometheus's own checker (its lint included:
// names, units, HELP and TYPE).
TEST(ApiProcessTest, MetricsPassPromtoolsCheck) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  const CurlAnswer a = Get(app.port(), "action=metrics");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(HeaderOr(a, "content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The build info line must begin a line of its own, hence the leading line feed in the search.
  EXPECT_NE(a.body.find("\nquillbox_build_info{version=\""), std::string::npos) << a.body;
  // popen runs promtool through the shell with the body on its standard input, so promtool must be
  // on PATH; its findings appear in the test's own output.
  FILE* promtool = ::popen("promtool check metrics", "w");
  ASSERT_NE(promtool, nullptr);
  EXPECT_EQ(std::fwrite(a.body.data(), 1, a.body.size(), promtool), a.body.size());
  // pclose gives the wait status: anything but a normal exit with code 0, a crash or signal
  // included, fails the check.
  const int status = ::pclose(promtool);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "promtool check metrics refused (its reasons are above):\n"
      << a.body;
}

// The same count as LoggedLines, over any text; here the child's standard output.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

// Each change is acted on by its job within a second of the POST, not at the
// supervisors' next periodic pass (10 s for recording, 5 s for live push).
TEST(ApiProcessTest, SettingsChangesTakeEffectWithinASecond) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  // Each step holds the body to POST, the job's stdout line that shows it acted, and which jobs
  // must be running afterwards. The steps run in order, each starting from the settings the step
  // before left.
  const struct {
    const char* what;
    std::string body;
    std::string line;  // the job's line for it
    bool recording;
    bool live;
  } steps[] = {
      {"recording on",
       R"({"enabled":true,"segment_seconds":10,"presign_url":"http://127.0.0.1:1/p"})",
       "recording: enabled (segment=10s) — starting H.264 capture", true, false},
      {"segment length", R"({"segment_seconds":5})",
       "recording: segment length changed — stopping H.264 capture", true, false},
      {"live on", R"({"youtube_enabled":true,"youtube_stream_key":"key-one"})",
       "youtube: enabled — starting RTMP push", true, true},
      {"stream key", R"({"youtube_stream_key":"key-two"})",
       "youtube: stream key changed — stopped RTMP push", true, true},
      {"ingest URL", R"({"youtube_ingest_url":"rtmp://127.0.0.1:2/live2"})",
       "youtube: ingest URL changed — stopped RTMP push", true, true},
      {"live off", R"({"youtube_enabled":false})", "youtube: disabled — stopped RTMP push", true,
       false},
      {"recording off", R"({"enabled":false})", "recording: disabled — stopping H.264 capture",
       false, false},
  };
  for (const auto& step : steps) {
    // Only lines added after this POST count, since the output keeps growing from step to step.
    const size_t lines_before = Count(app.child().StdoutText(), step.line);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Send(app.port(), "POST", "action=config", step.body).status, 200) << step.what;
    bool done = false;
    // Polling goes on for up to 3 s, so a slow step is reported by the 1 s check below with its
    // real time rather than only as not done.
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      const auto status = View(Get(app.port(), "action=status"));
      const auto generation = status.value("settings_generation", 0);
      // Done needs both jobs to have applied the current settings_generation, each job's running
      // flag to match the step, and the job's line to have appeared. The default given for running
      // is the opposite of the wanted value, so a missing member counts as not done.
      done = status["recording"].value("settings_applied", 0) >= generation &&
             status["live"].value("settings_applied", 0) >= generation &&
             status["recording"].value("running", !step.recording) == step.recording &&
             status["live"].value("running", !step.live) == step.live &&
             Count(app.child().StdoutText(), step.line) > lines_before;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(done) << step.what << "\n" << app.child().StdoutText();
    // took includes the polling, so each 20 ms sleep and status request adds to it.
    EXPECT_LT(took, std::chrono::seconds(1)) << step.what;
  }
  // The first stream key must never reach stdout, neither in the change lines nor anywhere else.
  EXPECT_EQ(app.child().StdoutText().find("key-one"), std::string::npos);
}

TEST(ApiProcessTest, UpdatesAreStoredRebuiltAndShown) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  const std::string url = "http://127.0.0.1:1/presign?token=device-token&b=2";
  const std::string stored_url = "http://127.0.0.1:1/presign?token=device-token\\u0026b=2";
  const std::string shown_url = "http://127.0.0.1:1/presign";  // never the token
  // The file after an empty update keeps segment 0, which the view shows as 30.
  const std::string defaults = SettingsText(false, 0, "", false, "", "");
  // Each case posts a body and gives the expected status, the file afterwards and some members of
  // the answer's view. The cases build on one another: 100 is stored but shown as 60, 1 is shown
  // as 2, and 0 as 30. The URL loses its blank, tab and ideographic space, and the key loses its
  // blank and line feed. Key names match regardless of case, and unknown and nested members are
  // ignored. Empty text and wrong types are refused with 400.
  const struct {
    std::string body;
    long status;
    std::string file;     // the settings file afterwards
    nlohmann::json view;  // members of the answer's view
  } cases[] = {
      {"null", 200, defaults, {{"segment_seconds", 30}, {"url_source", "unset"}}},
      {"{}", 200, defaults, {{"enabled", false}}},
      {"", 400, defaults, {}},
      {"{\"enabled\":\"yes\"}", 400, defaults, {}},
      {"{\"segment_seconds\":10.5}", 400, defaults, {}},
      {"{\"presign_url\":5}", 400, defaults, {}},
      {"{\"segment_seconds\":100}",
       200,
       SettingsText(false, 100, "", false, "", ""),
       {{"segment_seconds", 60}}},
      {"{\"segment_seconds\":0}", 200, defaults, {{"segment_seconds", 30}}},
      {"{\"segment_seconds\":1}",
       200,
       SettingsText(false, 1, "", false, "", ""),
       {{"segment_seconds", 2}}},
      {"{\"presign_url\":\" \\t" + url + " \\u3000\"}",
       200,
       SettingsText(false, 1, stored_url, false, "", ""),
       {{"presign_url", shown_url}, {"presign_config", shown_url}, {"url_source", "config"}}},
      {"{\"presign_url\":\"\"}",
       200,
       SettingsText(false, 1, "", false, "", ""),
       {{"presign_url", ""}, {"presign_config", ""}, {"url_source", "unset"}}},
      {"{\"youtube_stream_key\":\" stream-key-123\\n\"}",
       200,
       SettingsText(false, 1, "", false, "stream-key-123", ""),
       {{"youtube_has_key", true}}},
      {"{\"youtube_stream_key\":\"\"}",
       200,
       SettingsText(false, 1, "", false, "", ""),
       {{"youtube_has_key", false}}},
      {"{\"ENABLED\":true,\"YouTube_Enabled\":true}",
       200,
       SettingsText(true, 1, "", true, "", ""),
       {{"enabled", true}, {"youtube_enabled", true}}},
      {"{\"bogus\":1,\"enabled\":false,\"nested\":{\"enabled\":true}}",
       200,
       SettingsText(false, 1, "", true, "", ""),
       {{"enabled", false}}},
  };
  for (const auto& c : cases) {
    // Several cases leave the same settings, and the log writes a line that
    // comes again within a second only once (then a repeat count): a pause
    // keeps each case's line its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The count is taken after the pause, so the comparison below sees only this case's own API
    // config line.
    const size_t logged = LoggedLines(app.port(), "API config: ");
    const CurlAnswer a = Send(app.port(), "POST", "action=config", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.error;
    // A refused update leaves the file exactly as the last accepted one wrote it.
    EXPECT_EQ(app.SettingsFile().value_or("(no file)"), c.file) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(a.body, "bad json\n");
      EXPECT_EQ(HeaderOr(a, "content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(HeaderOr(a, "x-content-type-options"), "nosniff");
      // A refused body writes no API config line at all.
      EXPECT_EQ(LoggedLines(app.port(), "API config: "), logged) << c.body;
      continue;
    }
    EXPECT_EQ(HeaderOr(a, "content-type"), "application/json");
    EXPECT_EQ(LoggedLines(app.port(), "API config: "), logged + 1) << c.body;
    // The POST answer equals the view a GET gives afterwards, so it shows the settings as they are
    // stored.
    EXPECT_EQ(a.body, Get(app.port(), "action=config").body) << c.body;
    const nlohmann::json view = View(a);
    for (const auto& [k, v] : c.view.items()) EXPECT_EQ(view[k], v) << c.body << " " << k;
    // Neither the answer nor the log may carry the stream key or the URL's token.
    EXPECT_EQ(a.body.find("stream-key-123"), std::string::npos);
    EXPECT_EQ(a.body.find("device-token"), std::string::npos);
  }
  const std::string log = Get(app.port(), "action=logs").body;
  // The line for the update to segment 100 logs the stored value, not the 60 the view shows, and
  // only flags for whether a URL and key are set.
  EXPECT_NE(log.find(" API config: enabled=false segment=100 presign_set=false youtube=false "
                     "key_set=false\n"),
            std::string::npos);
  EXPECT_EQ(log.find("stream-key-123"), std::string::npos);
  EXPECT_EQ(log.find("device-token"), std::string::npos);
}

TEST(ApiProcessTest, ClearedSettingsFallBackToTheEnvironment) {
  // Environment values stand behind the settings: with nothing stored, the presign URL comes from
  // PRESIGN_URL and url_source reads "env".
  ApiProcess app({{"YOUTUBE_STREAM_KEY", "env-key"}, {"PRESIGN_URL", "http://127.0.0.1:1/env"}});
  ASSERT_TRUE(app.listening());
  EXPECT_EQ(View(Get(app.port(), "action=config"))["url_source"], "env");
  Send(app.port(), "POST", "action=config",
       "{\"youtube_stream_key\":\"file-key\",\"presign_url\":\"http://127.0.0.1:1/file\"}");
  const nlohmann::json set = View(Get(app.port(), "action=config"));
  EXPECT_EQ(set["url_source"], "config");
  EXPECT_EQ(set["youtube_has_key"], true);
  const nlohmann::json cleared = View(Send(app.port(), "POST", "action=config",
                                           "{\"youtube_stream_key\":\"\",\"presign_url\":\"\"}"));
  // Clearing both in the file brings the environment back: the key still counts as present, the
  // shown URL is the environment's, and presign_config, the file's own value, is empty.
  EXPECT_EQ(cleared["youtube_has_key"], true);
  EXPECT_EQ(cleared["url_source"], "env");
  EXPECT_EQ(cleared["presign_url"], "http://127.0.0.1:1/env");
  EXPECT_EQ(cleared["presign_config"], "");
}

TEST(ApiProcessTest, OtherMethodsOnlyShowTheConfiguration) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  // Only a POST to config updates anything: other methods get the unchanged view, and a POST to
  // any other action is answered as that action.
  for (const std::string method : {"GET", "PUT", "DELETE"}) {
    const CurlAnswer a = Send(app.port(), method, "action=config", "{\"enabled\":true}");
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, kDefaultConfig) << method;
  }
  for (const std::string action : {"health", "stats", "status", "logs", "endpoints"}) {
    EXPECT_EQ(Send(app.port(), "POST", "action=" + action, "{\"enabled\":true}").status, 200);
  }
  // No file and no API config line show that none of those requests was taken as an update.
  EXPECT_EQ(app.SettingsFile(), std::nullopt);
  EXPECT_EQ(LoggedLines(app.port(), "API config: "), 0u);
}

TEST(ApiProcessTest, ASaveFailureAnswersItsTextAndKeepsTheConfiguration) {
  TempDir base;
  // The data folder's parent does not exist, so saving fails, yet the process still starts, as the
  // listening assertion requires.
  ApiProcess app({}, base.path() + "/missing/dir");
  ASSERT_TRUE(app.listening());
  const CurlAnswer a = Send(app.port(), "POST", "action=config", "{\"enabled\":true}");
  EXPECT_EQ(a.status, 500);
  // The 500 body is the save error's text, beginning "write: ".
  EXPECT_TRUE(a.body.starts_with("write: ")) << a.body;
  EXPECT_TRUE(a.body.ends_with("\n"));
  EXPECT_EQ(HeaderOr(a, "content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(HeaderOr(a, "x-content-type-options"), "nosniff");
  // The view stays at the defaults, so a failed save leaves the configuration unchanged.
  EXPECT_EQ(Get(app.port(), "action=config").body, kDefaultConfig);
  EXPECT_EQ(LoggedLines(app.port(), "API config: "), 0u);
}

TEST(ApiProcessTest, LogsAnswersTheNewestLinesByCount) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  // Different settings each time: the log writes a line repeated within a
  // second only once.
  for (int i = 0; i < 4; ++i) {
    // Four different segment lengths give four API config lines, none suppressed as a repeat.
    Send(app.port(), "POST", "action=config",
         "{\"segment_seconds\":" + std::to_string(10 + i) + "}");
  }
  const std::string all = Get(app.port(), "action=logs").body;
  std::vector<std::string> lines;
  // Splits the log into lines that keep their line feeds, so joining the newest k gives the exact
  // text expected for n=k; text after the last line feed is left out.
  for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(all.substr(start, nl - start + 1));
  }
  // The largest case below takes the newest seven lines.
  ASSERT_GE(lines.size(), 8u);
  const auto newest = [&](size_t k) {
    std::string out;
    for (size_t i = lines.size() - k; i < lines.size(); ++i) out += lines[i];
    return out;
  };
  // A leading number counts despite trailing junk (7x gives 7), and an encoded plus sign is
  // accepted (%2B3 gives 3). Zero and negatives answer nothing, and a value with no number or an
  // empty one answers the whole log.
  const struct {
    std::string n;
    std::string body;
  } cases[] = {{"5", newest(5)},    {"0", ""},  {"abc", all}, {"7x", newest(7)},
               {"%2B3", newest(3)}, {"-3", ""}, {"", all}};
  // Each case compares with the snapshot taken above, so reading the log must add no lines of its
  // own.
  for (const auto& c : cases) {
    const CurlAnswer a = Get(app.port(), "action=logs&n=" + c.n);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body) << c.n;
  }
}

TEST(ApiProcessTest, ATakenPortEndsTheProcessWithStatusZero) {
  // Holds a listening socket on a loopback port the kernel picks, so the API's own bind to that
  // port fails.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname reports the port chosen for the bind to port 0.
  const int port = ntohs(addr.sin_port);

  ApiProcess app({}, std::nullopt, port);
  // The process logs its listening line, then the bind error, and still exits with status 0.
  EXPECT_EQ(app.child().Wait(std::chrono::seconds(20)), 0);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(app.child().WaitForLine("API listening on " + where, std::chrono::seconds(1)));
  EXPECT_TRUE(
      app.child().WaitForLine("API error: listen tcp " + where + ": bind: address already in use",
                              std::chrono::seconds(1)));
  ::close(taken);
}

TEST(ApiProcessTest, ManyConcurrentUpdatesLeaveAValidFileAndAHealthyProcess) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  // 200 concurrent POSTs each set one member, picked by i % 6: i = 7 sets segment_seconds to 17,
  // and i = 10 sets the stream key to k10.
  constexpr int kPosts = 200;
  const auto body_for = [](int i) {
    switch (i % 6) {
      case 0:
        return std::string("{\"enabled\":true}");
      case 1:
        return "{\"segment_seconds\":" + std::to_string(10 + i) + "}";
      case 2:
        return "{\"presign_url\":\"http://127.0.0.1:1/p" + std::to_string(i) + "\"}";
      case 3:
        return std::string("{\"youtube_enabled\":true}");
      case 4:
        return "{\"youtube_stream_key\":\"k" + std::to_string(i) + "\"}";
      default:
        return "{\"youtube_ingest_url\":\"rtmp://127.0.0.1:1/i" + std::to_string(i) + "\"}";
    }
  };
  // statuses is sized in advance and each thread writes only its own slot, so no lock is needed.
  std::vector<long> statuses(kPosts);
  std::vector<std::thread> posts;
  for (int i = 0; i < kPosts; ++i) {
    posts.emplace_back(
        [&, i] { statuses[i] = Send(app.port(), "POST", "action=config", body_for(i)).status; });
  }
  for (auto& t : posts) t.join();
  for (const long s : statuses) EXPECT_EQ(s, 200);

  // Every member holds one of the values posted for it: no update was lost
  // to another and the file is whole.
  const auto file = nlohmann::json::parse(app.SettingsFile().value_or(""), nullptr, false);
  // A torn or interleaved write would fail to parse here.
  ASSERT_FALSE(file.is_discarded());
  EXPECT_EQ(file["enabled"], true);
  EXPECT_EQ(file["youtube_enabled"], true);
  // Every segment value posted is 10 + i with i % 6 == 1, the smallest being 11, so this holds
  // whichever post came last.
  EXPECT_GE(file["segment_seconds"].get<int>(), 10);
  EXPECT_TRUE(file["presign_url"].get<std::string>().starts_with("http://127.0.0.1:1/p"));
  EXPECT_TRUE(file["youtube_stream_key"].get<std::string>().starts_with("k"));
  EXPECT_TRUE(file["youtube_ingest_url"].get<std::string>().starts_with("rtmp://127.0.0.1:1/i"));

  // The last update is what stays.
  Send(app.port(), "POST", "action=config",
       "{\"enabled\":false,\"segment_seconds\":5,\"presign_url\":\"\",\"youtube_enabled\":false,"
       "\"youtube_stream_key\":\"\",\"youtube_ingest_url\":\"\"}");
  // After the final POST the file matches SettingsText exactly, the empty ingest URL included.
  EXPECT_EQ(app.SettingsFile(), SettingsText(false, 5, "", false, "", ""));
  const CurlAnswer health = Get(app.port(), "action=health");
  EXPECT_EQ(health.status, 200);
  EXPECT_NE(health.body.find("\"segment_seconds\":5"), std::string::npos);
}

TEST(ApiProcessTest, SlowAndOversizedClientsDoNotHoldUpHealth) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  // Twenty connections that never send anything stay open for the whole test.
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawHttpClient>(app.port()));
  // One byte of a 100-byte update, then silence; and 10 MB bodies that the
  // server must refuse without holding them.
  RawHttpClient trickler(app.port());
  // Content-Length promises 100 bytes, but only one is sent, so this request stays unfinished.
  ASSERT_TRUE(trickler.Send("POST /?action=config HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));
  std::vector<std::thread> uploads;
  for (const std::string action : {"config", "health"}) {
    uploads.emplace_back([port = app.port(), action] {
      RawHttpClient up(port, 5000);
      // Each upload announces 10 MiB (10485760 bytes) and then sends 1 MiB pieces, stopping at the
      // first send that fails.
      up.Send("POST /?action=" + action + " HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n");
      const std::string chunk(1 << 20, ' ');
      for (int k = 0; k < 10 && up.Send(chunk); ++k) {
      }
    });
  }
  // Health must come back within 5 s each time, with the default body, while the trickler and the
  // uploads are still active.
  for (int i = 0; i < 5; ++i) {
    const CurlAnswer a =
        Fetch({.url = "http://127.0.0.1:" + std::to_string(app.port()) + "/?action=health",
               .timeout_ms = 5000});
    EXPECT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(a.body, kDefaultHealth);
  }
  for (auto& t : uploads) t.join();
  // No update got through, neither the one-byte trickle nor the oversized bodies.
  EXPECT_EQ(app.SettingsFile(), std::nullopt);  // the oversized update was refused
}

// Far more clients than the API has workers hold connections with a request
// head begun and not ended: health is answered to a real HTTP client while
// they are all still open, and each of them is answered once it ends its head.
TEST(ApiProcessTest, HealthIsAnsweredWhileManyClientsHoldConnections) {
  ApiProcess app;
  ASSERT_TRUE(app.listening());
  // 100 held connections exceed the 64 requests served at once, so an answer here shows that held
  // heads do not use up the workers.
  constexpr int kHeld = 100;  // the API serves 64 requests at once
  std::vector<std::unique_ptr<RawHttpClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawHttpClient>(app.port()));
    // Each head stops in the middle of a header name; the rest is sent below, completing it as
    // "Host: x".
    ASSERT_TRUE(held.back()->Send("GET /?action=health HTTP/1.1\r\nHo"));
  }
  const CurlAnswer a =
      Fetch({.url = "http://127.0.0.1:" + std::to_string(app.port()) + "/?action=health",
             .timeout_ms = 30000});
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(a.body, kDefaultHealth);
  for (int i = 0; i < kHeld; ++i) {
    // Finishing each head now must still bring the health answer, so no held connection was
    // dropped while it waited.
    ASSERT_TRUE(held[i]->Send("st: x\r\n\r\n")) << i;
    const auto reply = held[i]->Read();
    ASSERT_TRUE(reply) << "held connection " << i;
    EXPECT_EQ(reply->body, kDefaultHealth) << i;
  }
}

}  // namespace
}  // namespace qb::testing
