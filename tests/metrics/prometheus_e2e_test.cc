// Monitoring as a site would run it: Debian's Prometheus server scrapes the
// metrics action of build/quillbox every second while it records into the
// local cloud and publishes to an nginx-rtmp ingest; what Prometheus stored
// is read back through its query API.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "child_process.h"
#include "local_cloud.h"
#include "nginx_rtmp.h"

namespace qb::testing {
namespace {

using nlohmann::json;
constexpr char kPrometheus[] = "/usr/bin/prometheus";

// The vector an instant query answers; empty when it fails.
json Query(int port, const std::string& promql) {
  const CommandResult r =
      RunCommand({"/usr/bin/curl", "-sf", "--max-time", "5", "--get", "--data-urlencode",
                  "query=" + promql, "http://127.0.0.1:" + std::to_string(port) + "/api/v1/query"});
  if (r.status != 0) return json::array();
  const json answer = json::parse(r.out, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object() || answer.value("status", "") != "success") return json::array();
  return answer["data"].value("result", json::array());
}

TEST(PrometheusEndToEnd, ScrapesUploadsAndTheLiveConnection) {
#if defined(__arm__) || defined(__aarch64__)
  // The emulated suite runs the same action through the same code; this one
  // costs both jobs in real time under emulation.
  GTEST_SKIP() << "runs in the native suite";
#endif
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << "no " << kPrometheus;
  LocalCloud cloud;
  ASSERT_TRUE(cloud.ready());
  NginxRtmp ingest;
  ASSERT_TRUE(ingest.Start()) << ingest.LogText();

  TempDir data;
  std::ofstream(data.path() + "/config.json") << json{
      {"enabled", true},
      {"segment_seconds", 2},
      {"presign_url", cloud.presign_url()},
      {"youtube_enabled", true},
      {"youtube_stream_key", "metrics-e2e-key"},
      {"youtube_ingest_url", ingest.url()}}.dump(2);
  std::map<std::string, std::optional<std::string>> env = QuillboxEnv(data.path());
  env["VDO_SIM_REALTIME"] = "1";
  env["YOUTUBE_INGEST_URL"] = std::nullopt;
  ChildProcess quillbox(QuillboxCommand(), env);
  ASSERT_TRUE(quillbox.WaitForLine("API listening on", std::chrono::seconds(20)));

  TempDir prometheus_dir;
  const std::string config = prometheus_dir.path() + "/prometheus.yml";
  std::ofstream(config) << "global:\n"
                           "  scrape_interval: 1s\n"
                           "  scrape_timeout: 900ms\n"
                           "scrape_configs:\n"
                           "  - job_name: quillbox\n"
                           "    metrics_path: /local/quillbox/api\n"
                           "    params:\n"
                           "      action: [metrics]\n"
                           "    static_configs:\n"
                           "      - targets: ['127.0.0.1:"
                        << *env["API_PORT"] << "']\n";
  const int port = FreeTcpPort();
  ChildProcess prometheus({kPrometheus, "--config.file=" + config,
                           "--storage.tsdb.path=" + prometheus_dir.path() + "/data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(port),
                           "--log.level=warn"});

  // A rise between two scrapes, and the live connection seen up.
  const std::string rose =
      "max_over_time(quillbox_segments_uploaded_total[1m]) > "
      "min_over_time(quillbox_segments_uploaded_total[1m])";
  bool uploads_rose = false;
  bool connected = false;
  const bool seen = PollUntil(
      [&] {
        uploads_rose = uploads_rose || !Query(port, rose).empty();
        connected = connected || !Query(port, "quillbox_live_connected == 1").empty();
        return uploads_rose && connected;
      },
      std::chrono::seconds(25));
  EXPECT_TRUE(seen) << "uploads rose: " << uploads_rose << ", connected: " << connected
                    << "\nprometheus:\n"
                    << prometheus.StderrText() << "\nquillbox:\n"
                    << quillbox.StdoutText();
  // The scrape itself was healthy, and the build is known by its version.
  const json build = Query(port, "quillbox_build_info");
  ASSERT_EQ(build.size(), 1u) << build.dump();
  EXPECT_EQ(build[0]["metric"].value("version", ""), QUILLBOX_VERSION);
  EXPECT_FALSE(Query(port, "up == 1").empty());
}

}  // namespace
}  // namespace qb::testing
