// The real binary on the simulated camera, recording into the local cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "child_process.h"
#include "local_cloud.h"

namespace qb::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(40);
constexpr char kDevice[] = "dev-camera";  // the launcher's device for its token

// Nothing secret in what the process wrote: no token, no URL signature; and
// no sanitizer report in a sanitizer build.
void ExpectNoSecrets(const ChildProcess& proc, const LocalCloud& cloud) {
  const std::string all = proc.StdoutText() + proc.StderrText();
  EXPECT_THAT(proc.StderrText(), Not(HasSubstr("Sanitizer")));
  EXPECT_THAT(proc.StderrText(), Not(HasSubstr("runtime error")));
  ASSERT_FALSE(cloud.token().empty());
  EXPECT_THAT(all, Not(HasSubstr(cloud.token())));
  EXPECT_THAT(all, Not(HasSubstr("X-Amz-Signature")));
  EXPECT_THAT(all, Not(HasSubstr("X-Amz-Credential")));
  EXPECT_THAT(all, Not(HasSubstr("token=")));
}

// Log messages without their stamps, in order, that contain any of `needles`.
std::vector<std::string> Messages(const ChildProcess& proc, std::vector<std::string> needles) {
  std::vector<std::string> out;
  for (const std::string& line : proc.StdoutLines()) {
    for (const std::string& n : needles) {
      if (line.find(n) != std::string::npos) {
        out.push_back(line.size() > 24 ? line.substr(24) : line);
        break;
      }
    }
  }
  return out;
}

// Init + the manifest's segments, in manifest order, as one file for ffprobe;
// returns the number of samples the segments declare.
int64_t Concatenate(const StoredRun& run, const json& manifest, const fs::path& out) {
  std::ofstream file(out, std::ios::binary);
  const auto init = ReadFile(run.dir / "init.mp4");
  file.write(reinterpret_cast<const char*>(init.data()), static_cast<std::streamsize>(init.size()));
  int64_t samples = 0;
  for (const auto& ts : manifest["segments"]) {
    const auto seg = ReadFile(run.dir / (std::to_string(ts.get<int64_t>()) + ".m4s"));
    const auto trun = SegmentSamples(seg);
    EXPECT_FALSE(trun.empty()) << ts;
    // Every segment starts at a key frame: it decodes on its own after init.
    if (!trun.empty()) {
      EXPECT_EQ(trun[0].flags, 0x02000000u) << ts;
    }
    samples += static_cast<int64_t>(trun.size());
    file.write(reinterpret_cast<const char*>(seg.data()), static_cast<std::streamsize>(seg.size()));
  }
  return samples;
}

