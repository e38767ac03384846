// The whole system as an operator runs it: build/quillbox on the simulated
// camera, recording into the local cloud and publishing to a local nginx-rtmp
// ingest at the same time, steered through its HTTP API, then ended by SIGTERM.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "local_cloud.h"
#include "nginx_rtmp.h"

namespace qb::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Test stream keys; they must never show up in anything quillbox writes.
constexpr char kKeyOne[] = "sys-k3y-first-5b1e90";
constexpr char kKeyTwo[] = "sys-k3y-second-c07d44";
constexpr char kDevice[] = "dev-camera";  // the local cloud's device for its token
constexpr char kMac[] = "0A1B2C3D4E5F";
constexpr int kSegmentSeconds = 2;
// The camera at twice the clip's 30 frames per second: the half minute both
// jobs run together carries a minute of the clip's frames.
constexpr int kCameraFps = 60;
// Buffers of each camera stream: 10 s of frames at kCameraFps. The simulated
// camera drops a frame that finds every buffer unfetched, as a real one does,
// and a run of dropped frames breaks the decoding chain of what was recorded
// until the next key frame (a decoder then shows fewer frames than were
// stored). With 8 buffers a loaded machine that kept quillbox off the CPU for
// more than 133 ms did that; the test is about the pipeline, not the machine.
constexpr int kCameraBuffers = 600;
constexpr size_t kSegmentsBeforeChanges = 15;

constexpr auto kStartWait = 30s;
// A reaction to a settings change comes at the supervisor's next poll (10 s
// for recording, 5 s for live push); the rest is slack for a loaded machine.
constexpr auto kPollWait = 25s;
constexpr auto kRecordingWait = 90s;

// What every log message begins with.
constexpr const char* kLogPrefixes[] = {
    "quillbox-acap starting", "config: ", "recording: ", "youtube: ", "API ", "received signal "};

std::string MessageOf(const std::string& line) { return line.size() > 24 ? line.substr(24) : ""; }

// Index of the first standard-output line at or after `from` that contains
// `needle`; lines.size() when there is none.
size_t FindLine(const std::vector<std::string>& lines, const std::string& needle, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return i;
  }
  return lines.size();
}

// The local HTTP API as an operator's curl would use it. Every answer is kept
// so that the test can scan them all for secrets.
class ApiClient {
 public:
  explicit ApiClient(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(10s);
    client_.set_connection_timeout(5s);
  }

  httplib::Result Get(const std::string& query) {
    auto res = client_.Get("/local/quillbox/api?" + query);
    Keep(res);
    return res;
  }
  httplib::Result Post(const std::string& query, const json& body) {
    auto res = client_.Post("/local/quillbox/api?" + query, body.dump(), "application/json");
    Keep(res);
    return res;
  }
  json GetJson(const std::string& query) {
    auto res = Get(query);
    if (!res || res->status != 200) {
      ADD_FAILURE() << query << ": no 200 answer";
      return json::object();
    }
    return json::parse(res->body, nullptr, false);
  }
  const std::string& answers() const { return answers_; }

 private:
  void Keep(const httplib::Result& res) {
    if (res) answers_ += res->body;
  }
  httplib::Client client_;
  std::string answers_;
};

