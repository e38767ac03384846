// build/quillbox with the simulated camera publishing to a real nginx-rtmp
// ingest: what arrives, whether FFmpeg can read it, and reconnection.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "nginx_rtmp.h"

namespace qb::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kKey[] = "e2e-k3y-9f8a-77c1-secret";
// The simulated camera's default clip.
constexpr int kClipWidth = 640;
constexpr int kClipHeight = 360;

class LivePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ingest_ = std::make_unique<NginxRtmp>(NginxRtmpOptions{
        .dev_ingest_config = std::string(QUILLBOX_SOURCE_DIR) + "/dev/ingest/nginx.conf.in"});
    ASSERT_TRUE(ingest_->Start()) << ingest_->AllRunsLogText();
    std::ofstream(dir_.path() + "/config.json") << "{\n  \"youtube_enabled\": true\n}";
  }

  std::unique_ptr<ChildProcess> StartQuillbox() {
    return std::make_unique<ChildProcess>(QuillboxCommand(),
                                          std::map<std::string, std::optional<std::string>>{
                                              {"QUILLBOX_DATA_DIR", dir_.path()},
                                              {"API_PORT", std::to_string(FreeTcpPort())},
                                              {"YOUTUBE_STREAM_KEY", std::string(kKey)},
                                              {"YOUTUBE_INGEST_URL", ingest_->url()},
                                              {"PRESIGN_URL", std::nullopt},
                                              {"DEVICE_MAC", "0a1b2c3d4e5f"},
                                              {"VDO_SIM_H264", std::nullopt},
                                              {"VDO_SIM_REALTIME", "1"},
                                              {"VDO_SIM_FPS", "30"},
                                          });
  }

  // Messages of one ingest connection from its publish command on.
  std::vector<ReceivedRtmpMessage> Published(int connection) const {
    std::vector<ReceivedRtmpMessage> out;
    bool publishing = false;
    for (const ReceivedRtmpMessage& m : ingest_->Received()) {
      if (m.connection != connection) continue;
      // publish is the only command on the publishing stream.
      if (m.type_id == 20 && m.msid != 0) publishing = true;
      if (publishing && m.type_id != 20) out.push_back(m);
    }
    return out;
  }
  // Connections that published, in order.
  std::vector<int> Publishers() const {
    std::vector<int> out;
    for (const ReceivedRtmpMessage& m : ingest_->Received()) {
      if (m.type_id == 20 && m.msid != 0 &&
          std::find(out.begin(), out.end(), m.connection) == out.end()) {
        out.push_back(m.connection);
      }
    }
    return out;
  }
  // Latest video timestamp received on `connection`, ms.
  std::optional<uint32_t> VideoTime(int connection) const {
    std::optional<uint32_t> t;
    for (const ReceivedRtmpMessage& m : Published(connection)) {
      if (m.type_id == 9) t = std::max(t.value_or(0), m.timestamp);
    }
    return t;
  }
  bool AwaitVideoTime(size_t publisher_index, uint32_t ms) const {
    return PollUntil(
        [&] {
          const std::vector<int> p = Publishers();
          return p.size() > publisher_index && VideoTime(p[publisher_index]).value_or(0) >= ms;
        },
        seconds(20));
  }

  // A stream opens with metadata, the AVC and the AAC sequence headers, all at
  // timestamp 0 on their chunk streams; its silent audio starts at 0 too.
  // Returns the first picture's timestamp. (The ingest logs a message once its
  // last chunk is in, so a small audio message queued after a picture can
  // complete before it.)
  uint32_t ExpectStreamStart(int connection) const {
    const std::vector<ReceivedRtmpMessage> msgs = Published(connection);
    EXPECT_GE(msgs.size(), 5u);
    if (msgs.size() < 5) return 0;
    EXPECT_EQ(msgs[0].type, "amf_meta");
    EXPECT_EQ(msgs[0].csid, 4u);
    EXPECT_EQ(msgs[1].type, "video");
    EXPECT_EQ(msgs[1].csid, 6u);
    EXPECT_EQ(msgs[2].type, "audio");
    EXPECT_EQ(msgs[2].csid, 5u);
    EXPECT_EQ(msgs[2].length, 4u);  // AF 00 12 10
    for (int i = 0; i < 3; ++i) EXPECT_EQ(msgs[i].timestamp, 0u) << i;
    auto first = [&](const char* type) {
      return std::find_if(msgs.begin() + 3, msgs.end(),
                          [&](const ReceivedRtmpMessage& m) { return m.type == type; });
    };
    EXPECT_NE(first("audio"), msgs.end());
    EXPECT_NE(first("video"), msgs.end());
    if (first("audio") == msgs.end() || first("video") == msgs.end()) return 0;
    EXPECT_EQ(first("audio")->timestamp, 0u);
    EXPECT_EQ(first("audio")->length, 8u);
    return first("video")->timestamp;
  }

  void ExpectKeyNowhere(const ChildProcess& q) const {
    EXPECT_THAT(q.StdoutText(), Not(HasSubstr(kKey)));
    EXPECT_THAT(q.StderrText(), Not(HasSubstr(kKey)));
  }

  TempDir dir_;
  std::unique_ptr<NginxRtmp> ingest_;
};

