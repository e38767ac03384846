// The simulated camera through its C interface, as the application sees it.
#include "vdo/vdo_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "annexb_clip.h"
#include "vdo/vdo_sim_config.h"
#include "vdo/vdo_sim_stats.h"

namespace vdosim {
namespace {

using Bytes = std::vector<uint8_t>;

// A file under the test's temporary folder, removed at the end.
class TempFile {
 public:
  explicit TempFile(const Bytes& content) {
    path_ = ::testing::TempDir() + "vdo_sim_XXXXXX";
    // mkstemp replaces the trailing XXXXXX inside path_ in place, so path_ afterwards names the
    // created file; failures are reported through EXPECT and the constructor carries on.
    const int fd = ::mkstemp(path_.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Four pictures, each behind an access unit delimiter; picture i ends in byte i.
Bytes FourPictures() {
  Bytes b;
  for (uint8_t i = 0; i < 4; ++i)
    b.insert(b.end(), {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x41, 0x88, i});
  return b;
}

struct GErrorOwner {
  GError* error = nullptr;
  // Frees any error at scope end; text() gives the message or "(no error)" so assertion output
  // stays readable when no error was set.
  ~GErrorOwner() { g_clear_error(&error); }
  std::string text() const { return error != nullptr ? error->message : "(no error)"; }
};

class VdoStreamTest : public ::testing::Test {
 protected:
  // Statistics start at zero in every test and the configuration override is cleared afterwards,
  // so no test's counts or settings carry into the next.
  void SetUp() override { ResetStats(); }
  void TearDown() override { SetConfig(std::nullopt); }

  static void Use(const Config& c) { SetConfig(c); }

  // Points the stream at the given file with realtime off, the setting every test here that takes
  // frames uses.
  static Config UnpacedOn(const std::string& path) {
    Config c;
    c.h264_path = path;
    c.realtime = false;
    return c;
  }

  // The application's settings: channel 1, H.264.
  static VdoStream* NewStream(GError** error) {
    VdoMap* map = vdo_map_new();
    vdo_map_set_uint32(map, "channel", 1);
    vdo_map_set_uint32(map, "format", 0);
    VdoStream* s = vdo_stream_new(map, nullptr, error);
    // vdo_stream_new keeps no reference to the map, so it is released right away and maps_released
    // can match maps_created.
    g_object_unref(map);
    return s;
  }

  // Fetches, copies and returns one frame; its bytes and timestamp.
  static std::pair<Bytes, uint64_t> TakeFrame(VdoStream* s) {
    GErrorOwner e;
    VdoBuffer* buffer = vdo_stream_get_buffer(s, &e.error);
    EXPECT_NE(buffer, nullptr) << e.text();
    // On a null buffer the rest would dereference it, so an empty pair is returned after the
    // failure is recorded.
    if (buffer == nullptr) return {};
    VdoFrame* frame = vdo_buffer_get_frame(buffer);
    EXPECT_NE(frame, nullptr);
    const uint64_t ts = vdo_frame_get_timestamp(frame);
    const auto* data = static_cast<const uint8_t*>(vdo_frame_memmap(frame));
    // The bytes are copied before unmap and unref, since the mapped memory belongs to the buffer
    // handed back to the stream.
    Bytes bytes(data, data + vdo_frame_get_size(frame));
    vdo_frame_unmap(frame);
    EXPECT_TRUE(vdo_stream_buffer_unref(s, &buffer, &e.error)) << e.text();
    EXPECT_EQ(buffer, nullptr) << "the caller's handle is cleared";
    return {bytes, ts};
  }
};

TEST_F(VdoStreamTest, AcceptsOnlyChannelOneInH264) {
  TempFile clip(FourPictures());
  Use(UnpacedOn(clip.path()));
  struct Case {
    std::vector<std::pair<const char*, guint32>> settings;
    const char* error;  // null: accepted
  };
  // The second case sets "channel" twice; vdo_map_set_uint32 overwrites the first value, so the
  // table holds channel 1 and is accepted. The empty table is accepted as well.
  const Case cases[] = {
      {{{"channel", 1}, {"format", 0}}, nullptr},
      {{{"format", 0}, {"channel", 2}, {"channel", 1}}, nullptr},  // the last value counts
      {{}, nullptr},
      {{{"channel", 2}, {"format", 0}}, "channel 2 does not exist (the camera has channel 1)"},
      {{{"channel", 1}, {"format", 1}}, "format 1 is not supported (only 0, H.264)"},
      {{{"channel", 1}, {"width", 640}}, "setting \"width\" is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error != nullptr ? c.error : "accepted");
    const Stats before = GetStats();
    VdoMap* map = vdo_map_new();
    for (const auto& [key, value] : c.settings) vdo_map_set_uint32(map, key, value);
    GErrorOwner e;
    VdoStream* s = vdo_stream_new(map, nullptr, &e.error);
    g_object_unref(map);
    if (c.error == nullptr) {
      ASSERT_NE(s, nullptr) << e.text();
      EXPECT_EQ(e.error, nullptr);
      g_object_unref(s);
    } else {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(e.text(), c.error);
      // A rejected table must not create a stream at all.
      EXPECT_EQ(GetStats().streams_created, before.streams_created);
    }
  }
  const Stats after = GetStats();
  // One map per case, six in all, each released; released streams matching created ones shows each
  // accepted stream was freed.
  EXPECT_EQ(after.maps_created, std::size(cases));
  EXPECT_EQ(after.maps_released, after.maps_created);
  EXPECT_EQ(after.streams_released, after.streams_created);
}

TEST_F(VdoStreamTest, CreationFailsAsConfigured) {
  TempFile clip(FourPictures());
  TempFile not_h264(Bytes{'h', 'e', 'l', 'l', 'o'});
  struct Case {
    const char* name;
    FailNew fail;
    std::string path;
    std::optional<std::string> error;  // nullopt: fails without an error
  };
  // The "without an error" case expects a null return with no GError set; the missing-file message
  // ends in the system's error text for the failed open.
  const Case cases[] = {
      {"injected with an error", FailNew::kWithError, clip.path(),
       "injected stream creation failure"},
      {"injected without an error", FailNew::kWithoutError, clip.path(), std::nullopt},
      {"missing file", FailNew::kNo, "/nonexistent/clip.h264",
       "cannot read H.264 file /nonexistent/clip.h264: No such file or directory"},
      {"not H.264", FailNew::kNo, not_h264.path(),
       "cannot read H.264 file " + not_h264.path() + ": no H.264 start code in it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = UnpacedOn(c.path);
    config.fail_new = c.fail;
    Use(config);
    GErrorOwner e;
    EXPECT_EQ(NewStream(&e.error), nullptr);
    if (c.error) {
      EXPECT_EQ(e.text(), *c.error);
    } else {
      EXPECT_EQ(e.error, nullptr);
    }
  }
  // No case may create a stream, including the injected ones, which fail before the settings are
  // even looked at.
  EXPECT_EQ(GetStats().streams_created, 0u);
}

TEST_F(VdoStreamTest, DeliversEachAccessUnitOfTheFileInALoop) {
  const Bytes file = FourPictures();
  TempFile clip(file);
  Use(UnpacedOn(clip.path()));
  GErrorOwner e;
  VdoStream* s = NewStream(&e.error);
  ASSERT_NE(s, nullptr) << e.text();
  ASSERT_TRUE(vdo_stream_start(s, &e.error)) << e.text();

  uint64_t first_ts = 0;
  for (uint64_t n = 0; n < 10; ++n) {
    auto [bytes, ts] = TakeFrame(s);
    // Ten frames from a four-unit file wrap around: n = 4 gives unit 0 again and n = 9 gives unit
    // 1.
    const auto unit = static_cast<std::ptrdiff_t>(n % 4);
    EXPECT_EQ(bytes, Bytes(file.begin() + 13 * unit, file.begin() + 13 * (unit + 1))) << n;
    // 30 frames per second without drift: 0, 33333, 66666, 100000, ...
    if (n == 0) first_ts = ts;
    // Each expected offset is computed from the frame number, so rounding does not build up: n = 1
    // gives 33333, n = 3 gives 100000.
    EXPECT_EQ(ts - first_ts, n * 1'000'000 / 30) << n;
  }
  testing::internal::CaptureStderr();
  // Releasing the stream writes its dropped-frame report to stderr, captured here and expected to
  // report none.
  g_object_unref(s);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vdo-sim: 0 frames dropped\n");

  const Stats st = GetStats();
  EXPECT_EQ(st.streams_created, 1u);
  EXPECT_EQ(st.streams_started, 1u);
  EXPECT_EQ(st.streams_released, 1u);
  // Each TakeFrame gets, maps, unmaps and returns exactly one buffer, so all four counters equal
  // the ten frames taken.
  EXPECT_EQ(st.buffers_handed_out, 10u);
  EXPECT_EQ(st.buffers_returned, 10u);
  EXPECT_EQ(st.frames_mapped, 10u);
  EXPECT_EQ(st.frames_unmapped, 10u);
}

TEST_F(VdoStreamTest, AFailedReturnStillTakesTheBufferBack) {
  TempFile clip(FourPictures());
  Config c = UnpacedOn(clip.path());
  c.fail_buffer_unref = true;
  Use(c);
  GErrorOwner e;
  VdoStream* s = NewStream(&e.error);
  ASSERT_NE(s, nullptr) << e.text();
  ASSERT_TRUE(vdo_stream_start(s, &e.error));
  VdoBuffer* buffer = vdo_stream_get_buffer(s, &e.error);
  ASSERT_NE(buffer, nullptr);
  // With fail_buffer_unref set, the return reports the injected failure, yet the handle is cleared
  // and the buffer counted as returned.
  EXPECT_FALSE(vdo_stream_buffer_unref(s, &buffer, &e.error));
  EXPECT_EQ(e.text(), "injected buffer return failure");
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(GetStats().buffers_returned, 1u);
  g_object_unref(s);
}

TEST_F(VdoStreamTest, TwoStreamsAtOnceAreIndependent) {
  const Bytes file = FourPictures();
  TempFile clip(file);
  Use(UnpacedOn(clip.path()));
  // Each thread creates, reads and releases its own stream; an ASSERT inside the lambda ends only
  // that thread's run.
  auto run = [](std::vector<Bytes>* frames) {
    GErrorOwner e;
    VdoStream* s = NewStream(&e.error);
    ASSERT_NE(s, nullptr) << e.text();
    ASSERT_TRUE(vdo_stream_start(s, &e.error));
    for (int n = 0; n < 200; ++n) frames->push_back(TakeFrame(s).first);
    g_object_unref(s);
  };
  std::vector<Bytes> a, b;
  std::thread ta(run, &a), tb(run, &b);
  ta.join();
  tb.join();
  ASSERT_EQ(a.size(), 200u);
  // Both threads must see the same sequence from the same file, so neither stream moves the
  // other's position; a[5] is unit 1 because 5 % 4 = 1, bytes 13 to 26.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[5], Bytes(file.begin() + 13, file.begin() + 26));
  // The statistics are shared by all streams, so both releases show up in one count.
  EXPECT_EQ(GetStats().streams_released, 2u);
}

TEST_F(VdoStreamTest, ReadsItsSettingsFromTheEnvironment) {
  struct Var {
    const char* name;
    const char* value;
  };
  const Var vars[] = {
      {"VDO_SIM_H264", "/tmp/x.h264"},
      {"VDO_SIM_FPS", "25"},
      {"VDO_SIM_REALTIME", "0"},
      {"VDO_SIM_BUFFERS", "3"},
      {"VDO_SIM_FAIL_NEW", "noerror"},
      {"VDO_SIM_FAIL_START", "1"},
      {"VDO_SIM_FAIL_GET_BUFFER", "4"},
      {"VDO_SIM_EMPTY_EVERY", "5"},
      {"VDO_SIM_ZERO_SIZE_EVERY", "6"},
      {"VDO_SIM_UNMAPPABLE_EVERY", "7"},
      {"VDO_SIM_FAIL_BUFFER_UNREF", "1"},
      {"VDO_SIM_SPEED", "720"},
      {"VDO_SIM_FAIL_GET_BUFFER_MS", "4000-14000"},
      {"VDO_SIM_FRAMES", "18000"},
  };
  // The third argument 1 overwrites any value already in the environment.
  for (const Var& v : vars) setenv(v.name, v.value, 1);
  const Config c = ConfigFromEnvironment();
  EXPECT_EQ(c.h264_path, "/tmp/x.h264");
  EXPECT_EQ(c.fps, 25u);
  EXPECT_FALSE(c.realtime);
  EXPECT_EQ(c.speed, 720u);
  EXPECT_EQ(c.buffers, 3u);
  EXPECT_EQ(c.fail_new, FailNew::kWithoutError);
  EXPECT_TRUE(c.fail_start);
  EXPECT_EQ(c.fail_get_buffer, 4u);
  EXPECT_EQ(c.empty_every, 5u);
  EXPECT_EQ(c.zero_size_every, 6u);
  EXPECT_EQ(c.unmappable_every, 7u);
  EXPECT_TRUE(c.fail_buffer_unref);
  // "4000-14000" is split at the dash into the window's start and end.
  EXPECT_EQ(c.fail_get_buffer_from_ms, 4000u);
  EXPECT_EQ(c.fail_get_buffer_until_ms, 14000u);
  EXPECT_EQ(c.frames, 18000u);

  // Values that make no sense keep the defaults, with a warning each.
  const Var bad[] = {{"VDO_SIM_FPS", "0"},          {"VDO_SIM_REALTIME", "yes"},
                     {"VDO_SIM_BUFFERS", "-1"},     {"VDO_SIM_FAIL_NEW", "maybe"},
                     {"VDO_SIM_EMPTY_EVERY", "2x"}, {"VDO_SIM_FAIL_START", "2"}};
  // Each bad value is of a different kind: zero FPS outside 1..1000, a word where 0 or 1 is
  // wanted, a negative count, an unknown keyword, trailing characters, a flag of 2; every field
  // falls back to its default.
  for (const Var& v : bad) setenv(v.name, v.value, 1);
  testing::internal::CaptureStderr();
  const Config d = ConfigFromEnvironment();
  const std::string warnings = testing::internal::GetCapturedStderr();
  EXPECT_EQ(d.fps, 30u);
  EXPECT_TRUE(d.realtime);
  EXPECT_EQ(d.buffers, 8u);
  EXPECT_EQ(d.fail_new, FailNew::kNo);
  EXPECT_EQ(d.empty_every, 0u);
  EXPECT_FALSE(d.fail_start);
  EXPECT_NE(warnings.find("vdo-sim: ignoring VDO_SIM_FPS=0 (want 1..1000)\n"), std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("vdo-sim: ignoring VDO_SIM_FAIL_NEW=maybe"), std::string::npos);
  // The variables are removed so later ConfigFromEnvironment calls and later tests do not read
  // them.
  for (const Var& v : vars) unsetenv(v.name);

  // A window must be two bounds in order; anything else is no window.
  for (const char* window :
       {"14000-4000", "4000", "4000-", "-4000", "4000-x", "1-4294967296", "4000--14000", "a-b"}) {
    SCOPED_TRACE(window);
    setenv("VDO_SIM_FAIL_GET_BUFFER_MS", window, 1);
    testing::internal::CaptureStderr();
    const Config w = ConfigFromEnvironment();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ignoring VDO_SIM_FAIL_GET_BUFFER_MS"),
              std::string::npos);
    EXPECT_EQ(w.fail_get_buffer_from_ms, w.fail_get_buffer_until_ms);
  }
  unsetenv("VDO_SIM_FAIL_GET_BUFFER_MS");
}

// Frame count of an H.264 file as ffprobe decodes it; nullopt without ffprobe.
std::optional<size_t> FfprobeFrameCount(const std::string& path) {
  // The path is wrapped in single quotes for the shell and stderr is discarded; csv=p=0 makes
  // ffprobe print the count alone on its line.
  const std::string cmd =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      path + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  // A nonzero exit status, as when the shell cannot find ffprobe, or no output gives nullopt, and
  // the caller skips the cross-check.
  if (::pclose(p) != 0 || !got) return std::nullopt;
  // strtoul stops at the line feed that ends ffprobe's output.
  return static_cast<size_t>(std::strtoul(line, nullptr, 10));
}

TEST_F(VdoStreamTest, TheBuildsSampleClipHasOneUnitPerPicture) {
  std::string error;
  auto clip = LoadClip(DefaultClipPath(), &error);
  ASSERT_NE(clip, nullptr) << error;
  // Every unit must start with a four-byte start code followed by the delimiter byte used in
  // FourPictures.
  EXPECT_EQ(clip->units.size(), 300u);  // 10 s at 30 fps
  for (size_t i = 0; i < clip->units.size(); ++i) {
    const auto unit = clip->unit(i);
    ASSERT_GE(unit.size(), 5u);
    EXPECT_EQ(Bytes(unit.begin(), unit.begin() + 5), (Bytes{0, 0, 0, 1, 0x09})) << "unit " << i;
  }
  // The count is cross-checked against ffprobe only where ffprobe runs.
  if (auto frames = FfprobeFrameCount(DefaultClipPath())) {
    EXPECT_EQ(*frames, 300u);
  }
}

TEST_F(VdoStreamTest, SplitsAnFfmpegClipWithoutDelimitersAtItsPictures) {
  // Four slices per picture and no delimiters: only first_mb_in_slice tells
  // where a picture begins.
  const std::string path = ::testing::TempDir() + "vdo_sim_slices.h264";
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=320x180:rate=30 "
      "-t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -x264-params slices=4:bframes=0 "
      "-bsf:v h264_mp4toannexb -f h264 '" +
      path + "' 2>/dev/null";
  // Skipped rather than failed when ffmpeg or its libx264 encoder is missing.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ffmpeg with libx264 is not available";
  std::string error;
  auto clip = LoadClip(path, &error);
  // The file is removed before any ASSERT can end the test early and leave it behind.
  std::remove(path.c_str());
  ASSERT_NE(clip, nullptr) << error;
  // One second at 30 frames per second is 30 units, although each picture holds four slices.
  EXPECT_EQ(clip->units.size(), 30u);
  EXPECT_EQ(clip->units.front().offset, 0u);
  // Units are contiguous and the last ends at the file's end, so the split covers every byte with
  // no gap or overlap.
  for (size_t i = 1; i < clip->units.size(); ++i) {
    EXPECT_EQ(clip->units[i].offset, clip->units[i - 1].offset + clip->units[i - 1].size);
  }
  EXPECT_EQ(clip->units.back().offset + clip->units.back().size, clip->bytes.size());
}

}  // namespace
}  // namespace vdosim