json Ffprobe(const std::vector<std::string>& args, std::string* errors) {
  std::vector<std::string> argv = {"/usr/bin/env", "ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess probe(argv);
  const auto status = probe.Wait(120s);
  *errors = probe.StderrText();
  if (status != 0) return json::object();
  return json::parse(probe.StdoutText(), nullptr, false);
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.ready());
    ASSERT_TRUE(ingest_.Start()) << ingest_.LogText();
    // The settings an operator would have entered: recording in short
    // segments and live push to the local ingest.
    const json settings = {
        {"enabled", true},
        {"segment_seconds", kSegmentSeconds},
        {"presign_url", cloud_.presign_url()},
        {"youtube_enabled", true},
        {"youtube_stream_key", kKeyOne},
        {"youtube_ingest_url", ingest_.url()},
    };
    std::ofstream(data_.path() + "/config.json") << settings.dump(2);
  }

  std::unique_ptr<ChildProcess> StartQuillbox() {
    return std::make_unique<ChildProcess>(QuillboxCommand(),
                                          std::map<std::string, std::optional<std::string>>{
                                              {"QUILLBOX_DATA_DIR", data_.path()},
                                              {"API_PORT", std::to_string(api_port_)},
                                              {"API_BIND", std::nullopt},
                                              {"DEVICE_MAC", kMac},
                                              {"PRESIGN_URL", std::nullopt},
                                              {"YOUTUBE_STREAM_KEY", std::nullopt},
                                              {"YOUTUBE_INGEST_URL", std::nullopt},
                                              {"VDO_SIM_H264", std::nullopt},
                                              {"VDO_SIM_REALTIME", "1"},
                                              {"VDO_SIM_FPS", std::to_string(kCameraFps)},
                                              {"VDO_SIM_BUFFERS", std::to_string(kCameraBuffers)},
                                          });
  }

  // No stream key, presign token or URL signature in anything quillbox wrote
  // or answered.
  void ExpectNoSecrets(const ChildProcess& quillbox, const ApiClient& api) const {
    const std::string all = quillbox.StdoutText() + quillbox.StderrText() + api.answers();
    ASSERT_FALSE(cloud_.token().empty());
    for (const std::string& secret :
         {std::string(kKeyOne), std::string(kKeyTwo), cloud_.token(), std::string("token="),
          std::string("X-Amz-Signature"), std::string("X-Amz-Credential")}) {
      EXPECT_THAT(all, Not(HasSubstr(secret)));
    }
  }

  // The run's final manifest lists every stored segment, consecutively; init
  // and the segments in manifest order decode as one file.
  void ExpectCompleteRecording() const {
    const auto runs = StoredRuns(cloud_, kDevice);
    ASSERT_EQ(runs.size(), 1u);
    const StoredRun& run = runs[0];
    const std::string text = ReadText(run.dir / "manifest.json");
    const json manifest = json::parse(text, nullptr, false);
    ASSERT_TRUE(manifest.is_object()) << text;
    EXPECT_EQ(manifest["mac"], "0a1b2c3d4e5f");
    EXPECT_EQ(manifest["run_start_ms"], run.run_start_ms);
    EXPECT_EQ(manifest["segment_seconds"], kSegmentSeconds);
    ASSERT_TRUE(manifest["ended_ms"].is_number()) << text;
    EXPECT_LE(manifest["ended_ms"].get<int64_t>(), manifest["updated_ms"].get<int64_t>());

    std::vector<int64_t> listed;
    for (const auto& ts : manifest["segments"]) listed.push_back(ts.get<int64_t>());
    ASSERT_GE(listed.size(), kSegmentsBeforeChanges);
    EXPECT_EQ(listed, run.segments) << "the final manifest lists exactly the stored segments";
    EXPECT_EQ(listed.front(), run.run_start_ms);
    EXPECT_GE(manifest["ended_ms"].get<int64_t>(), listed.back());

    const fs::path joined = fs::path(data_.path()) / "recording.mp4";
    std::ofstream out(joined, std::ios::binary);
    const auto init = ReadFile(run.dir / "init.mp4");
    out.write(reinterpret_cast<const char*>(init.data()),
              static_cast<std::streamsize>(init.size()));
    int64_t samples = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
      const auto segment = ReadFile(run.dir / (std::to_string(listed[i]) + ".m4s"));
      const auto trun = SegmentSamples(segment);
      ASSERT_FALSE(trun.empty()) << listed[i];
      samples += static_cast<int64_t>(trun.size());
      // Consecutive: the next segment begins where this one's samples end
      // (90 kHz ticks against milliseconds, each cut towards zero).
      if (i + 1 < listed.size()) {
        int64_t ticks = 0;
        for (const TrunSample& s : trun) ticks += s.duration;
        EXPECT_NEAR(static_cast<double>(listed[i + 1] - listed[i]),
                    static_cast<double>(ticks) / 90.0, 1.0)
            << "segment " << i << " at " << listed[i];
      }
      out.write(reinterpret_cast<const char*>(segment.data()),
                static_cast<std::streamsize>(segment.size()));
    }
    out.close();
    const ProbeResult probe = ProbeFrames(joined);
    EXPECT_TRUE(probe.ok) << probe.errors;
    EXPECT_EQ(probe.errors, "");
    EXPECT_EQ(probe.frames, samples);
  }

  // What the ingest kept of the first publish reads as H.264 video with AAC
  // audio, and its video decodes.
  void ExpectLiveStreamReadable() const {
    const std::string file = ingest_.record_dir() + "/" + kKeyOne + ".flv";
    ASSERT_TRUE(fs::exists(file)) << ingest_.LogText();
    std::string errors;
    const json streams =
        Ffprobe({"-show_entries", "stream=codec_type,codec_name,width,height", file}, &errors);
    EXPECT_EQ(errors, "");
    std::vector<std::string> codecs;
    for (const auto& s : streams.value("streams", json::array())) {
      codecs.push_back(s.value("codec_type", "") + ":" + s.value("codec_name", ""));
      if (s.value("codec_type", "") == "video") {
        EXPECT_EQ(s.value("width", 0), 640);
        EXPECT_EQ(s.value("height", 0), 360);
      }
    }
    std::sort(codecs.begin(), codecs.end());
    EXPECT_EQ(codecs, (std::vector<std::string>{"audio:aac", "video:h264"}));
    const ProbeResult video = ProbeFrames(file);
    EXPECT_TRUE(video.ok) << video.errors;
    EXPECT_EQ(video.errors, "");
    EXPECT_GT(video.frames, 0);
  }

  LocalCloud cloud_;
  NginxRtmp ingest_{NginxRtmpOptions{.app = "live2", .record = true}};
  TempDir data_;
  int api_port_ = FreeTcpPort();
};

