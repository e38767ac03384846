// The published ingest rules of the usual live destinations, and a check of
// the camera's stream against them: the key frame interval and the video
// bit rate, measured over a connection's first group of pictures. A stream
// outside the rules is still pushed; the warnings say what the destination
// asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

enum class Destination { kYouTube, kTwitch, kFacebook, kOther };

// By the ingest URL's host: *.youtube.com (and the blank URL, which means
// YouTube's ingest), *.twitch.tv and *.live-video.net, *.facebook.com; any
// other host, or a URL that does not parse, is kOther.
Destination DestinationOf(std::string_view ingest_url);

// What the first group of pictures of a connection showed.
struct StreamShape {
  int64_t key_interval_ms = 0;  // between the first two key frames (or the time without a second)
  bool second_key_seen = true;  // false: no second key frame came within the measuring limit
  int64_t video_kbps = 0;       // picture bytes over that interval
  int fps = 0;
  uint32_t width = 0;  // 0 when unknown
  uint32_t height = 0;
};

// One text per rule the stream breaks, e.g. "key frame every 8 s; YouTube
// Live needs 4 s or less"; none when it keeps them. Key frame intervals get
// 100 ms and bit rates 10 % of grace: one group of pictures is a short sample.
std::vector<std::string> IngestWarnings(Destination destination, const StreamShape& shape);

// Measures a connection's first group of pictures: from its first key frame
// to the next one, or for at most kMaxMs when none comes.
class FirstGopMeter {
 public:
  static constexpr int64_t kMaxMs = 30'000;

  // Each picture the push takes from the camera, in order. Returns the
  // shape once, with the picture that completes the measurement (picture
  // size still 0 x 0: the caller knows it).
  std::optional<StreamShape> Picture(int64_t ts_us, bool key, int64_t bytes);

 private:
  bool started_ = false;
  bool done_ = false;
  int64_t first_key_us_ = 0;
  int64_t bytes_ = 0;
  int pictures_ = 0;
};

}  // namespace qb