nlohmann::json Probe(const std::string& file, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(file);
  CommandResult r = RunCommand(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  try {
    return nlohmann::json::parse(r.out);
  } catch (const nlohmann::json::exception& e) {
    ADD_FAILURE() << "ffprobe output: " << e.what();
    return {};
  }
}

TEST_F(LivePushTest, PublishesVideoWithSilentStereoAacThatFfmpegDecodes) {
  auto q = StartQuillbox();
  ASSERT_TRUE(q->WaitForLine("youtube: connected to " + ingest_->url(), seconds(20)))
      << q->StdoutText();
  ASSERT_TRUE(AwaitVideoTime(0, 3000)) << q->StdoutText();
  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(seconds(10)), 0);
  ingest_->Stop();
  ExpectKeyNowhere(*q);

  // On the wire: connect, chunk size 4096 before createStream, publish, then
  // the stream headers.
  const std::vector<int> publishers = Publishers();
  ASSERT_EQ(publishers.size(), 1u);
  // The first picture sent is the first key frame; the camera's first
  // picture may have been an inter frame up to one key interval earlier.
  EXPECT_LE(ExpectStreamStart(publishers[0]), 1100u);
  bool chunk_size_seen = false;
  for (const ReceivedRtmpMessage& m : ingest_->Received()) {
    if (m.type == "chunk_size") chunk_size_seen = true;
  }
  EXPECT_TRUE(chunk_size_seen);

  const std::vector<std::string> files = ingest_->RecordFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string& flv = files[0];

  // One H.264 stream of the clip's size, one AAC stereo 44.1 kHz stream.
  nlohmann::json streams = Probe(flv, {"-show_streams"})["streams"];
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  std::map<std::string, nlohmann::json> by_type;
  for (auto& s : streams) by_type[s.value("codec_type", "")] = s;
  EXPECT_EQ(by_type["video"].value("codec_name", ""), "h264");
  EXPECT_EQ(by_type["video"].value("width", 0), kClipWidth);
  EXPECT_EQ(by_type["video"].value("height", 0), kClipHeight);
  EXPECT_EQ(by_type["audio"].value("codec_name", ""), "aac");
  EXPECT_EQ(by_type["audio"].value("sample_rate", ""), "44100");
  EXPECT_EQ(by_type["audio"].value("channels", 0), 2);

  // Both decode without a complaint.
  CommandResult decode =
      RunCommand({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", flv, "-f", "null", "-"});
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.err, "");

  // The audio is digital silence: every decoded sample is zero.
  const std::string pcm = dir_.path() + "/audio.s16";
  ASSERT_EQ(RunCommand({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", flv, "-map", "0:a",
                        "-f", "s16le", pcm})
                .status,
            0);
  std::ifstream in(pcm, std::ios::binary);
  const std::string samples((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(samples.size(), 44100u * 4 * 2);  // more than two seconds
  EXPECT_EQ(samples.find_first_not_of('\0'), std::string::npos);

  // Video starts near 0 and follows the camera's 30 frames per second; the
  // audio track keeps pace with it.
  nlohmann::json packets =
      Probe(flv, {"-show_entries", "packet=stream_index,pts_time,codec_type"})["packets"];
  std::vector<double> video, audio;
  for (auto& p : packets) {
    const double t = std::stod(p.value("pts_time", "0"));
    (p.value("codec_type", "") == "video" ? video : audio).push_back(t);
  }
  ASSERT_GT(video.size(), 60u);
  ASSERT_GT(audio.size(), 60u);
  EXPECT_LT(video.front(), 1.1);
  for (size_t i = 1; i < video.size(); ++i) {
    // A whole number of frame times (ms, truncated), also when the camera
    // dropped a frame.
    const double frames = (video[i] - video[i - 1]) * 30;
    EXPECT_GE(frames, 0.95) << "picture " << i;
    EXPECT_NEAR(frames, std::round(frames), 0.05) << "picture " << i;
  }
  // Audio reaches every picture's time; the process may have been stopped
  // between the last picture and its audio.
  EXPECT_NEAR(audio.back(), video.back(), 0.06);
  EXPECT_NEAR(static_cast<double>(samples.size()) / 4.0 / 44100, audio.back() + 1024.0 / 44100,
              0.05);
}

TEST_F(LivePushTest, ReconnectsWhenTheIngestComesBack) {
  auto q = StartQuillbox();
  ASSERT_TRUE(q->WaitForLine("youtube: connected to " + ingest_->url(), seconds(20)))
      << q->StdoutText();
  ASSERT_TRUE(AwaitVideoTime(0, 1000));

  ingest_->Stop();
  EXPECT_TRUE(q->WaitForLine("youtube: push error — reconnecting: ", seconds(15)))
      << q->StdoutText();
  // The connection lasted less than 10 s, so it counted as a failed attempt:
  // it waited the first back-off (1 s) and the refusals go on from 2 s.
  const std::string refused = "): youtube: dial 127.0.0.1:";
  EXPECT_TRUE(q->WaitForLine("youtube: connect failed (retry in 2s" + refused, seconds(10)))
      << q->StdoutText();
  EXPECT_TRUE(q->WaitForLine("youtube: connect failed (retry in 4s" + refused, seconds(10)))
      << q->StdoutText();

  ASSERT_TRUE(ingest_->Start());
  EXPECT_TRUE(PollUntil([&] { return q->CountLines("youtube: connected to ") == 2; }, seconds(20)))
      << q->StdoutText();
  ASSERT_TRUE(AwaitVideoTime(1, 1000)) << q->StdoutText();
  q->Signal(SIGTERM);
  EXPECT_EQ(q->Wait(seconds(10)), 0);
  ingest_->Stop();
  ExpectKeyNowhere(*q);

  // Each connection is a stream of its own, starting afresh at 0. (Its first
  // picture's time also counts the frames the camera kept while the run was
  // away: the first of them fixes the start, and pictures go out from the
  // next key frame on.)
  const std::vector<int> publishers = Publishers();
  ASSERT_EQ(publishers.size(), 2u);
  ExpectStreamStart(publishers[0]);
  ExpectStreamStart(publishers[1]);
  EXPECT_EQ(ingest_->RecordFiles().size(), 2u);
  EXPECT_EQ(q->CountLines("youtube: push error — reconnecting: "), 1u);
}

}  // namespace
}  // namespace qb::testing
