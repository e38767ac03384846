#include "live/pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "live/silent_audio.h"
#include "live/testing/fake_publish_stream.h"
#include "live/testing/h264_fixture.h"

namespace qb {
namespace {

using testing::Bytes;
using testing::Cat;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakePublishStream;
using ::testing::HasSubstr;
using testing::IdrOnly;
using testing::InterFrame;
using testing::KeyFrame;
using testing::PublishLog;
using testing::SentMessage;
using Kind = SentMessage::Kind;

struct Harness {
  std::shared_ptr<PublishLog> log = std::make_shared<PublishLog>();
  std::vector<std::string> notes;
  Pusher pusher{std::make_unique<FakePublishStream>(log),
                [this](std::string_view text) { notes.emplace_back(text); }};

  // "V12", "A23", "M0": kind and timestamp of every message sent so far.
  std::vector<std::string> Trace() const {
    std::vector<std::string> out;
    for (const SentMessage& m : log->sent) {
      const char k = m.kind == Kind::kVideo ? 'V' : m.kind == Kind::kAudio ? 'A' : 'M';
      out.push_back(k + std::to_string(m.ts));
    }
    return out;
  }
};

double Number(const StreamMetadata& md, std::string_view key) {
  for (const MetadataEntry& e : md) {
    if (e.key == key) return std::get<double>(e.value);
  }
  ADD_FAILURE() << "no " << key;
  return -1;
}

TEST(Pusher, HeadersGoOutOnceAtTimestampZeroInFrontOfTheFirstPicture) {
  Harness h;
  ASSERT_TRUE(h.pusher.WriteFrame(KeyFrame(), 5'000'000, true));
  ASSERT_TRUE(h.pusher.WriteFrame(InterFrame(), 5'033'366, false));
  ASSERT_TRUE(h.pusher.WriteFrame(KeyFrame(), 5'066'733, true));
  EXPECT_THAT(h.Trace(), ElementsAre("M0", "V0", "A0",  // metadata, AVC and AAC headers
                                     "V0", "A0",        // first picture, audio up to it
                                     "V33", "A23",      //
                                     "V66", "A46"));
  const auto& sent = h.log->sent;
  EXPECT_THAT(std::vector<uint8_t>(sent[1].payload.begin(), sent[1].payload.begin() + 6),
              ElementsAre(0x17, 0x00, 0x00, 0x00, 0x00, 0x01));  // record version 1
  EXPECT_THAT(sent[2].payload, ElementsAreArray(AudioSeqHeader()));
  EXPECT_EQ(sent[3].payload[0], 0x17);
  EXPECT_EQ(sent[5].payload[0], 0x27);
  EXPECT_EQ(sent[7].payload[0], 0x17);
  EXPECT_THAT(sent[4].payload, ElementsAreArray(AudioFrame()));

  const StreamMetadata& md = sent[0].metadata;
  EXPECT_EQ(md.size(), 13u);
  EXPECT_EQ(Number(md, "width"), 64);
  EXPECT_EQ(Number(md, "height"), 48);
}

TEST(Pusher, InterFramesBeforeTheParameterSetsAreDroppedButFixTheStartTime) {
  Harness h;
  ASSERT_TRUE(h.pusher.WriteFrame(InterFrame(), 1'000'000, false));
  ASSERT_TRUE(h.pusher.WriteFrame(InterFrame(), 1'033'000, false));
  EXPECT_TRUE(h.log->sent.empty());
  ASSERT_TRUE(h.pusher.WriteFrame(KeyFrame(), 1'100'000, true));
  EXPECT_THAT(h.Trace(), ElementsAre("M0", "V0", "A0", "V100", "A0", "A23", "A46", "A69", "A92"));
}

TEST(Pusher, ParameterSetsFromFramesWithoutPictureAreKeptIndependently) {
  using testing::kPps64x48;
  using testing::kSps64x48;
  using testing::kStartCode;
  Harness h;
  // A PPS counts only when a later start code ends it; the AUD does that here.
  ASSERT_TRUE(
      h.pusher.WriteFrame(Cat({kStartCode, kSps64x48, kStartCode, testing::kAud}), 7, false));
  ASSERT_TRUE(
      h.pusher.WriteFrame(Cat({kStartCode, kPps64x48, kStartCode, testing::kAud}), 9, false));
  EXPECT_TRUE(h.log->sent.empty());
  // The start time comes from the first picture, not from those frames.
  ASSERT_TRUE(h.pusher.WriteFrame(IdrOnly(), 2'000, true));
  ASSERT_TRUE(h.pusher.WriteFrame(IdrOnly(), 52'000, true));
  EXPECT_THAT(h.Trace(), ElementsAre("M0", "V0", "A0", "V0", "A0", "V50", "A23", "A46"));
}

TEST(Pusher, PicturesThatCannotBeDescribedAreDropped) {
  using testing::kStartCode;
  struct Case {
    const char* name;
    Bytes sps;
    const char* note;  // expected text through the log sink, or nullptr
  };
  const Case cases[] = {
      {"SPS shorter than 4 bytes", {0x67, 0x42, 0xC0}, nullptr},
      {"SPS that does not parse", {0x67, 0x64, 0x00, 0x28, 0xAC}, "avcC build failed: "},
  };
  for (const Case& c : cases) {
    Harness h;
    const Bytes frame =
        Cat({kStartCode, c.sps, kStartCode, testing::kPps64x48, kStartCode, testing::kIdrSlice});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.pusher.WriteFrame(frame, i * 33'000, true));
    EXPECT_TRUE(h.log->sent.empty()) << c.name;
    if (c.note) {
      ASSERT_EQ(h.notes.size(), 3u) << c.name;  // every picture tries again
      EXPECT_THAT(h.notes[0], HasSubstr(c.note));
    } else {
      EXPECT_TRUE(h.notes.empty()) << c.name;
    }
  }
}

TEST(Pusher, PictureOlderThanTheStartGoesOutAtZero) {
  Harness h;
  ASSERT_TRUE(h.pusher.WriteFrame(KeyFrame(), 10'000'000, true));
  ASSERT_TRUE(h.pusher.WriteFrame(InterFrame(), 9'000'000, false));
  EXPECT_THAT(h.Trace(), ElementsAre("M0", "V0", "A0", "V0", "A0", "V0"));
}

TEST(Pusher, FirstWriteErrorIsReturnedAndNothingMoreOfThatFrameIsSent) {
  // The first picture makes five writes: metadata, AVC header, AAC header,
  // the picture, and the one silent frame at 0 ms.
  for (int fail_at = 0; fail_at < 5; ++fail_at) {
    Harness h;
    h.log->fail_at = fail_at;
    Status st = h.pusher.WriteFrame(KeyFrame(), 0, true);
    ASSERT_FALSE(st) << fail_at;
    EXPECT_EQ(st.error().message(), "write: broken pipe");
    EXPECT_EQ(h.log->sent.size(), static_cast<size_t>(fail_at));
  }
}

TEST(Pusher, CloseClosesTheConnectionOnce) {
  auto log = std::make_shared<PublishLog>();
  {
    Pusher pusher(std::make_unique<FakePublishStream>(log), nullptr);
    pusher.Close();
  }
  EXPECT_GE(log->closes, 1);  // the stream's own Close is idempotent
}

TEST(Pusher, BehindTheBoundItSkipsToAKeyFrameAndTheAudioGoesOn) {
  Harness h;
  auto frame = [&](int64_t ms, bool key, int64_t behind_ms) {
    h.log->backlog = behind_ms > 0
                         ? SendBacklog{static_cast<uint32_t>(ms - behind_ms), 1000, behind_ms}
                         : SendBacklog{};
    EXPECT_TRUE(h.pusher.WriteFrame(key ? KeyFrame() : InterFrame(), ms * 1000, key)) << ms;
  };
  frame(0, true, 0);
  frame(100, false, 0);
  h.log->withdrawable = 3;  // pictures still waiting when the skip begins
  frame(200, false, 2100);  // skipped: sending is 2.1 s behind
  EXPECT_EQ(h.pusher.LastSkipped(), 4);
  EXPECT_EQ(h.pusher.LastWithdrawn(), 3);
  EXPECT_TRUE(h.pusher.Congested());
  EXPECT_EQ(h.pusher.BehindMs(), 2100);
  frame(300, false, 0);  // caught up, but not a key frame
  EXPECT_EQ(h.pusher.LastSkipped(), 1);
  EXPECT_EQ(h.pusher.LastWithdrawn(), 0);
  frame(400, true, 0);  // resumes here
  EXPECT_EQ(h.pusher.LastSkipped(), 0);
  EXPECT_FALSE(h.pusher.Congested());
  EXPECT_EQ(h.pusher.Skipped(), 5);
  EXPECT_EQ(h.log->withdrawals, 1);
  EXPECT_THAT(h.Trace(),
              ElementsAre("M0", "V0", "A0", "V0", "A0", "V100", "A23", "A46", "A69", "A92",
                          // 200 and 300 skipped; their audio goes out all the same
                          "A116", "A139", "A162", "A185", "A208", "A232", "A255", "A278", "V400",
                          "A301", "A325", "A348", "A371", "A394"));
}

TEST(Pusher, AConnectionsPicturesStartAtAKeyFrame) {
  Harness h;
  ASSERT_TRUE(h.pusher.WriteFrame(KeyFrame(), 0, false));  // not flagged as a key frame
  ASSERT_TRUE(h.pusher.WriteFrame(InterFrame(), 33'000, false));
  ASSERT_TRUE(h.pusher.WriteFrame(KeyFrame(), 66'000, true));
  EXPECT_THAT(h.Trace(), ElementsAre("M0", "V0", "A0", "A0", "A23", "V66", "A46"));
  EXPECT_EQ(h.pusher.Skipped(), 0);  // not sending before the first key frame is no skip
}

}  // namespace
}  // namespace qb