TEST(RecordingEndToEnd, StoresDecodableSegmentsThatTheManifestLists) {
  LocalCloud cloud;
  ASSERT_TRUE(cloud.ready());
  TempDir data;
  WriteSettings(data.path(), true, 2, cloud.presign_url());
  // Paced: the capture does not wait for uploads, so an unpaced camera can
  // outrun them on a busy machine and the full upload queue drops the first
  // segments. Four times real time keeps the test short.
  auto env = QuillboxEnv(data.path());
  env["VDO_SIM_REALTIME"] = "1";
  env["VDO_SIM_SPEED"] = "4";
  ChildProcess quillbox(QuillboxCommand(), env);

  ASSERT_TRUE(
      quillbox.WaitForLine("recording: enabled (segment=2s) — starting H.264 capture", kWait));
  ASSERT_TRUE(quillbox.WaitForLine("recording: H.264 stream started", kWait));
  // The 10th segment's URL is asked for only after the 9th segment's upload
  // and the manifest written after it.
  ASSERT_TRUE(quillbox.WaitForLineCount("recording: signed url ts=", 10, kWait))
      << quillbox.StdoutText();
  quillbox.Signal(SIGTERM);
  ASSERT_EQ(quillbox.Wait(kWait), 0);

  const auto runs = StoredRuns(cloud, kDevice);
  ASSERT_EQ(runs.size(), 1u);
  const StoredRun& run = runs[0];
  const std::string text = ReadText(run.dir / "manifest.json");
  const json manifest = json::parse(text);
  // Compact, keys in ascending order.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        R"(\{"codec":"h264","ended_ms":null,"init":"[^"]*","mac":"[^"]*",)"
                        R"("run_start_ms":[0-9]+,"segment_seconds":2,"segments":\[[0-9,]+\],)"
                        R"("updated_ms":[0-9]+,"v":1\})"));
  EXPECT_EQ(manifest["v"], 1);
  EXPECT_EQ(manifest["mac"], "accc8e0a1b2c");
  EXPECT_EQ(manifest["codec"], "h264");
  EXPECT_EQ(manifest["segment_seconds"], 2);
  EXPECT_EQ(manifest["run_start_ms"], run.run_start_ms);
  EXPECT_EQ(manifest["init"],
            std::string(kDevice) + "/" + std::to_string(run.run_start_ms) + "/init.mp4");
  EXPECT_TRUE(manifest["ended_ms"].is_null());
  EXPECT_GE(manifest["updated_ms"].get<int64_t>(), run.run_start_ms);

  // The list: the run's first segment at the run start, ascending at least a
  // period apart, every one of them stored.
  const auto& segments = manifest["segments"];
  ASSERT_GE(segments.size(), 9u);
  EXPECT_EQ(segments[0], run.run_start_ms);
  for (size_t i = 0; i < segments.size(); ++i) {
    const int64_t ts = segments[i].get<int64_t>();
    if (i > 0) {
      EXPECT_GE(ts - segments[i - 1].get<int64_t>(), 2000);
    }
    EXPECT_TRUE(std::binary_search(run.segments.begin(), run.segments.end(), ts)) << ts;
  }

  const fs::path joined = fs::path(data.path()) / "joined.mp4";
  const int64_t samples = Concatenate(run, manifest, joined);
  const ProbeResult probe = ProbeFrames(joined);
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.errors, "");
  EXPECT_EQ(probe.frames, samples);
  // The sample clip has a key frame every 30 frames: every segment holds
  // whole groups of pictures.
  EXPECT_EQ(samples % 30, 0);
  EXPECT_GE(samples, 9 * 60);

  ExpectNoSecrets(quillbox, cloud);
}

TEST(RecordingEndToEnd, UnreachablePresignServiceDropsSegmentsAndTheProcessGoesOn) {
  TempDir data;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(FreeTcpPort()) + "/presign?token=NOTFORLOGS";
  WriteSettings(data.path(), true, 2, url);
  ChildProcess quillbox(QuillboxCommand(), QuillboxEnv(data.path()));

  ASSERT_TRUE(quillbox.WaitForLine("recording: no presigned url for seg 2 — dropping", kWait))
      << quillbox.StdoutText();
  const auto lines = Messages(quillbox, {"presign batch", "no presigned url"});
  ASSERT_GE(lines.size(), 6u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_THAT(lines[2 * n], ::testing::StartsWith("recording: presign batch: "));
    EXPECT_EQ(lines[2 * n + 1],
              "recording: no presigned url for seg " + std::to_string(n) + " — dropping");
  }
  EXPECT_EQ(quillbox.CountLines("recording: manifest PUT"), 0u);
  EXPECT_GT(quillbox.CountLines("recording: init presign failed"), 0u);
  // Still running: a later segment is handled the same way.
  ASSERT_TRUE(quillbox.WaitForLine("recording: no presigned url for seg 3 — dropping", kWait));
  EXPECT_FALSE(quillbox.Wait(std::chrono::milliseconds(0)));
  const std::string all = quillbox.StdoutText() + quillbox.StderrText();
  EXPECT_THAT(all, Not(HasSubstr("NOTFORLOGS")));
}

