// The RTMP client against nginx-rtmp: the server must accept the publish and
// record exactly the messages sent, with their timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nginx_rtmp.h"
#include "rtmp/connection.h"

namespace qb::rtmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct FlvTag {
  uint8_t type;  // 8 audio, 9 video, 18 script data
  uint32_t timestamp;
  Bytes data;
};

// The tags of an FLV file: header, then (previous tag size, tag)*.
std::vector<FlvTag> ReadFlvTags(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  const Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<FlvTag> tags;
  if (b.size() < 13 || b[0] != 'F' || b[1] != 'L' || b[2] != 'V') return tags;
  size_t p = 13;  // 9-byte header and the first previous-tag-size
  while (p + 11 <= b.size()) {
    FlvTag t;
    t.type = b[p];
    const size_t size = (size_t{b[p + 1]} << 16) | (size_t{b[p + 2]} << 8) | b[p + 3];
    t.timestamp = (uint32_t{b[p + 7]} << 24) | (uint32_t{b[p + 4]} << 16) |
                  (uint32_t{b[p + 5]} << 8) | b[p + 6];
    if (p + 11 + size > b.size()) break;
    t.data.assign(b.begin() + static_cast<long>(p + 11),
                  b.begin() + static_cast<long>(p + 11 + size));
    tags.push_back(std::move(t));
    p += 11 + size + 4;
  }
  return tags;
}

Bytes VideoFrame(bool key, size_t size, uint8_t fill) {
  Bytes b = {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0, 0, 0};
  b.resize(size, fill);
  return b;
}

TEST(NginxInteropTest, PublishIsAcceptedAndRecordedAsSent) {
  testing::NginxRtmp nginx({.app = "live2", .record = true, .stat_page = true});
  ASSERT_TRUE(nginx.Start()) << nginx.LogText();

  auto conn = Connection::Dial(nginx.address(), ConnOptions{});
  ASSERT_TRUE(conn) << conn.error().message();
  Connection& c = **conn;

  NetConnectionConnect connect;
  connect.app = "live2";
  connect.type = "nonprivate";
  connect.flash_ver = "FMLE/3.0 (compatible; Vistrel)";
  connect.tc_url = nginx.url();
  Status s = c.Connect(connect);
  ASSERT_TRUE(s) << s.error().message() << "\n" << nginx.LogText();
  auto stream = c.CreateStream(4096);
  ASSERT_TRUE(stream) << stream.error().message() << "\n" << nginx.LogText();
  const uint32_t id = *stream;
  ASSERT_TRUE(c.Publish(id, {amf0::Null{}, "interop-key", "live"}));

  // What the publisher sends: metadata, sequence headers, then pictures each
  // followed by silent audio up to the picture's time.
  std::vector<FlvTag> sent;
  auto video = [&](uint32_t ts, Bytes payload) {
    sent.push_back({9, ts, payload});
    Status w = c.Write(6, ts, id, TypeID::kVideoMessage, payload);
    ASSERT_TRUE(w) << w.error().message();
  };
  auto audio = [&](uint32_t ts, Bytes payload) {
    sent.push_back({8, ts, payload});
    Status w = c.Write(5, ts, id, TypeID::kAudioMessage, payload);
    ASSERT_TRUE(w) << w.error().message();
  };
  const std::vector<amf0::Value> meta = {
      "onMetaData", amf0::EcmaArray{{{"width", 1280}, {"height", 720}, {"framerate", 30}}}};
  ASSERT_TRUE(c.WriteData(4, 0, id, "@setDataFrame", meta));
  // AVC sequence header with a minimal decoder configuration record.
  video(0, {0x17, 0x00, 0, 0, 0, 0x01, 0x42, 0xC0, 0x1F, 0xFF, 0xE0, 0x00, 0x01, 0x00});
  audio(0, {0xAF, 0x00, 0x12, 0x10});
  const Bytes silent = {0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};
  int64_t samples = 0;
  const uint32_t frame_times[] = {0, 33, 66, 100, 133, 166, 200};
  for (size_t i = 0; i < std::size(frame_times); ++i) {
    const uint32_t ts = frame_times[i];
    // Key frames span several 4096-byte chunks.
    video(ts, i % 3 == 0 ? VideoFrame(true, 10000, static_cast<uint8_t>(i))
                         : VideoFrame(false, 700, static_cast<uint8_t>(i)));
    while (samples * 1000 / 44100 <= ts) {
      audio(static_cast<uint32_t>(samples * 1000 / 44100), silent);
      samples += 1024;
    }
  }
  // A time past 0xFFFFFF ms in a fmt 0 header: an extended timestamp, repeated
  // on the continuation chunks, then a fmt 1 header with a small delta.
  for (uint32_t ts : {0x01000005u, 0x01000005u + 33}) {
    Bytes frame = VideoFrame(ts == 0x01000005u, 5000, 0x55);
    sent.push_back({9, ts, frame});
    ASSERT_TRUE(c.Write(7, ts, id, TypeID::kVideoMessage, frame));
  }

  EXPECT_TRUE(nginx.WaitForLogLine("publish: name='interop-key'", 10s)) << nginx.LogText();
  // The metadata and the sequence headers arrived and were understood.
  const std::string stat = nginx.FetchStat();
  EXPECT_NE(stat.find("<width>1280</width><height>720</height><frame_rate>30</frame_rate>"),
            std::string::npos)
      << stat;
  EXPECT_NE(stat.find("<sample_rate>44100</sample_rate>"), std::string::npos) << stat;
  EXPECT_FALSE(c.LastError()) << c.LastError()->message();
  ASSERT_TRUE(c.Close());
  ASSERT_TRUE(nginx.WaitForLogLine("disconnect", 10s)) << nginx.LogText();
  const std::string log = nginx.LogText();
  nginx.Stop();
  EXPECT_EQ(log.find("too big message"), std::string::npos) << log;

  const auto files = nginx.RecordFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("interop-key"), std::string::npos);
  // Every message arrives with its timestamp and payload. Each chunk stream
  // keeps its order; across chunk streams a short message overtakes a long one
  // chunk by chunk, so the comparison goes by timestamp. nginx writes the AAC
  // sequence header once more when it opens the recording.
  const auto tags = ReadFlvTags(files[0]);
  for (uint8_t type : {uint8_t{8}, uint8_t{9}}) {
    std::vector<const FlvTag*> got, want;
    for (const auto& t : tags) {
      if (t.type == type) got.push_back(&t);
    }
    for (const auto& t : sent) {
      if (t.type == type) want.push_back(&t);
    }
    if (got.size() == want.size() + 1 && got[0]->data == got[1]->data) got.erase(got.begin());
    auto by_time = [](const FlvTag* a, const FlvTag* b) { return a->timestamp < b->timestamp; };
    std::stable_sort(got.begin(), got.end(), by_time);
    std::stable_sort(want.begin(), want.end(), by_time);
    ASSERT_EQ(got.size(), want.size()) << int{type};
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i]->timestamp, want[i]->timestamp) << int{type} << " #" << i;
      EXPECT_EQ(got[i]->data, want[i]->data) << int{type} << " #" << i;
    }
  }
}

}  // namespace
}  // namespace qb::rtmp
