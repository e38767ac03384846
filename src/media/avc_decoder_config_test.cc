/*
 * Checks AvcDecoderConfigRecord against hand-written bytes. The header fields come from the first
 * SPS, and each set is written after a two-byte length. A four-byte trailer is added only for
 * profile_idc 100, 110, 122 and 144, and the SPS count is capped at its five-bit field. The tests
 * also fix the error messages and kinds for a missing, wrong-type or truncated first SPS.
 */
#include <gtest/gtest.h>

#include "media/h264.h"
#include "media/h264_test_util.h"

namespace qb::media {
namespace {

using testing::Hex;
using testing::MakeSPS;
using testing::SpsFields;

TEST(AvcDecoderConfigRecord, BuildsTheRecordOfOneSpsAndOnePps) {
  const Bytes sps = testing::High1080SPS();  // 25 bytes
  const Bytes pps = testing::High1080PPS();  // 4 bytes
  Result<Bytes> record = AvcDecoderConfigRecord(std::vector<Bytes>{sps}, std::vector<Bytes>{pps});
  ASSERT_TRUE(record.ok());
  // clang-format off
  const Bytes expected = Hex(
      "01"        // configurationVersion
      "64 00 28"  // profile 100, compatibility 0, level 4.0: from the SPS
      "FF"        // lengthSizeMinusOne 3
      "E1"        // one SPS
      "00 19 67 64 00 28 ac b4 03 c0 11 3f 2e 02 20 00 00 03 00 20 00 00 07 81 e3 06 54"
      "01"        // one PPS
      "00 04 68 ef 3c b0"
      "FD F8 F8 00");  // High profile: 4:2:0, 8 bits, no SPS extensions
  // clang-format on
  EXPECT_EQ(*record, expected);
  // 6 header bytes + (2 + 25) for the SPS + 1 count byte + (2 + 4) for the PPS + 4 trailer bytes =
  // 44.
  EXPECT_EQ(record->size(), 44u);
}

TEST(AvcDecoderConfigRecord, WritesTheTrailingBytesOnlyForTheHighProfiles) {
  const struct {
    uint8_t profile_idc;
    bool trailer;
  } cases[] = {{66, false}, {77, false}, {88, false}, {100, true},
               {110, true}, {122, true}, {144, true}, {244, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.profile_idc));
    SpsFields f;
    f.profile_idc = c.profile_idc;
    // The trailer claims 4:2:0 8-bit whatever the SPS declares.
    f.chroma_format_idc = 2;
    f.bit_depth_luma_minus8 = 2;
    f.bit_depth_chroma_minus8 = 2;
    const Bytes sps = MakeSPS(f);
    const Bytes pps = Hex("68 CE 38 80");
    Result<Bytes> record = AvcDecoderConfigRecord(std::vector<Bytes>{sps}, std::vector<Bytes>{pps});
    ASSERT_TRUE(record.ok()) << record.error().message();
    // Each set gets a two-byte length, with one PPS count byte between them; profile 244 is
    // outside the trailer set, so it gets no trailer despite its high number.
    const size_t body = 6 + 2 + sps.size() + 1 + 2 + pps.size();
    ASSERT_EQ(record->size(), body + (c.trailer ? 4 : 0));
    EXPECT_EQ((*record)[1], c.profile_idc);
    if (c.trailer) {
      EXPECT_EQ(Bytes(record->end() - 4, record->end()), Hex("FD F8 F8 00"));
    }
  }
}

TEST(AvcDecoderConfigRecord, WritesEverySetInOrderWithHeaderFieldsFromTheFirst) {
  const Bytes first = testing::Main360SPS();
  const Bytes second = testing::High1080SPS();
  const std::vector<Bytes> sps = {first, second};
  const std::vector<Bytes> pps = {Hex("68 AA"), Hex("68 BB CC")};
  Result<Bytes> record = AvcDecoderConfigRecord(sps, pps);
  ASSERT_TRUE(record.ok());
  // E2 is 0xE0 | 2 SPS; 4D 40 1E are the profile, compatibility byte and level of the first SPS,
  // Main360, even though the second is High profile.
  const Bytes expected = testing::Cat({Hex("01 4D 40 1E FF E2 00 19"), first, Hex("00 19"), second,
                                       Hex("02 00 02 68 AA 00 03 68 BB CC")});
  EXPECT_EQ(*record, expected);  // Main profile: no trailing bytes
}

TEST(AvcDecoderConfigRecord, AcceptsAnEmptyPpsList) {
  Result<Bytes> record = AvcDecoderConfigRecord(std::vector<Bytes>{testing::Main360SPS()}, {});
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->back(), 0x00);  // PPS count, nothing after it
  // 6 header bytes + 2 + 25 for the SPS + the zero PPS count; Main profile, so no trailer.
  EXPECT_EQ(record->size(), 6 + 2 + 25 + 1u);
}

TEST(AvcDecoderConfigRecord, FailsWithoutAParsableFirstSps) {
  Result<Bytes> none = AvcDecoderConfigRecord({}, std::vector<Bytes>{Hex("68 AA")});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "no SPS NALU supported. Needed to extract fundamental information");

  // The first entry starts with the PPS type byte 0x68; only the first SPS is parsed, so a valid
  // second one does not help.
  const std::vector<Bytes> sps = {Hex("68 AA"), testing::Main360SPS()};
  Result<Bytes> bad = AvcDecoderConfigRecord(sps, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "parse SPS nalu: not an SPS NAL unit");

  // A type byte and two more bytes: parsing runs out of data, and the error keeps the end-of-data
  // kind.
  Result<Bytes> truncated = AvcDecoderConfigRecord(std::vector<Bytes>{Hex("67 64 00")}, {});
  ASSERT_FALSE(truncated.ok());
  EXPECT_TRUE(truncated.error().Is(ErrorKind::kEndOfData));
}

TEST(AvcDecoderConfigRecord, KeepsItsCountFieldsTruthfulWhenSetsDoNotFit) {
  // Five bits count the SPS: only the first 31 are written.
  const std::vector<Bytes> sps(32, testing::Main360SPS());
  Result<Bytes> record = AvcDecoderConfigRecord(sps, {});
  ASSERT_TRUE(record.ok());
  // 0xE0 | 31 = 0xFF, the largest count the field holds; 6 + 31 × 27 + 1 = 844.
  EXPECT_EQ((*record)[5], 0xFF);
  EXPECT_EQ(record->size(), 6 + 31 * (2 + 25) + 1u);
}

}  // namespace
}  // namespace qb::media