TEST(RecordingEndToEnd, SegmentsTheStoreRefusesAreDroppedAndLeftOutOfTheManifest) {
  // The first three segment PUTs fail: segment 0 is dropped after three attempts.
  LocalCloud cloud({"--fail-put", "\\.m4s$", "--fail-put-count", "3"});
  ASSERT_TRUE(cloud.ready());
  TempDir data;
  WriteSettings(data.path(), true, 2, cloud.presign_url());
  // In real time: the capture does not wait for uploads, so during the
  // retry pauses a camera faster than real time would fill the upload queue
  // and record a day's worth of camera time within seconds.
  auto env = QuillboxEnv(data.path());
  env["VDO_SIM_REALTIME"] = "1";
  ChildProcess quillbox(QuillboxCommand(), env);

  ASSERT_TRUE(quillbox.WaitForLine("recording: seg 0 upload failed (dropped): s3 put 500: ", kWait))
      << quillbox.StdoutText();
  // Three more refusals from now on: the segment in hand is dropped too.
  ASSERT_TRUE(quillbox.WaitForLineCount("recording: signed url ts=", 3, kWait));
  cloud.FailPuts("\\.m4s$", 3);
  ASSERT_TRUE(quillbox.WaitForLineCount("upload failed (dropped)", 2, kWait));
  // Four segments later the manifest has been rewritten.
  const size_t asked = quillbox.CountLines("recording: signed url ts=");
  ASSERT_TRUE(quillbox.WaitForLineCount("recording: signed url ts=", asked + 5, kWait));
  quillbox.Signal(SIGTERM);
  ASSERT_EQ(quillbox.Wait(kWait), 0);

  const auto runs = StoredRuns(cloud, kDevice);
  ASSERT_EQ(runs.size(), 1u);
  const json manifest = json::parse(ReadText(runs[0].dir / "manifest.json"));
  std::vector<int64_t> listed;
  for (const auto& ts : manifest["segments"]) listed.push_back(ts.get<int64_t>());
  ASSERT_FALSE(listed.empty());
  // Segment 0 (at the run start) is missing; every listed one is stored.
  EXPECT_GT(listed[0], runs[0].run_start_ms);
  for (const int64_t ts : listed) {
    EXPECT_TRUE(std::binary_search(runs[0].segments.begin(), runs[0].segments.end(), ts)) << ts;
  }
  // Of the segments asked for up to the last listed one, exactly the two
  // dropped ones are neither stored nor listed: the list has a gap.
  std::vector<int64_t> missing;
  for (const std::string& line : Messages(quillbox, {"recording: signed url ts="})) {
    const int64_t ts = std::stoll(line.substr(line.find("ts=") + 3));
    if (ts > listed.back()) continue;
    if (!std::binary_search(runs[0].segments.begin(), runs[0].segments.end(), ts)) {
      missing.push_back(ts);
      EXPECT_EQ(std::count(listed.begin(), listed.end(), ts), 0) << ts;
    }
  }
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0], runs[0].run_start_ms);
  EXPECT_EQ(quillbox.CountLines("upload failed (dropped)"), 2u);
  ExpectNoSecrets(quillbox, cloud);
}

// Bytes per second of the build's sample clip (30 fps, an access unit
// delimiter ahead of every picture), from its size and its pictures.
int64_t SampleClipBytesPerSecond() {
  const auto clip = ReadFile(std::string(QUILLBOX_BINARY_DIR) + "/sample-clip.h264");
  int64_t pictures = 0;
  for (size_t i = 0; i + 4 < clip.size(); ++i) {
    if (clip[i] == 0 && clip[i + 1] == 0 && clip[i + 2] == 1 && (clip[i + 3] & 0x1f) == 9) {
      ++pictures;
    }
  }
  return pictures == 0 ? 0 : static_cast<int64_t>(clip.size()) * 30 / pictures;
}

