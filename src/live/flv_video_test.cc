#include "live/flv_video.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace qb {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kSC4 = {0, 0, 0, 1};
const Bytes kSC3 = {0, 0, 1};
const Bytes kSps = {0x67, 0x42, 0x00, 0x1E};
const Bytes kPps = {0x68, 0xCE};
const Bytes kAud = {0x09, 0xF0};
const Bytes kSei = {0x06, 0x05, 0x01};
const Bytes kIdr = {0x65, 0x88, 0x84};
const Bytes kSlice = {0x41, 0x9A};

TEST(FlvVideo, SequenceHeaderWrapsTheRecord) {
  // clang-format off
  EXPECT_THAT(VideoSeqHeader(Bytes{0x01, 0x64, 0x00, 0x28}), ElementsAre(
      0x17,              // key frame, AVC
      0x00,              // sequence header
      0x00, 0x00, 0x00,  // composition time
      0x01, 0x64, 0x00, 0x28));
  // clang-format on
}

Bytes VideoNalu(const Bytes& annexb, bool key) {
  Bytes out = {0xEE};  // leftovers of an earlier frame must go
  const bool sent = qb::VideoNalu(annexb, media::NalIndex(annexb), key, out);
  EXPECT_EQ(sent, !out.empty());
  return out;
}

TEST(FlvVideo, PictureCarriesLengthPrefixedUnitsWithoutParameterSetsOrDelimiters) {
  const Bytes key_frame = Cat({kSC4, kAud, kSC4, kSps, kSC4, kPps, kSC3, kSei, kSC4, kIdr});
  // clang-format off
  EXPECT_THAT(VideoNalu(key_frame, true), ElementsAre(
      0x17, 0x01, 0x00, 0x00, 0x00,        // key frame, NAL units, cts 0
      0x00, 0x00, 0x00, 0x03, 0x06, 0x05, 0x01,  // SEI
      0x00, 0x00, 0x00, 0x03, 0x65, 0x88, 0x84));  // IDR slice
  EXPECT_THAT(VideoNalu(Cat({kSC4, kSlice}), false), ElementsAre(
      0x27, 0x01, 0x00, 0x00, 0x00,        // inter frame
      0x00, 0x00, 0x00, 0x02, 0x41, 0x9A));
  // clang-format on
  EXPECT_TRUE(VideoNalu(Cat({kSC4, kSps, kSC4, kPps, kSC4, kAud}), true).empty());
  EXPECT_TRUE(VideoNalu(kIdr, true).empty());  // no start code, no units
}

}  // namespace
}  // namespace qb
