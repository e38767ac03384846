/*
 * Checks the H.264 Annex B helpers against fixed byte strings and random buffers. The helpers
 * covered split a buffer into NAL units, find the SPS and PPS ahead of the first slice, tell
 * keyframes and pictures, and build length-prefixed AVCC samples, either directly or through
 * NalUnitReader and a reusable NalIndex. Table cases run in a loop under SCOPED_TRACE, so a
 * failure names its case. The random test checks each result against ReferenceSplit's byte-by-byte
 * rules and an AVCC sample built by hand.
 */
#include "media/h264.h"

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media/h264_test_util.h"

namespace qb::media {
namespace {

using ::testing::ElementsAreArray;
using testing::Hex;
using ::testing::IsEmpty;

// In input, '|' only groups bytes for reading, since Hex skips it. units lists the expected units
// in order, and "" stands for an empty unit.
struct SplitCase {
  const char* name;
  const char* input;
  std::vector<const char*> units;
};

// Hex("") yields an empty Bytes, which is how a case writes an expected empty unit.
std::vector<Bytes> HexList(const std::vector<const char*>& texts) {
  std::vector<Bytes> out;
  for (const char* t : texts) out.push_back(Hex(t));
  return out;
}

TEST(SplitNALUnits, FollowsTheStartCodeAndTrimmingRules) {
  // The scan only looks for a start code while three bytes remain after its first byte. In "65 88
  // 00 00 01" the code sits at index 2, and 2 + 3 < 5 fails, so no unit opens.
  const SplitCase cases[] = {
      {"four-byte start codes leave no zero in any unit",
       "00 00 00 01 67 AA | 00 00 00 01 68 BB | 00 00 00 01 65 CC",
       {"67 AA", "68 BB", "65 CC"}},
      {"three-byte start codes", "00 00 01 09 F0 | 00 00 01 41 9A", {"09 F0", "41 9A"}},
      {"bytes ahead of the first start code are ignored", "12 34 00 00 00 01 65 88", {"65 88"}},
      {"no start code gives nothing", "65 88 84 00 21", {}},
      {"shorter than four bytes gives nothing", "00 00 01", {}},
      {"a start code needs one byte after it", "00 00 01 65", {"65"}},
      {"a start code in the last three bytes is not one", "65 88 00 00 01", {}},
      {"start codes back to back give an empty unit", "00 00 01 00 00 01 65", {"", "65"}},
      {"earlier units lose trailing zeros, the last keeps them",
       "00 00 01 67 AA 00 00 | 00 00 01 68 BB 00 00",
       {"67 AA", "68 BB 00 00"}},
      {"trimming never takes a unit's first byte", "00 00 01 00 | 00 00 00 01 65", {"00", "65"}},
      {"emulation-prevention bytes stay in place",
       "00 00 01 65 00 00 03 01 00 00 01 41",
       {"65 00 00 03 01", "41"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // ElementsAreArray also checks the count and order of units, so an extra empty unit or a
    // swapped pair fails.
    EXPECT_THAT(SplitNalUnits(Hex(c.input)), ElementsAreArray(HexList(c.units)));
  }
}

TEST(SplitNALUnits, ReturnsCopiesThatOutliveTheInput) {
  std::vector<Bytes> units;
  {
    // The buffer is overwritten with 0xEE and then destroyed before the check. Matching "65 88"
    // afterwards shows the units are owned bytes, not views into the buffer.
    Bytes buffer = Hex("00 00 01 65 88");
    units = SplitNalUnits(buffer);
    buffer.assign(buffer.size(), 0xEE);
  }
  EXPECT_THAT(units, ElementsAreArray(HexList({"65 88"})));
}

struct ScanCase {
  const char* name;
  const char* input;
  std::vector<const char*> sps;
  std::vector<const char*> pps;
};

// The expected behaviour matches ReferenceSplit with reserved = 4 and stop_at_slice = true. A unit
// is only recorded once a later start code closes it. The scan returns at the first unit whose low
// five bits are below 6, which includes empty units of type 0.
TEST(FindParameterSets, FindsOnlySetsEndedAheadOfTheFirstSlice) {
  const ScanCase cases[] = {
      {"SPS, PPS and an IDR slice",
       "00 00 00 01 67 AA BB | 00 00 00 01 68 CC | 00 00 00 01 65 88 84",
       {"67 AA BB"},
       {"68 CC"}},
      {"a PPS that ends the buffer is not found",
       "00 00 00 01 67 AA BB | 00 00 00 01 68 CC DD EE",
       {"67 AA BB"},
       {}},
      {"sets after the first slice are not found",
       "00 00 01 41 9A 00 00 01 67 AA 00 00 01 68 CC 00 00 01 41 9B",
       {},
       {}},
      {"the scan stops at types 0 to 5: a data partition",
       "00 00 01 67 AA 00 00 01 42 00 00 01 68 CC 00 00 01 65 88",
       {"67 AA"},
       {}},
      {"delimiter and SEI are passed over and lists keep their order",
       "00 00 01 09 F0 00 00 01 06 05 01 00 00 01 67 A1 00 00 01 67 A2 00 00 01 68 C1 00 00 01 "
       "68 C2 00 00 01 65 88",
       {"67 A1", "67 A2"},
       {"68 C1", "68 C2"}},
      {"back-to-back start codes open a unit of type 0 and stop the scan",
       "00 00 01 67 AA 00 00 01 00 00 01 68 CC 00 00 01 65 88",
       {"67 AA"},
       {}},
      // The start code ending the PPS lies at n - 5 and n - 4: splitting still
      // sees the second; the scan, which needs two bytes behind it, does not.
      {"a start code needs two bytes after it",
       "00 00 01 67 AA 00 00 01 68 CC 00 00 01 65 88",
       {"67 AA"},
       {"68 CC"}},
      {"a start code needs two bytes after it, one short",
       "00 00 01 67 AA 00 00 01 68 CC 00 00 01 65",
       {"67 AA"},
       {}},
      {"trailing zeros of a set are trimmed",
       "00 00 01 67 AA 00 00 00 00 01 68 CC 00 00 00 01 65 88",
       {"67 AA"},
       {"68 CC"}},
      {"nothing found without a start code", "67 AA BB 68 CC 65 88", {}, {}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParameterSets sets = FindParameterSets(Hex(c.input));
    EXPECT_THAT(sets.sps, ElementsAreArray(HexList(c.sps)));
    EXPECT_THAT(sets.pps, ElementsAreArray(HexList(c.pps)));
  }
}

// avcc is the expected sample: each kept unit behind a four-byte big-endian length. Empty units
// and units of type 7, 8 and 9 are left out.
struct UnitTestCase {
  const char* name;
  const char* input;
  bool keyframe;
  bool has_vcl;
  const char* avcc;
};

// Types are read from the low five bits of a unit's first byte. keyframe means a type 5 unit is
// present, and has_vcl means a type 1 or 5 unit is present; E5 & 0x1F is 5, so it counts as IDR.
TEST(AccessUnitTests, TellKeyFramesPicturesAndTheSampleForm) {
  const UnitTestCase cases[] = {
      {"parameter sets and an IDR slice",
       "00 00 00 01 67 AA | 00 00 00 01 68 BB | 00 00 00 01 65 88 84", true, true,
       "00 00 00 03 65 88 84"},
      {"delimiter and SEI ahead of a non-IDR slice",
       "00 00 00 01 09 F0 | 00 00 01 06 05 | 00 00 01 41 9A", false, true,
       "00 00 00 02 06 05 | 00 00 00 02 41 9A"},
      {"data partitions are no picture but are kept",
       "00 00 01 42 11 00 00 01 43 22 00 00 01 44 33", false, false,
       "00 00 00 02 42 11 00 00 00 02 43 22 00 00 00 02 44 33"},
      {"end of sequence is kept", "00 00 01 65 88 00 00 01 0A", true, true,
       "00 00 00 02 65 88 00 00 00 01 0A"},
      {"only parameter sets and a delimiter", "00 00 01 09 F0 00 00 01 67 AA 00 00 01 68 BB", false,
       false, ""},
      {"empty units count for nothing", "00 00 01 00 00 01 00 00 01 41 9A", false, true,
       "00 00 00 02 41 9A"},
      {"a forbidden-bit header still types by its low bits", "00 00 01 E5 01", true, true,
       "00 00 00 02 E5 01"},
      {"no start code", "65 88 84 21", false, false, ""},
      {"empty buffer", "", false, false, ""},
  };
  for (const UnitTestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = Hex(c.input);
    EXPECT_EQ(IsKeyframe(input), c.keyframe);
    EXPECT_EQ(HasVCL(input), c.has_vcl);
    EXPECT_EQ(AvccFromAnnexB(input), Hex(c.avcc));
    // The size function must predict the exact length of the sample, including the 4 bytes added
    // per unit.
    EXPECT_EQ(AvccSizeFromAnnexB(input), Hex(c.avcc).size());
  }
}

TEST(AppendAvccFromAnnexB, AppendsBehindExistingBytes) {
  Bytes out = Hex("17 01 00 00 00");
  // The return value counts only the appended bytes: 4 length bytes plus "65 88" gives 6. The
  // delimiter adds nothing, and the five bytes already in out stay in front.
  EXPECT_EQ(AppendAvccFromAnnexB(Hex("00 00 01 09 F0 00 00 01 65 88"), out), 6u);
  EXPECT_EQ(out, Hex("17 01 00 00 00 | 00 00 00 02 65 88"));
}

TEST(NalUnitReader, WalksTheSameUnitsAsTheSplitter) {
  // This splits into "67 AA", an empty unit from the back-to-back start codes, "68" with its zeros
  // trimmed, and "65 88 00", whose trailing zero stays because it is the last unit. The leading AA
  // is ignored.
  const Bytes input = Hex("AA 00 00 00 01 67 AA 00 00 01 00 00 01 68 00 00 00 01 65 88 00");
  std::vector<Bytes> seen;
  NalUnitReader reader(input);
  for (ByteView unit; reader.Next(unit);) seen.emplace_back(unit.begin(), unit.end());
  EXPECT_EQ(seen, SplitNalUnits(input));
  ByteView unit;
  // Calling Next after the end keeps returning false.
  EXPECT_FALSE(reader.Next(unit));  // stays finished
}

TEST(NalIndex, RebuiltForAnotherFrameHoldsOnlyThatFramesUnits) {
  // More units than the index holds inline, then a frame of two: the live
  // push keeps one index and rebuilds it for every frame.
  Bytes many = Hex("00 00 00 01 09 F0 | 00 00 00 01 67 64 00 28 | 00 00 00 01 68 EE");
  // Each unit added here is a type 5 slice, so the index counts 13 entries: delimiter, SPS, PPS
  // and ten slices. The last entry starts with 0x65.
  for (int i = 0; i < 10; ++i) many.insert(many.end(), {0, 0, 1, 0x65, uint8_t(i)});
  const Bytes two = Hex("00 00 00 01 09 F0 | 00 00 01 41 9A 00");
  NalIndex index(many);
  ASSERT_EQ(index.size(), 13u);
  EXPECT_EQ(ByteView(many).subspan(index[12].offset, index[12].size).front(), 0x65);
  EXPECT_TRUE(index.IsKeyframe());
  Bytes out;
  EXPECT_EQ(index.AppendAvcc(many, out), AvccFromAnnexB(many).size());
  EXPECT_EQ(out, AvccFromAnnexB(many));

  // After Build, only the second frame's units remain. Its last unit keeps a trailing zero, giving
  // the length 3 in the expected sample.
  index.Build(two);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_FALSE(index.IsKeyframe());
  EXPECT_TRUE(index.HasVCL());
  out.clear();
  index.AppendAvcc(two, out);
  EXPECT_EQ(out, Hex("00 00 00 03 41 9A 00"));
  std::vector<ByteView> sps, pps;
  index.ParameterSets(two, sps, pps);
  EXPECT_TRUE(sps.empty() && pps.empty());
}

TEST(H264Utilities, AgreeWithTheByteByByteRulesOnLongBuffers) {
  // Buffers of a few kilobytes, dense in 00 and 01 bytes so that start codes,
  // runs of zeros and near misses fall on every alignment and across the
  // scanner's 64-byte groups and the copier's chunks.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    Bytes d(size_t(rng() % 6000));
    // Between 1 and 8 of every 16 bytes are zero and about one in 16 is 01, so start codes and
    // zero runs occur often.
    const unsigned zero_share = 1 + rng() % 8;  // of 16
    for (uint8_t& b : d) {
      const unsigned r = rng() % 16;
      b = r < zero_share ? 0 : r == 15 ? 1 : uint8_t(rng());
    }
    // With reserved = 3 and no stop, ReferenceSplit splits the same way SplitNalUnits does.
    const std::vector<Bytes> units = testing::ReferenceSplit(d, 3, false);
    ASSERT_EQ(SplitNalUnits(d), units);

    Bytes avcc;
    bool vcl = false, idr = false;
    for (const Bytes& u : units) {
      if (u.empty()) continue;
      const int type = u[0] & 0x1F;
      vcl = vcl || type == 1 || type == 5;
      idr = idr || type == 5;
      // Parameter sets and delimiters still count toward vcl and idr above, but are kept out of
      // the sample.
      if (type == 7 || type == 8 || type == 9) continue;
      const uint32_t len = uint32_t(u.size());
      avcc.insert(avcc.end(),
                  {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
      avcc.insert(avcc.end(), u.begin(), u.end());
    }
    EXPECT_EQ(AvccFromAnnexB(d), avcc);
    EXPECT_EQ(AvccSizeFromAnnexB(d), avcc.size());
    // HasSampleData must be true exactly when at least one unit reaches the sample.
    EXPECT_EQ(HasSampleData(d), !avcc.empty());
    EXPECT_EQ(HasVCL(d), vcl);
    EXPECT_EQ(IsKeyframe(d), idr);

    std::vector<Bytes> sps, pps;
    // reserved = 4 with stop_at_slice gives the units FindParameterSets examines, in the same
    // order.
    for (const Bytes& u : testing::ReferenceSplit(d, 4, true)) {
      if (!u.empty() && (u[0] & 0x1F) == 7) sps.push_back(u);
      if (!u.empty() && (u[0] & 0x1F) == 8) pps.push_back(u);
    }
    const ParameterSets sets = FindParameterSets(d);
    EXPECT_EQ(sets.sps, sps);
    EXPECT_EQ(sets.pps, pps);
  }
}

}  // namespace
}  // namespace qb::media