// Frames the simulated camera delivered and dropped, from the lines it writes
// to standard error when the stream is released (VDO_SIM_REPORT_EVERY set).
// They go out just before the run's last line; their reader may still be on
// the way.
std::optional<std::pair<int64_t, int64_t>> ReleasedFrameCounts(const ChildProcess& proc) {
  const std::regex released(
      R"(vdo-sim: at \d+ s: (\d+) frames delivered, (\d+) dropped\nvdo-sim: \d+ frames dropped\n)");
  std::smatch counts;
  for (int i = 0; i < 100; ++i) {
    const std::string err = proc.StderrText();
    if (std::regex_search(err, counts, released)) {
      return std::pair{std::stoll(counts[1]), std::stoll(counts[2])};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

TEST(RecordingEndToEnd, ASlowStoreCostsTheRealTimeCameraNoFrame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__arm__) || \
    defined(__aarch64__)
  // Counting the camera's drops needs a program that keeps up with a real-time
  // 30 fps camera with room to spare; an instrumented or emulated one may not.
  GTEST_SKIP() << "needs a native build without sanitizers";
#endif
  // The store takes uploads at twice the video's rate: a 2 s segment takes
  // about 1 s to upload, far longer than the camera's 8 buffers last (267 ms).
  const int64_t clip_rate = SampleClipBytesPerSecond();
  ASSERT_GT(clip_rate, 0);
  LocalCloud cloud({"--rate", std::to_string(2 * clip_rate)});
  ASSERT_TRUE(cloud.ready());
  TempDir data;
  WriteSettings(data.path(), true, 2, cloud.presign_url());
  auto env = QuillboxEnv(data.path());
  env["VDO_SIM_REALTIME"] = "1";
  env["VDO_SIM_REPORT_EVERY"] = "2";
  ChildProcess quillbox(QuillboxCommand(), env);

  // Four segments' uploads begun: at least 8 s of camera time.
  ASSERT_TRUE(quillbox.WaitForLineCount("recording: signed url ts=", 4, kWait))
      << quillbox.StdoutText();
  // Switched off through the API: the run cuts what it holds, stores it, writes
  // its final manifest and releases the camera stream, whose counts it reports.
  httplib::Client api("127.0.0.1", std::stoi(*env["API_PORT"]));
  auto res =
      api.Post("/local/quillbox/api?action=config", R"({"enabled":false})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(quillbox.WaitForLine("recording: run stopped", kWait)) << quillbox.StdoutText();
  const auto counts = ReleasedFrameCounts(quillbox);
  ASSERT_TRUE(counts) << quillbox.StderrText();
  const auto [delivered, dropped] = *counts;
  EXPECT_GE(delivered + dropped, 8 * 30) << "at least 8 s of camera time";
  EXPECT_EQ(dropped, 0) << "the camera threw frames away while the run was busy";

  const auto runs = StoredRuns(cloud, kDevice);
  ASSERT_EQ(runs.size(), 1u);
  const json manifest = json::parse(ReadText(runs[0].dir / "manifest.json"));
  EXPECT_TRUE(manifest["ended_ms"].is_number_integer());
  const fs::path joined = fs::path(data.path()) / "joined.mp4";
  const int64_t samples = Concatenate(runs[0], manifest, joined);
  const ProbeResult probe = ProbeFrames(joined);
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.errors, "");
  EXPECT_EQ(samples, delivered) << "every frame delivered is stored and listed";
  EXPECT_EQ(probe.frames, delivered);
  quillbox.Signal(SIGTERM);
  EXPECT_EQ(quillbox.Wait(kWait), 0);
  ExpectNoSecrets(quillbox, cloud);
}

// Log time stamps "YYYY/MM/DD hh:mm:ss.mmm" as ms of the day.
int64_t StampMs(const std::string& line) {
  const int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2));
  const int sec = std::stoi(line.substr(17, 2)), ms = std::stoi(line.substr(20, 3));
  return ((h * 60 + m) * 60 + sec) * 1000 + ms;
}

