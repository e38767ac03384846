/*
 * Checks the ingest rules against tables of cases: how an ingest URL's host picks a destination,
 * which warning texts a stream shape draws for each destination, and how the first group of
 * pictures is measured. Each row goes through the function under test, and a failure prints the
 * row, so a changed rule shows which input broke it. The meter test takes one meter through a
 * whole measurement and a second one into the 30 s limit.
 */
#include "live/ingest_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

using ::testing::ElementsAreArray;

TEST(IngestRules, DestinationByTheIngestHost) {
  // The host decides the destination. A name that only ends in the service's domain without a dot
  // boundary is kOther, and so is one that holds it as a leading label. A non-RTMP scheme is
  // kOther even when the host matches.
  const std::pair<const char*, Destination> cases[] = {
      {"", Destination::kYouTube},  // the default ingest
      {"rtmp://a.rtmp.youtube.com/live2", Destination::kYouTube},
      {"rtmps://b.rtmps.YouTube.com:443/live2", Destination::kYouTube},
      {"rtmp://live.twitch.tv/app", Destination::kTwitch},
      {"rtmps://ingest.global-contribute.live-video.net/app", Destination::kTwitch},
      {"rtmps://live-api-s.facebook.com:443/rtmp/", Destination::kFacebook},
      {"rtmp://notyoutube.com/live2", Destination::kOther},
      {"rtmp://youtube.com.example.net/live2", Destination::kOther},
      {"rtmp://127.0.0.1:1935/live2", Destination::kOther},
      {"http://a.rtmp.youtube.com/live2", Destination::kOther},  // not an ingest URL at all
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(DestinationOf(url), want) << url;
}

TEST(IngestRules, WarningsByDestinationKeyFrameIntervalAndBitrate) {
  // Width, height, fps and second_key_seen default to 1080p at 30 fps with a second key frame
  // seen. Short rows therefore set only the destination, the interval, the bit rate and the
  // expected texts.
  struct Case {
    Destination destination;
    int64_t key_ms;
    int64_t kbps;
    std::vector<std::string> want;
    uint32_t width = 1920;
    uint32_t height = 1080;
    int fps = 30;
    bool second_key_seen = true;
  };
  const std::string yt = "YouTube Live";
  // The grace at work: 4100 ms passes the 4 s limit because it is within 100 ms. 2800 kbit/s
  // passes the 3 Mbit/s floor because 10 % of 3000 is 300, which lowers the floor to 2700. Where
  // several rules break, the texts come key frame first, then bit rate, then picture size.
  const Case cases[] = {
      {Destination::kYouTube, 1000, 4200, {}},
      {Destination::kYouTube, 4000, 4200, {}},
      {Destination::kYouTube, 4100, 4200, {}},  // within the grace of 100 ms
      {Destination::kYouTube, 8000, 4200, {"key frame every 8 s; YouTube Live needs 4 s or less"}},
      {Destination::kYouTube,
       8000,
       8200,
       {"key frame every 8 s; YouTube Live needs 4 s or less",
        "video at 8.2 Mbit/s; YouTube Live wants 3–6 Mbit/s for 1080p30"}},
      {Destination::kYouTube,
       2000,
       2000,
       {"video at 2 Mbit/s; YouTube Live wants 3–6 Mbit/s for 1080p30"}},
      {Destination::kYouTube, 2000, 2800, {}},                  // within 10 % of 3 Mbit/s
      {Destination::kYouTube, 2000, 8200, {}, 1920, 1080, 60},  // the 60 fps row: 4.5–9
      {Destination::kYouTube,
       2000,
       900,
       {"video at 0.9 Mbit/s; YouTube Live wants 1.5–4 Mbit/s for 720p30"},
       1280,
       720},
      {Destination::kYouTube,
       2000,
       2500,
       {"video at 2.5 Mbit/s; YouTube Live wants 0.5–2 Mbit/s for 480p"},
       854,
       480},
      {Destination::kYouTube, 2000, 20000, {}, 3840, 2160},
      {Destination::kYouTube, 2000, 4200, {}, 1080, 1920},  // upright: by the shorter side
      {Destination::kYouTube, 2000, 4200, {}, 0, 0},        // size unknown: no bitrate rule
      {Destination::kYouTube,
       30000,
       4200,
       {"no key frame for 30 s; YouTube Live needs one every 4 s or less"},
       1920,
       1080,
       30,
       false},
      {Destination::kTwitch, 2000, 6000, {}},
      {Destination::kTwitch, 3000, 4200, {"key frame every 3 s; Twitch needs 2 s or less"}},
      {Destination::kTwitch, 2000, 7500, {"video at 7.5 Mbit/s; Twitch takes 6 Mbit/s or less"}},
      {Destination::kFacebook, 2000, 4000, {}},
      {Destination::kFacebook,
       4000,
       6000,
       {"key frame every 4 s; Facebook Live needs 2 s or less",
        "video at 6 Mbit/s; Facebook Live takes 4 Mbit/s or less",
        "picture 2560×1440; Facebook Live takes 1920×1080 or less"},
       2560,
       1440},
      {Destination::kOther, 4000, 50000, {}},
      {Destination::kOther,
       10000,
       4200,
       {"key frame every 10 s; a generic ingest needs 4 s or less"}},
  };
  for (const Case& c : cases) {
    StreamShape shape;
    shape.key_interval_ms = c.key_ms;
    shape.second_key_seen = c.second_key_seen;
    shape.video_kbps = c.kbps;
    shape.fps = c.fps;
    shape.width = c.width;
    shape.height = c.height;
    // ElementsAreArray demands the same texts in the same order, so the order in which
    // IngestWarnings applies its rules is part of what is tested.
    EXPECT_THAT(IngestWarnings(c.destination, shape), ElementsAreArray(c.want))
        << static_cast<int>(c.destination) << " " << c.key_ms << " ms " << c.kbps << " kbit/s "
        << c.width << "x" << c.height << "@" << c.fps;
  }
}

TEST(IngestRules, TheFirstGroupOfPicturesIsMeasuredOnce) {
  FirstGopMeter meter;
  // Pictures before the first key frame do not count.
  EXPECT_FALSE(meter.Picture(0, false, 1'000'000));
  std::optional<StreamShape> shape;
  // 2 s at 30 fps: a key frame of 100,000 bytes, then 59 pictures of 15,000.
  for (int i = 0; i < 60 && !shape; ++i) {
    // Timestamps step 33,333 µs from 1 s, so the 60th picture lands at 2,966,647 µs. The loop
    // would stop early if a shape appeared, which the check below rules out.
    shape = meter.Picture(1'000'000 + i * 33'333, i == 0, i == 0 ? 100'000 : 15'000);
  }
  EXPECT_FALSE(shape);
  // The second key frame at 3 s closes the group: 3,000,000 − 1,000,000 µs gives the expected 2000
  // ms, and 60 pictures over 2 s match the expected 30 fps.
  shape = meter.Picture(3'000'000, true, 100'000);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->key_interval_ms, 2000);
  EXPECT_TRUE(shape->second_key_seen);
  // The closing key frame's bytes are not in the expected value: (100,000 + 885,000) × 8 / 2000 ms
  // = 3940 kbit/s.
  EXPECT_EQ(shape->video_kbps, (100'000 + 59 * 15'000) * 8 / 2000);
  EXPECT_EQ(shape->fps, 30);
  EXPECT_FALSE(meter.Picture(4'000'000, true, 100'000));  // once

  // No second key frame: the measurement ends after 30 s.
  FirstGopMeter long_gop;
  EXPECT_FALSE(long_gop.Picture(0, true, 1000));
  // At 29.999 s after the first key frame the limit is not reached yet. The picture at exactly 30
  // s completes the measurement, with the limit as its interval and no second key frame.
  EXPECT_FALSE(long_gop.Picture(29'999'000, false, 1000));
  shape = long_gop.Picture(30'000'000, false, 1000);
  ASSERT_TRUE(shape);
  EXPECT_FALSE(shape->second_key_seen);
  EXPECT_EQ(shape->key_interval_ms, 30'000);
}

}  // namespace
}  // namespace qb
