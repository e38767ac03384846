#include "api/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "api/api_router.h"
#include "api/process_figures.h"
#include "api/testing/fake_api_backend.h"
#include "api/testing/string_body.h"

namespace qb {
namespace {

// name{labels} -> value, from the exposition's sample lines.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

TEST(MetricsTest, EveryFigureIsOneSampleInItsUnit) {
  JobsStatus jobs;
  jobs.recording.running = true;
  jobs.recording.segments_uploaded = 12;
  jobs.recording.bytes_uploaded = 3'000'000'000;
  jobs.recording.upload_failures.store_5xx = 4;
  jobs.recording.oldest_waiting_age_ms = 2500;
  jobs.recording.last_upload_ms = 1765880430040;
  jobs.live.connected = true;
  jobs.live.bitrate_kbps = 1830;
  jobs.live.frames_skipped = 45;
  jobs.live.congested = true;
  jobs.live.send_lag_ms = 1250;
  jobs.live.ingest_warnings = {"key frame every 8 s; YouTube Live needs 4 s or less"};
  ProcessFigures process{
      .resident_bytes = 9'000'000, .open_fds = 17, .threads = 9, .uptime_seconds = 12.5};
  const auto s = Samples(MetricsText(jobs, process, "1.2.3"));
  const std::map<std::string, std::string> want = {
      {"quillbox_recording_running", "1"},
      {"quillbox_segments_uploaded_total", "12"},
      {"quillbox_uploaded_bytes_total", "3000000000"},
      {"quillbox_upload_failures_total{kind=\"store_5xx\"}", "4"},
      {"quillbox_upload_failures_total{kind=\"presign\"}", "0"},
      {"quillbox_oldest_waiting_segment_age_seconds", "2.5"},
      {"quillbox_last_upload_timestamp_seconds", "1765880430.04"},
      {"quillbox_live_connected", "1"},
      {"quillbox_live_running", "0"},
      {"quillbox_live_video_bytes_per_second", "228750"},
      {"quillbox_live_frames_skipped_total", "45"},
      {"quillbox_live_congested", "1"},
      {"quillbox_live_send_lag_seconds", "1.25"},
      {"quillbox_live_ingest_rule_warnings", "1"},
      {"quillbox_process_resident_memory_bytes", "9000000"},
      {"quillbox_process_uptime_seconds", "12.5"},
      {"quillbox_build_info{version=\"1.2.3\"}", "1"},
  };
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(s.count(name)) << name;
    EXPECT_EQ(s.at(name), value) << name;
  }
}

TEST(MetricsTest, TheActionAnswersTheExpositionFormat) {
  testing::FakeApiBackend backend;
  testing::StringBody body("");
  ApiResponse res;
  HandleApi(ApiRequest{"GET", "action=metrics", &body}, res, backend.Context());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(*res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(*res.Header("Cache-Control"), "no-store");
  // HELP and TYPE once per name, the one label family's too.
  size_t types = 0;
  for (size_t at = 0;
       (at = res.body.find("# TYPE quillbox_upload_failures_total", at)) != std::string::npos;
       ++at) {
    ++types;
  }
  EXPECT_EQ(types, 1u);
  // The process's own figures come from /proc/self.
  const auto s = Samples(res.body);
  EXPECT_GT(std::stod(s.at("quillbox_process_resident_memory_bytes")), 0);
  EXPECT_GT(std::stod(s.at("quillbox_process_threads")), 0);
  EXPECT_GT(std::stod(s.at("quillbox_process_open_fds")), 2);
}

TEST(ProcessFiguresTest, ReadsAStatLineWhoseCommandNameHoldsBlanksAndParentheses) {
  // Fields after the name: state (3) ... num_threads (20), starttime (22).
  std::string stat = "4242 (a) b) c) S";
  for (int field = 4; field <= 19; ++field) stat += " " + std::to_string(field);
  stat += " 7 0 250 9 9\n";  // num_threads 7, itrealvalue, starttime 250 ticks
  const ProcessFigures f =
      ParseProcessFigures(stat, "1000 300 20 1 0 50 0\n", "12.50 1.00\n", 4096, 100);
  EXPECT_EQ(f.threads, 7);
  EXPECT_EQ(f.resident_bytes, 300 * 4096);
  EXPECT_DOUBLE_EQ(f.uptime_seconds, 10.0);

  const ProcessFigures none = ParseProcessFigures("", "", "", 4096, 100);
  EXPECT_EQ(none.threads, 0);
  EXPECT_EQ(none.resident_bytes, 0);
  EXPECT_EQ(none.uptime_seconds, 0.0);
}

}  // namespace
}  // namespace qb