TEST(RecordingEndToEnd, TheInitIsRetriedOnItsOwnTimerWhateverTheSegmentLength) {
  // The store refuses the init segment three times; segments are 30 s long,
  // from a camera paced at four times real time.
  LocalCloud cloud({"--fail-put", "init\\.mp4$", "--fail-put-count", "3"});
  ASSERT_TRUE(cloud.ready());
  TempDir data;
  WriteSettings(data.path(), true, 30, cloud.presign_url());
  auto env = QuillboxEnv(data.path());
  env["VDO_SIM_REALTIME"] = "1";
  env["VDO_SIM_SPEED"] = "4";
  ChildProcess quillbox(QuillboxCommand(), env);

  // The first segment stored and listed (the manifest follows its upload).
  ASSERT_TRUE(quillbox.WaitForLineCount("recording: signed url ts=", 1, kWait))
      << quillbox.StdoutText();
  std::vector<StoredRun> runs;
  for (int i = 0; i < 100; ++i) {
    runs = StoredRuns(cloud, kDevice);
    if (runs.size() == 1 && fs::exists(runs[0].dir / "manifest.json")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  quillbox.Signal(SIGTERM);
  ASSERT_EQ(quillbox.Wait(kWait), 0);

  // Tried at once, then 1, 2 and 4 s after each failure, long before the
  // first segment was cut (30 s of camera time, 7.5 s here).
  std::vector<int64_t> tried;
  for (const std::string& line : quillbox.StdoutLines()) {
    if (line.find("recording: fresh URLs — init + manifest") != std::string::npos) {
      tried.push_back(StampMs(line));
    }
  }
  ASSERT_EQ(tried.size(), 4u) << quillbox.StdoutText();
  const int64_t pauses[] = {1000, 2000, 4000};
  for (size_t i = 0; i < 3; ++i) {
    const int64_t gap = tried[i + 1] - tried[i];
    EXPECT_GE(gap, pauses[i]) << i;
    EXPECT_LT(gap, pauses[i] + 1000) << i;
  }
  EXPECT_EQ(quillbox.CountLines("recording: init upload: s3 put 500"), 3u);

  ASSERT_EQ(runs.size(), 1u);
  ASSERT_TRUE(fs::exists(runs[0].dir / "init.mp4"));
  const json manifest = json::parse(ReadText(runs[0].dir / "manifest.json"));
  EXPECT_EQ(manifest["init"],
            std::string(kDevice) + "/" + std::to_string(runs[0].run_start_ms) + "/init.mp4");
  ASSERT_GE(manifest["segments"].size(), 1u);
  EXPECT_EQ(manifest["segments"][0], runs[0].run_start_ms);
  // The first segment's frames, all of them, decode after the init segment.
  const json first = {{"segments", {manifest["segments"][0]}}};
  const fs::path joined = fs::path(data.path()) / "first.mp4";
  const int64_t samples = Concatenate(runs[0], first, joined);
  EXPECT_EQ(samples, 30 * 30);
  const ProbeResult probe = ProbeFrames(joined);
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.errors, "");
  EXPECT_EQ(probe.frames, samples);
  ExpectNoSecrets(quillbox, cloud);
}

// Whether the spool directory holds neither segments nor run journals: what
// was spooled is stored and the runs' final manifests are too.
bool SpoolEmpty(const fs::path& dir) {
  if (!fs::exists(dir)) return true;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".seg" || ext == ".state" || ext == ".journal") return false;
  }
  return true;
}

bool WaitForEmptySpool(const fs::path& dir) {
  for (auto waited = std::chrono::milliseconds(0); waited < kWait;
       waited += std::chrono::milliseconds(100)) {
    if (SpoolEmpty(dir)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return SpoolEmpty(dir);
}

// The one stored run after the spool has drained: its manifest is final,
// lists exactly the stored segments in ascending order, and they hold every
// frame the camera delivered and decode as one file.
void ExpectWholeRun(const LocalCloud& cloud, const fs::path& work,
                    std::pair<int64_t, int64_t> camera_counts) {
  const auto [delivered, dropped] = camera_counts;
  const auto runs = StoredRuns(cloud, kDevice);
  ASSERT_EQ(runs.size(), 1u);
  const json manifest = json::parse(ReadText(runs[0].dir / "manifest.json"));
  EXPECT_TRUE(manifest["ended_ms"].is_number_integer());
  const auto listed = manifest["segments"].get<std::vector<int64_t>>();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0], runs[0].run_start_ms);
  for (size_t i = 1; i < listed.size(); ++i) {
    EXPECT_GE(listed[i] - listed[i - 1], 2000) << i;
  }
  EXPECT_EQ(listed, runs[0].segments) << "listed = stored";
  const fs::path joined = work / "joined.mp4";
  const int64_t samples = Concatenate(runs[0], manifest, joined);
  EXPECT_EQ(samples, delivered) << "every frame delivered is stored and listed";
  const ProbeResult probe = ProbeFrames(joined);
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.errors, "");
  // A frame the paced camera dropped (a loaded machine fell behind it) leaves
  // the pictures after it without their reference up to the next key frame,
  // and the decoder may skip those.
  if (dropped == 0) {
    EXPECT_EQ(probe.frames, samples);
  }
}

// The real binary with the spool on: 2 s segments from a camera paced at four
// times real time, the spool in the test's folder.
std::map<std::string, std::optional<std::string>> SpoolingEnv(const std::string& data_dir) {
  auto env = QuillboxEnv(data_dir);
  env["VDO_SIM_REALTIME"] = "1";
  env["VDO_SIM_SPEED"] = "4";
  env["VDO_SIM_REPORT_EVERY"] = "2";
  env["QUILLBOX_SPOOL_DIR"] = data_dir + "/spool";
  return env;
}