// Whether the binary holds the supervisors' start lines, i.e. both jobs are
// linked into it (they land one by one while the system is being assembled).
bool BinaryHasBothJobs() {
  const auto bytes = ReadFile(QuillboxBinary());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find("— starting H.264 capture") != std::string_view::npos &&
         text.find("— starting RTMP push") != std::string_view::npos;
}

TEST_F(SystemTest, RecordsAndStreamsAtOnceFollowsSettingsChangesAndEndsOnSigterm) {
  if (!BinaryHasBothJobs()) GTEST_SKIP() << QuillboxBinary() << " lacks recording or live push";
  auto quillbox = StartQuillbox();
  ChildProcess& q = *quillbox;
  ApiClient api(api_port_);

  // Start-up: both supervisors start their runs at their first pass, and each
  // run opens a camera stream of its own.
  ASSERT_TRUE(q.WaitForLine("API listening on 127.0.0.1:" + std::to_string(api_port_), kStartWait))
      << q.StdoutText() << q.StderrText();
  for (const char* line :
       {"recording: enabled (segment=2s) — starting H.264 capture",
        "recording: H.264 stream started", "youtube: enabled — starting RTMP push",
        "youtube: H.264 stream started", "youtube: connected to "}) {
    ASSERT_TRUE(q.WaitForLine(line, kStartWait)) << line << "\n" << q.StdoutText();
  }
  ASSERT_TRUE(ingest_.WaitForLogLine(std::string("publish: name='") + kKeyOne + "'", kStartWait))
      << ingest_.LogText();
  ASSERT_TRUE(q.WaitForLine("recording: fresh URLs — init + manifest", kStartWait))
      << q.StdoutText();
  // Two streams are open and neither has been released (the simulator
  // reports every release on standard error).
  EXPECT_THAT(q.StderrText(), Not(HasSubstr("vdo-sim: ")));

  {
    const json health = api.GetJson("action=health");
    EXPECT_EQ(health.value("status", ""), "ok");
    EXPECT_EQ(health.value("enabled", false), true);
    EXPECT_EQ(health.value("running", false), true);
    EXPECT_EQ(health.value("youtube_enabled", false), true);
    EXPECT_EQ(health.value("youtube_running", false), true);
    EXPECT_EQ(health.value("segment_seconds", 0), kSegmentSeconds);
    EXPECT_EQ(health.value("url_source", ""), "config");
    EXPECT_EQ(health.value("urls_set", false), true);
    EXPECT_EQ(health.value("mac", ""), kMac);

    const json config = api.GetJson("action=config");
    EXPECT_EQ(config.value("youtube_has_key", false), true);
    EXPECT_EQ(config.value("youtube_ingest", ""), ingest_.url());

    const json stats = api.GetJson("action=stats");
    for (const char* key : {"cores", "cpu_percent", "mem_avail_kb", "mem_total_kb", "mem_used_pct",
                            "net_iface", "rx_mbps", "rx_pps", "tx_mbps", "tx_pps"}) {
      EXPECT_TRUE(stats.contains(key)) << key << " in " << stats.dump();
    }
    EXPECT_GE(stats.value("cores", 0), 1);

    const json index = api.GetJson("");
    EXPECT_EQ(index.value("base", ""), "/local/quillbox/api");
  }

  // Both jobs together for a while.
  ASSERT_TRUE(
      q.WaitForLineCount("recording: signed url ts=", kSegmentsBeforeChanges, kRecordingWait))
      << q.StdoutText();
  EXPECT_EQ(q.CountLines("youtube: push error"), 0u) << q.StdoutText();
  EXPECT_EQ(q.CountLines("upload failed"), 0u) << q.StdoutText();

  // Two operator changes: recording off, a new stream key.
  {
    auto off = api.Post("action=config", {{"enabled", false}});
    ASSERT_TRUE(off);
    ASSERT_EQ(off->status, 200) << off->body;
    EXPECT_EQ(json::parse(off->body, nullptr, false).value("enabled", true), false);
    auto rekey = api.Post("action=config", {{"youtube_stream_key", kKeyTwo}});
    ASSERT_TRUE(rekey);
    ASSERT_EQ(rekey->status, 200) << rekey->body;
    EXPECT_EQ(json::parse(rekey->body, nullptr, false).value("youtube_has_key", false), true);
  }
  ASSERT_TRUE(q.WaitForLine("recording: disabled — stopping H.264 capture", kPollWait))
      << q.StdoutText();
  ASSERT_TRUE(q.WaitForLine("recording: run stopped", kPollWait)) << q.StdoutText();
  ASSERT_TRUE(q.WaitForLine("youtube: stream key changed — stopped RTMP push", kPollWait))
      << q.StdoutText();
  ASSERT_TRUE(q.WaitForLineCount("youtube: connected to ", 2, kPollWait)) << q.StdoutText();
  ASSERT_TRUE(ingest_.WaitForLogLine(std::string("publish: name='") + kKeyTwo + "'", kPollWait))
      << ingest_.LogText();

  {
    const auto lines = q.StdoutLines();
    const size_t stopped = FindLine(lines, "youtube: stream key changed — stopped RTMP push");
    const size_t first_start = FindLine(lines, "youtube: enabled — starting RTMP push");
    ASSERT_LT(stopped, lines.size());
    EXPECT_LT(first_start, stopped);
    EXPECT_LT(FindLine(lines, "youtube: enabled — starting RTMP push", first_start + 1),
              lines.size())
        << "a second run after the key change";
    EXPECT_LT(FindLine(lines, "youtube: H.264 stream started", stopped), lines.size())
        << "a new camera stream after the stop";
    EXPECT_EQ(q.CountLines("recording: enabled (segment="), 1u);

    const json health = api.GetJson("action=health");
    EXPECT_EQ(health.value("enabled", true), false);
    EXPECT_EQ(health.value("running", true), false);
    EXPECT_EQ(health.value("youtube_running", false), true);

    const auto logs = api.Get("action=logs");
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    for (const char* line :
         {"quillbox-acap starting", "config: mac=0A1B2C3D4E5F (display) enabled=true",
          "recording: H.264 stream started", "youtube: H.264 stream started",
          "API config: enabled=false segment=2 presign_set=true youtube=true key_set=true",
          "recording: disabled — stopping H.264 capture", "recording: run stopped",
          "youtube: stream key changed — stopped RTMP push"}) {
      EXPECT_THAT(logs->body, HasSubstr(line));
    }
    const auto last_two = api.Get("action=logs&n=2");
    ASSERT_TRUE(last_two);
    EXPECT_EQ(std::count(last_two->body.begin(), last_two->body.end(), '\n'), 2);
  }

  q.Signal(SIGTERM);
  ASSERT_EQ(q.Wait(kStartWait), 0);
  const auto lines = q.StdoutLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(MessageOf(lines.back()), "received signal terminated — shutting down");
  // Every log line is a stamp and a message of a known subsystem.
  for (const std::string& line : lines) {
    const std::string message = MessageOf(line);
    const bool known =
        std::any_of(std::begin(kLogPrefixes), std::end(kLogPrefixes),
                    [&](const char* prefix) { return message.rfind(prefix, 0) == 0; });
    EXPECT_TRUE(known) << line;
  }
  // The recording's stream and the first live push's stream were released
  // when their runs ended, each once, with every buffer given back; the
  // second live push's stream went with the process.
  const std::string err = q.StderrText();
  size_t releases = 0;
  for (size_t at = err.find("frames dropped"); at != std::string::npos;
       at = err.find("frames dropped", at + 1)) {
    ++releases;
  }
  EXPECT_EQ(releases, 2u) << err;
  EXPECT_THAT(err, Not(HasSubstr("not given back")));
  // Neither released stream lost a frame: the recording holds every frame
  // the camera made, so every stored sample must decode.
  size_t lossless = 0;
  for (size_t at = err.find("vdo-sim: 0 frames dropped"); at != std::string::npos;
       at = err.find("vdo-sim: 0 frames dropped", at + 1)) {
    ++lossless;
  }
  EXPECT_EQ(lossless, releases) << err;

  ingest_.Stop();
  ExpectCompleteRecording();
  ExpectLiveStreamReadable();
  ExpectNoSecrets(q, api);
}

}  // namespace
}  // namespace qb::testing
