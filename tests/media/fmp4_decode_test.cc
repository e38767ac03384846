// Fidelity against a real decoder: clips from x264, cut and packaged the way a
// recording run does it, must decode with FFmpeg without a single complaint,
// with the right frames, sizes, key frames and durations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "media/fmp4_segmenter.h"
#include "media/h264.h"

namespace qb::media {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command line; its standard output and error go to files.
struct Ran {
  int status;
  std::string out;
  std::string err;
};
Ran RunShell(const std::string& command, const std::string& dir) {
  const std::string out = dir + "/stdout.txt";
  const std::string err = dir + "/stderr.txt";
  const int status = std::system((command + " >'" + out + "' 2>'" + err + "'").c_str());
  return {status, ReadFile(out), ReadFile(err)};
}

// The clip's access units: each begins with the start code of its delimiter.
std::vector<Bytes> SplitAccessUnits(const std::string& stream) {
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  const size_t n = stream.size();
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == kNalAUD) {
      starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
    }
  }
  std::vector<Bytes> aus;
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : n;
    aus.emplace_back(data + starts[k], data + end);
  }
  return aus;
}

struct Frame {
  bool key = false;
  long pts = -1;
  int width = 0;
  int height = 0;
};

// "key_frame=1|pts=0|width=1920|height=1080" per frame.
std::vector<Frame> ParseFrames(const std::string& text) {
  std::vector<Frame> frames;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("key_frame=", 0) != 0) continue;
    Frame f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) {
      const size_t eq = field.find('=');
      const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "key_frame") f.key = value == "1";
      if (key == "pts") f.pts = std::atol(value.c_str());
      if (key == "width") f.width = std::atoi(value.c_str());
      if (key == "height") f.height = std::atoi(value.c_str());
    }
    frames.push_back(f);
  }
  return frames;
}

struct ClipCase {
  const char* name;
  int width;
  int height;
  int seconds;
  const char* profile;
  int gop_seconds;
  int segment_seconds;
};

void PrintTo(const ClipCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(DecodeTest, FFmpegDecodesInitAndEverySegment) {
  const ClipCase& c = GetParam();
  const std::string dir = std::string(QUILLBOX_BINARY_DIR) + "/tests/media/clips/" + c.name;
  std::filesystem::create_directories(dir);
  const std::string clip = dir + "/clip.h264";
  const std::string mp4 = dir + "/recording.mp4";

  std::ostringstream make;
  make << "'" << QUILLBOX_SOURCE_DIR << "/scripts/make-sample-clip.sh' '" << clip << "' " << c.width
       << ' ' << c.height << ' ' << c.seconds << ' ' << c.profile << ' ' << c.gop_seconds;
  const Ran made = RunShell(make.str(), dir);
  ASSERT_EQ(made.status, 0) << made.err;

  const std::vector<Bytes> units = SplitAccessUnits(ReadFile(clip));
  ASSERT_EQ(units.size(), size_t(30 * c.seconds));

  // The recording's per-frame steps: observe parameter sets, keep pictures,
  // cut at the first key frame at least one period after the segment began.
  Segmenter seg;
  Bytes out;
  bool init_done = false;
  std::vector<AU> pending;
  int64_t segment_start = 0;
  std::vector<AU> expected;  // every picture, in order
  int segments = 0;
  auto cut = [&](int64_t following) {
    Result<Bytes> media = seg.Segment(pending, following);
    ASSERT_TRUE(media.ok()) << media.error().message();
    out.insert(out.end(), media->begin(), media->end());
    ++segments;
  };
  for (size_t i = 0; i < units.size(); ++i) {
    const int64_t ts = 5'000'000 + int64_t(i) * 1'000'000 / 30;  // camera clock, µs
    seg.ObserveParams(units[i]);
    if (!HasVCL(units[i])) continue;
    const bool key = IsKeyframe(units[i]);
    if (!init_done && seg.HasParams()) {
      Result<Bytes> init = seg.InitSegment();
      ASSERT_TRUE(init.ok()) << init.error().message();
      out.insert(out.begin(), init->begin(), init->end());
      init_done = true;
    }
    if (pending.empty() && expected.empty()) segment_start = ts;
    if (key && !pending.empty() && ts - segment_start >= int64_t(c.segment_seconds) * 1'000'000) {
      ASSERT_NO_FATAL_FAILURE(cut(ts));
      segment_start = ts;
      pending.clear();
    }
    pending.push_back({units[i], ts, key});
    expected.push_back({{}, ts, key});
  }
  ASSERT_FALSE(pending.empty());
  ASSERT_NO_FATAL_FAILURE(cut(pending.back().ts_us + 33'333));
  ASSERT_TRUE(init_done);
  EXPECT_EQ(segments, c.seconds / c.segment_seconds);
  {
    std::ofstream file(mp4, std::ios::binary);
    file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  }

  // Sample durations show as the steps between presentation times; FFmpeg's own
  // per-packet duration comes from the SPS's frame rate, not from the file.
  const Ran probe = RunShell(
      "ffprobe -v error -select_streams v:0 -show_frames -show_entries "
      "frame=key_frame,pts,width,height -of compact=p=0 '" +
          mp4 + "'",
      dir);
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.err, "");  // not a single decoder complaint
  const std::vector<Frame> frames = ParseFrames(probe.out);
  ASSERT_EQ(frames.size(), expected.size());
  // Each presentation time is the camera time since the first frame, in
  // 90 kHz ticks cut once (the segmenter carries fractions of a tick).
  long pts = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].width, c.width);
    EXPECT_EQ(frames[i].height, c.height);
    EXPECT_EQ(frames[i].key, expected[i].is_idr);
    EXPECT_EQ(frames[i].pts, long(UsToTimescale(expected[i].ts_us - expected[0].ts_us)));
  }
  pts = long(UsToTimescale(expected.back().ts_us + 33'333 - expected[0].ts_us));
  ASSERT_EQ(uint64_t(pts), seg.DecodeTime());

  // Frame count, codec and the track's length, the last sample's duration included.
  const Ran count = RunShell(
      "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
      "stream=nb_read_frames,codec_name,duration_ts -of compact=p=0 '" +
          mp4 + "'",
      dir);
  ASSERT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.err, "");
  EXPECT_NE(count.out.find("codec_name=h264"), std::string::npos) << count.out;
  EXPECT_NE(count.out.find("nb_read_frames=" + std::to_string(expected.size())), std::string::npos)
      << count.out;
  EXPECT_NE(count.out.find("duration_ts=" + std::to_string(pts)), std::string::npos) << count.out;
}

INSTANTIATE_TEST_SUITE_P(
    Clips, DecodeTest,
    ::testing::Values(ClipCase{"High1920x1080Cropped", 1920, 1080, 3, "high", 1, 1},
                      ClipCase{"Baseline640x360", 640, 360, 4, "baseline", 2, 2},
                      ClipCase{"Main640x360", 640, 360, 4, "main", 1, 2}),
    [](const ::testing::TestParamInfo<ClipCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qb::media