TEST(SpoolEndToEnd, WhatTheStoreRefusedReachesItOnceHealedListedInOrder) {
  LocalCloud cloud({"--fail-put", "\\.m4s$", "--fail-put-status", "503"});
  ASSERT_TRUE(cloud.ready());
  TempDir data;
  WriteSettings(data.path(), true, 2, cloud.presign_url(), /*spool=*/true);
  auto env = SpoolingEnv(data.path());
  // About seven segments wait for the upload, two for the spool's writer:
  // the outage soon pushes segments out of the queue.
  env["QUILLBOX_UPLOAD_QUEUE_MB"] = "2";
  ChildProcess quillbox(QuillboxCommand(), env);

  // Both ways into the spool: pushed out of the full queue (by the writer),
  // and refused three times (by the upload task).
  ASSERT_TRUE(quillbox.WaitForLine("spooled (upload queue full)", kWait)) << quillbox.StdoutText();
  ASSERT_TRUE(quillbox.WaitForLine("recording: seg 0 spooled (upload failed)", kWait))
      << quillbox.StdoutText();
  cloud.HealPuts();
  // Switched off: the run uploads what waits and stops; the drain follows.
  httplib::Client api("127.0.0.1", std::stoi(*env["API_PORT"]));
  auto res =
      api.Post("/local/quillbox/api?action=config", R"({"enabled":false})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  ASSERT_TRUE(quillbox.WaitForLine("recording: run stopped", kWait)) << quillbox.StdoutText();
  const auto counts = ReleasedFrameCounts(quillbox);
  ASSERT_TRUE(counts) << quillbox.StderrText();
  ASSERT_TRUE(WaitForEmptySpool(fs::path(data.path()) / "spool")) << quillbox.StdoutText();
  quillbox.Signal(SIGTERM);
  ASSERT_EQ(quillbox.Wait(kWait), 0);

  EXPECT_EQ(quillbox.CountLines("dropping"), 0u) << quillbox.StdoutText();
  EXPECT_EQ(quillbox.CountLines("(dropped)"), 0u) << quillbox.StdoutText();
  ExpectWholeRun(cloud, data.path(), *counts);
  ExpectNoSecrets(quillbox, cloud);
}

TEST(SpoolEndToEnd, SigtermSpoolsTheLastSegmentAndTheNextStartStoresIt) {
  LocalCloud cloud;
  ASSERT_TRUE(cloud.ready());
  TempDir data;
  const fs::path spool = fs::path(data.path()) / "spool";
  WriteSettings(data.path(), true, 2, cloud.presign_url(), /*spool=*/true);
  const auto env = SpoolingEnv(data.path());
  std::pair<int64_t, int64_t> camera_counts;
  {
    ChildProcess first(QuillboxCommand(), env);
    ASSERT_TRUE(first.WaitForLineCount("recording: signed url ts=", 2, kWait))
        << first.StdoutText();
    first.Signal(SIGTERM);
    ASSERT_EQ(first.Wait(kWait), 0);
    const auto lines = first.StdoutLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr("received signal terminated"));
    // The segment being recorded, and any still waiting for its upload.
    EXPECT_GE(first.CountLines("spooled (not uploaded by the stop)"), 1u) << first.StdoutText();
    const auto counts = ReleasedFrameCounts(first);
    ASSERT_TRUE(counts) << first.StderrText();
    camera_counts = *counts;
    ASSERT_FALSE(SpoolEmpty(spool));
    ExpectNoSecrets(first, cloud);
  }
  // Recording off: the next start only drains.
  WriteSettings(data.path(), false, 2, cloud.presign_url(), /*spool=*/true);
  ChildProcess second(QuillboxCommand(), env);
  ASSERT_TRUE(WaitForEmptySpool(spool)) << second.StdoutText();
  second.Signal(SIGTERM);
  ASSERT_EQ(second.Wait(kWait), 0);
  ExpectWholeRun(cloud, data.path(), camera_counts);
  ExpectNoSecrets(second, cloud);
}

}  // namespace
}  // namespace qb::testing
