/*
 * Drives Segmenter with Annex-B access units built from the shared test SPS and PPS, and checks
 * what it writes in two ways. Whole segments are compared with hand-annotated bytes, and media
 * segments are parsed back by ReadFragment, which accepts only the exact box layout Segment
 * writes. The cases cover the init segment, per-sample durations with the carried fraction of a
 * tick and the fallback duration. They also cover the switch to a 64-bit tfdt, sequence numbers
 * used by lists without samples, and how observed parameter sets replace the held lists.
 */
#include "media/fmp4_segmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/byte_reader.h"
#include "media/h264_test_util.h"

namespace qb::media {
namespace {

using testing::Cat;
using testing::Hex;

// Annex-B access units in a camera's shape: delimiter, parameter sets before
// IDR pictures, one slice.
Bytes IdrUnit(const char* slice = "65 88 84 21") {
  // Delimiter 09 10, then SPS and PPS each closed by the next start code, then the slice; only the
  // slice reaches mdat, as the byte-for-byte segment test shows.
  return Cat({Hex("00 00 00 01 09 10 00 00 00 01"), testing::High1080SPS(), Hex("00 00 00 01"),
              testing::High1080PPS(), Hex("00 00 00 01"), Hex(slice)});
}
Bytes InterUnit(const char* slice = "41 9A 02") {
  // Delimiter 09 30 and a non-IDR slice, with no parameter sets, so ObserveParams leaves the held
  // lists alone.
  return Cat({Hex("00 00 00 01 09 30 00 00 00 01"), Hex(slice)});
}
Bytes ParamsOnlyUnit() {
  // The closing delimiter puts a start code after the PPS so it is taken; with no slice the unit
  // yields no sample.
  return Cat({Hex("00 00 00 01 09 10 00 00 00 01"), testing::High1080SPS(), Hex("00 00 00 01"),
              testing::High1080PPS(), Hex("00 00 00 01 09 10")});
}

// What a media segment says, read back with bounds checks and box sizes verified.
struct Fragment {
  // One trun entry; the composition offset is read as signed because the trun is version 1.
  struct Entry {
    uint32_t duration, size, flags;
    int32_t composition_offset;
  };
  uint32_t moof_size = 0;
  uint32_t sequence_number = 0;
  uint32_t track_id = 0;
  uint32_t tfhd_flags = 0;
  // Stays -1 until a tfdt is read, then 0 or 1.
  int tfdt_version = -1;
  uint64_t base_decode_time = 0;
  uint32_t data_offset = 0;
  std::vector<Entry> entries;
  Bytes mdat;
};

// Reads a box's 32-bit size and four-character type; false when the bytes run out or the type
// differs, leaving the size check to the caller.
bool ExpectBox(ByteReader& r, const char* type, uint32_t& size) {
  std::span<const uint8_t> fourcc;
  return r.read_u32(size) && r.read_bytes(4, fourcc) &&
         std::string(fourcc.begin(), fourcc.end()) == type;
}

// Every fixed box size and the trun version and flags are checked. The entries must end exactly at
// the moof's end, and mdat must hold the rest of the input. Any mismatch gives std::nullopt.
std::optional<Fragment> ReadFragment(const Bytes& bytes) {
  Fragment f;
  ByteReader r(bytes);
  uint32_t size, traf_size, trun_size, vf, count, mdat_size;
  uint8_t version;
  if (!ExpectBox(r, "moof", f.moof_size)) return std::nullopt;
  if (!ExpectBox(r, "mfhd", size) || size != 16 || !r.read_u32(vf) || vf != 0 ||
      !r.read_u32(f.sequence_number))
    return std::nullopt;
  // traf fills the moof after its 8-byte header and the 16-byte mfhd, e.g. 116 - 24 = 92.
  if (!ExpectBox(r, "traf", traf_size) || traf_size != f.moof_size - 24) return std::nullopt;
  if (!ExpectBox(r, "tfhd", size) || size != 16 || !r.read_u32(f.tfhd_flags) ||
      !r.read_u32(f.track_id))
    return std::nullopt;
  if (!ExpectBox(r, "tfdt", size) || !r.read_u8(version) || !r.skip(3)) return std::nullopt;
  f.tfdt_version = version;
  if (version == 1) {
    if (size != 20 || !r.read_u64(f.base_decode_time)) return std::nullopt;
  } else {
    uint32_t t;
    if (size != 16 || !r.read_u32(t)) return std::nullopt;
    f.base_decode_time = t;
  }
  // 0x01000F01 is version 1 in the top byte over flags 0xF01; a trun is 20 bytes plus 16 per
  // entry.
  if (!ExpectBox(r, "trun", trun_size) || !r.read_u32(vf) || vf != 0x01000F01 ||
      !r.read_u32(count) || trun_size != 20 + 16 * count || !r.read_u32(f.data_offset))
    return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    Fragment::Entry e;
    uint32_t cto;
    if (!r.read_u32(e.duration) || !r.read_u32(e.size) || !r.read_u32(e.flags) || !r.read_u32(cto))
      return std::nullopt;
    e.composition_offset = int32_t(cto);
    f.entries.push_back(e);
  }
  // Nothing may lie between the last entry and the moof's end.
  if (r.position() != f.moof_size) return std::nullopt;
  std::span<const uint8_t> payload;
  // The reader must be empty after mdat, so trailing bytes also fail.
  if (!ExpectBox(r, "mdat", mdat_size) || !r.read_bytes(mdat_size - 8, payload) || !r.empty())
    return std::nullopt;
  f.mdat.assign(payload.begin(), payload.end());
  return f;
}

TEST(Segmenter, WritesTheInitSegmentByteForByte) {
  Segmenter s;
  // IdrUnit carries the High 1080 SPS and PPS, so avcC holds the 44-byte record from the
  // decoder-config test: 614 + 8 + 44 = 666.
  s.ObserveParams(IdrUnit());
  ASSERT_TRUE(s.HasParams());
  Result<Bytes> init = s.InitSegment();
  ASSERT_TRUE(init.ok()) << init.error().message();
  // clang-format off
  const Bytes expected = Hex(
      "00 00 00 18 66 74 79 70"  // ftyp, 24
      "63 6D 66 63 00 00 00 00"  // major brand cmfc, minor version 0
      "64 61 73 68 69 73 6F 36"  // compatible: dash, iso6
      "00 00 02 82 6D 6F 6F 76"  // moov, 642
      "00 00 00 6C 6D 76 68 64 00 00 00 00"  // mvhd, 108, v0
      "00 00 00 00 00 00 00 00"  // creation, modification
      "00 01 5F 90 00 00 00 00"  // timescale 90000, duration 0
      "00 01 00 00 01 00"        // rate 1.0, volume 1.0
      "00 00 00 00 00 00 00 00 00 00"
      "00 01 00 00 00 00 00 00 00 00 00 00"  // unity matrix
      "00 00 00 00 00 01 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00 40 00 00 00"
      "00 00 00 00 00 00 00 00 00 00 00 00"  // pre_defined
      "00 00 00 00 00 00 00 00 00 00 00 00"
      "00 00 00 02"              // next_track_ID
      "00 00 00 28 6D 76 65 78"  // mvex, 40
      "00 00 00 20 74 72 65 78 00 00 00 00"  // trex, 32
      "00 00 00 01 00 00 00 01"  // track 1, sample description 1
      "00 00 00 00 00 00 00 00 00 00 00 00"  // no default duration, size, flags
      "00 00 01 E6 74 72 61 6B"  // trak, 486
      "00 00 00 5C 74 6B 68 64 00 00 00 07"  // tkhd, 92, enabled | in movie | in preview
      "00 00 00 00 00 00 00 00"  // creation, modification
      "00 00 00 01 00 00 00 00"  // track 1, reserved
      "00 00 00 00"              // duration
      "00 00 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00"  // layer, alternate group, volume, reserved
      "00 01 00 00 00 00 00 00 00 00 00 00"  // unity matrix
      "00 00 00 00 00 01 00 00 00 00 00 00"
      "00 00 00 00 00 00 00 00 40 00 00 00"
      "07 80 00 00 04 38 00 00"  // 1920.0 x 1080.0
      "00 00 01 82 6D 64 69 61"  // mdia, 386
      "00 00 00 20 6D 64 68 64 00 00 00 00"  // mdhd, 32
      "00 00 00 00 00 00 00 00"  // creation, modification
      "00 01 5F 90 00 00 00 00"  // timescale 90000, duration 0
      "55 C4 00 00"              // language und, pre_defined
      "00 00 00 34 68 64 6C 72 00 00 00 00"  // hdlr, 52
      "00 00 00 00 76 69 64 65"  // pre_defined, vide
      "00 00 00 00 00 00 00 00 00 00 00 00"
      "70 61 76 6F 6B 20 76 69 64 65 6F 20 68 61 6E 64 6C 65 72 00"  // "pavok video handler"
      "00 00 01 26 6D 69 6E 66"  // minf, 294
      "00 00 00 14 76 6D 68 64 00 00 00 01"  // vmhd, 20, flags 1
      "00 00 00 00 00 00 00 00"  // graphicsmode, opcolor
      "00 00 00 24 64 69 6E 66"  // dinf, 36
      "00 00 00 1C 64 72 65 66 00 00 00 00 00 00 00 01"  // dref, 28, one entry
      "00 00 00 0C 75 72 6C 20 00 00 00 01"  // "url ", self-contained
      "00 00 00 E6 73 74 62 6C"  // stbl, 230
      "00 00 00 9A 73 74 73 64 00 00 00 00 00 00 00 01"  // stsd, 154, one entry
      "00 00 00 8A 61 76 63 31"  // avc1, 138
      "00 00 00 00 00 00 00 01"  // reserved, data_reference_index 1
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      "07 80 04 38"              // 1920 x 1080
      "00 48 00 00 00 48 00 00"  // 72 dpi
      "00 00 00 00 00 01"        // reserved, frame_count 1
      "14 70 61 76 6F 6B 20 76 69 64 65 6F 20 70 61 63 6B 61 67 65 72"  // 20, "pavok video packager"
      "00 00 00 00 00 00 00 00 00 00 00"
      "00 18 FF FF"              // depth 24, pre_defined -1
      "00 00 00 34 61 76 63 43"  // avcC, 52
      "01 64 00 28 FF E1"
      "00 19 67 64 00 28 ac b4 03 c0 11 3f 2e 02 20 00 00 03 00 20 00 00 07 81 e3 06 54"
      "01 00 04 68 ef 3c b0"
      "FD F8 F8 00"
      "00 00 00 10 73 74 74 73 00 00 00 00 00 00 00 00"  // stts, empty
      "00 00 00 10 73 74 73 63 00 00 00 00 00 00 00 00"  // stsc, empty
      "00 00 00 14 73 74 73 7A 00 00 00 00 00 00 00 00 00 00 00 00"  // stsz, empty
      "00 00 00 10 73 74 63 6F 00 00 00 00 00 00 00 00");  // stco, empty
  // clang-format on
  EXPECT_EQ(init->size(), 666u);
  EXPECT_EQ(*init, expected);

  // InitSegment changes no state, so a second call returns identical bytes.
  Result<Bytes> again = s.InitSegment();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *init);
}

TEST(Segmenter, WritesTheMediaSegmentByteForByteAndContinuesTheTimeline) {
  Segmenter s;
  const std::vector<AU> aus = {
      {IdrUnit("65 88 84 21"), 1'000'000, true},
      {InterUnit("41 9A 02"), 1'033'333, false},
  };
  // Both deltas are 33,333 µs: 299,997 hundredths give 2999 ticks with 97 carried, then 299,997 +
  // 97 = 300,094 give 3000 with 94 carried. The moof is 84 + 16 × 2 = 116, so data_offset is 124,
  // and samples of 4 + 4 and 4 + 3 bytes make mdat 8 + 15 = 23.
  Result<Bytes> seg = s.Segment(aus, 1'066'666);
  ASSERT_TRUE(seg.ok()) << seg.error().message();
  // clang-format off
  const Bytes expected = Hex(
      "00 00 00 74 6D 6F 6F 66"  // moof, 116
      "00 00 00 10 6D 66 68 64 00 00 00 00 00 00 00 01"  // mfhd, sequence 1
      "00 00 00 5C 74 72 61 66"  // traf, 92
      "00 00 00 10 74 66 68 64 00 02 00 00 00 00 00 01"  // tfhd, default-base-is-moof, track 1
      "00 00 00 10 74 66 64 74 00 00 00 00 00 00 00 00"  // tfdt v0, 0
      "00 00 00 34 74 72 75 6E 01 00 0F 01"  // trun, 52, v1, flags F01
      "00 00 00 02 00 00 00 7C"  // 2 samples, data_offset 124
      "00 00 0B B7 00 00 00 08 02 00 00 00 00 00 00 00"  // 2999 ticks, 8 bytes, sync
      "00 00 0B B8 00 00 00 07 00 01 00 00 00 00 00 00"  // 3000: 0.97 tick carried, non-sync
      "00 00 00 17 6D 64 61 74"  // mdat, 23
      "00 00 00 04 65 88 84 21"  // IDR slice; delimiter and parameter sets left out
      "00 00 00 03 41 9A 02");
  // clang-format on
  EXPECT_EQ(*seg, expected);
  EXPECT_EQ(s.SeqNum(), 2u);
  // 2999 + 3000, where the next segment's tfdt starts.
  EXPECT_EQ(s.DecodeTime(), 5999u);

  const std::vector<AU> more = {{InterUnit(), 1'066'666, false}};
  Result<Bytes> next = s.Segment(more, 1'099'999);
  ASSERT_TRUE(next.ok());
  std::optional<Fragment> f = ReadFragment(*next);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->sequence_number, 2u);
  EXPECT_EQ(f->tfdt_version, 0);
  EXPECT_EQ(f->base_decode_time, 5999u);
}

// One Segment call on a fresh Segmenter and the trun entries it should produce, in order.
struct TimingCase {
  const char* name;
  std::vector<AU> aus;
  int64_t next_ts;
  std::vector<uint32_t> durations;
  std::vector<uint32_t> flags;
};

// Same values as the segmenter's sync and non-sync sample flags.
constexpr uint32_t kSync = 0x02000000;
constexpr uint32_t kNonSync = 0x00010000;

TEST(Segmenter, TimesEverySampleToItsSuccessor) {
  // A zero or negative delta, or one that scales to 0 ticks, falls back to UsToTimescale(33,333) =
  // 2999; with 11 µs the 99 hundredths are still carried. For 12 µs, 108 / 100 = 1 tick. In the
  // sample-less cases the IDR runs only to the params unit at 10,000 µs, giving 90,000 / 100 =
  // 900. The trailing params unit at 20,000 µs closes its predecessor at 1,800 and leaves next_ts
  // unused.
  const TimingCase cases[] = {
      {"30 fps: 33,333 µs is 2999.97 ticks, the fraction carried",
       {{IdrUnit(), 0, true}, {InterUnit(), 33'333, false}, {InterUnit(), 66'666, false}},
       99'999,
       {2999, 3000, 3000},
       {kSync, kNonSync, kNonSync}},
      {"a longer gap", {{IdrUnit(), 0, true}}, 40'000, {3600}, {kSync}},
      {"a repeated timestamp gets one frame",
       {{IdrUnit(), 5'000, true}, {InterUnit(), 5'000, false}},
       38'333,
       {2999, 2999},
       {kSync, kNonSync}},
      {"a next time before the last gets one frame",
       {{InterUnit(), 100'000, false}},
       90'000,
       {2999},
       {kNonSync}},
      {"11 µs truncate to 0 ticks and become one frame",
       {{InterUnit(), 0, false}},
       11,
       {2999},
       {kNonSync}},
      {"12 µs are one tick", {{InterUnit(), 0, false}}, 12, {1}, {kNonSync}},
      {"an access unit without a sample still ends its predecessor",
       {{IdrUnit(), 0, true}, {ParamsOnlyUnit(), 10'000, false}, {InterUnit(), 33'333, false}},
       66'666,
       {900, 2999},
       {kSync, kNonSync}},
      {"a trailing access unit without a sample adds nothing",
       {{InterUnit(), 0, false}, {ParamsOnlyUnit(), 20'000, false}},
       99'999,
       {1800},
       {kNonSync}},
      {"the flag follows IsIDR, not the bytes", {{InterUnit(), 0, true}}, 33'333, {2999}, {kSync}},
      {"timestamps may be negative",
       {{InterUnit(), -66'666, false}, {InterUnit(), -33'333, false}},
       0,
       {2999, 3000},
       {kNonSync, kNonSync}},
  };
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Segmenter s;
    Result<Bytes> seg = s.Segment(c.aus, c.next_ts);
    ASSERT_TRUE(seg.ok());
    std::optional<Fragment> f = ReadFragment(*seg);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->entries.size(), c.durations.size());
    uint64_t total = 0;
    uint32_t bytes = 0;
    for (size_t i = 0; i < f->entries.size(); ++i) {
      EXPECT_EQ(f->entries[i].duration, c.durations[i]) << i;
      EXPECT_EQ(f->entries[i].flags, c.flags[i]) << i;
      EXPECT_EQ(f->entries[i].composition_offset, 0);
      total += f->entries[i].duration;
      bytes += f->entries[i].size;
    }
    // Each case starts from a fresh Segmenter at decode time 0, so the decode time ends at the sum
    // of the written durations.
    EXPECT_EQ(s.DecodeTime(), total);
    EXPECT_EQ(f->data_offset, f->moof_size + 8);
    // Entry sizes include each unit's 4-byte length, so they add up to the mdat payload.
    EXPECT_EQ(f->mdat.size(), bytes);
  }
}

// Over a day of segments the decode time must stay on the camera's clock: the
// sum of the durations is the elapsed time, cut once, not once per frame.
TEST(Segmenter, DecodeTimeFollowsTheCameraClockAcrossSegments) {
  // num / den µs per frame, e.g. 1,001,000,000 / 30,000 ≈ 33,366.67 µs for 29.97 fps.
  struct ClockCase {
    const char* name;
    int64_t num, den;  // frame period num/den µs, rounded per frame by the camera
  };
  const ClockCase cases[] = {{"30 fps", 1'000'000, 30},
                             {"29.97 fps", 1'001'000'000, 30'000},
                             {"25 fps", 1'000'000, 25},
                             {"7 fps", 1'000'000, 7}};
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.name);
    Segmenter s;
    const int64_t origin = 5'000'000;
    // Integer division floors each timestamp: at 30 fps frames 0 to 3 lie 0, 33,333, 66,666 and
    // 100,000 µs past the origin.
    auto ts = [&](int64_t frame) { return origin + frame * c.num / c.den; };
    int64_t frame = 0;
    for (int segment = 0; segment < 200; ++segment) {
      std::vector<AU> aus;
      // 200 segments of 30 frames; only the first of each is flagged IDR, which does not affect
      // timing.
      for (int i = 0; i < 30; ++i, ++frame) aus.push_back({InterUnit(), ts(frame), i == 0});
      ASSERT_TRUE(s.Segment(aus, ts(frame)).ok());
      // Truncating the deltas 33,333, 33,333 and 33,334 one by one gives 8998 ticks for 100,000
      // µs; the carry makes the sum match the single cut of 9000.
      ASSERT_EQ(s.DecodeTime(), UsToTimescale(ts(frame) - origin)) << "segment " << segment;
    }
  }
}

TEST(Segmenter, ListWithoutSamplesStillUsesASequenceNumber) {
  Segmenter s;
  // A params-only unit and a bare delimiter after a 3-byte start code: neither has sample data.
  const std::vector<AU> aus = {{ParamsOnlyUnit(), 0, false},
                               {Hex("00 00 01 09 10"), 33'333, false}};
  // moof 84 = 8 + mfhd 16 + traf header 8 + tfhd 16 + tfdt 16 + trun 20 with no entries;
  // data_offset 92 = 84 + 8.
  Result<Bytes> seg = s.Segment(aus, 66'666);
  ASSERT_TRUE(seg.ok());
  // clang-format off
  EXPECT_EQ(*seg, Hex(
      "00 00 00 54 6D 6F 6F 66"  // moof, 84
      "00 00 00 10 6D 66 68 64 00 00 00 00 00 00 00 01"
      "00 00 00 3C 74 72 61 66"
      "00 00 00 10 74 66 68 64 00 02 00 00 00 00 00 01"
      "00 00 00 10 74 66 64 74 00 00 00 00 00 00 00 00"
      "00 00 00 14 74 72 75 6E 01 00 0F 01 00 00 00 00 00 00 00 5C"  // no samples, offset 92
      "00 00 00 08 6D 64 61 74"));  // empty mdat
  // clang-format on
  EXPECT_EQ(s.SeqNum(), 2u);
  // No sample means no duration is added.
  EXPECT_EQ(s.DecodeTime(), 0u);
}

TEST(Segmenter, RefusesAnEmptyListWithoutUsingANumber) {
  Segmenter s;
  // The empty check runs before seq_num_ is incremented.
  Result<Bytes> seg = s.Segment({}, 0);
  ASSERT_FALSE(seg.ok());
  EXPECT_EQ(seg.error().message(), "fmp4: empty segment");
  EXPECT_EQ(s.SeqNum(), 1u);
}

TEST(Segmenter, SwitchesToA64BitDecodeTimeAt2To32Ticks) {
  Segmenter s;
  // 47,721,858,844 µs is the longest duration that fits: 2^32 - 1 ticks.
  const std::vector<AU> long_one = {{IdrUnit(), 0, true}};
  // 47,721,858,844 × 9 = 429,496,729,596, so 4,294,967,295 ticks with 96 carried.
  ASSERT_TRUE(s.Segment(long_one, 47'721'858'844).ok());
  ASSERT_EQ(s.DecodeTime(), 0xFFFFFFFFu);

  const std::vector<AU> below = {{InterUnit(), 100, false}};
  // 299,997 + 96 = 300,093 gives 3000 ticks with 93 carried; the base is still below 2^32, so tfdt
  // stays version 0 although the segment ends past it.
  Result<Bytes> last_narrow = s.Segment(below, 33'433);
  ASSERT_TRUE(last_narrow.ok());
  std::optional<Fragment> f = ReadFragment(*last_narrow);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->tfdt_version, 0);
  EXPECT_EQ(f->base_decode_time, 0xFFFFFFFFu);

  const std::vector<AU> above = {{InterUnit(), 200, false}, {InterUnit(), 33'533, false}};
  // The base 0xFFFFFFFF + 3000 is past 2^32, so the version-1 tfdt adds 4 bytes: the moof is 88 +
  // 16 per entry.
  Result<Bytes> wide = s.Segment(above, 66'866);
  ASSERT_TRUE(wide.ok());
  f = ReadFragment(*wide);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->tfdt_version, 1);
  EXPECT_EQ(f->base_decode_time, uint64_t{0xFFFFFFFF} + 3000);  // 0.96 tick carried
  EXPECT_EQ(f->moof_size, 88u + 16 * 2);
  EXPECT_EQ(f->data_offset, 88u + 16 * 2 + 8);
  EXPECT_EQ(f->sequence_number, 3u);
}

TEST(Segmenter, InitSegmentWaitsForBothParameterSets) {
  Segmenter s;
  Result<Bytes> none = s.InitSegment();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "fmp4: no SPS/PPS observed yet");

  // Only an SPS: the PPS is not ended by a later start code.
  s.ObserveParams(Cat(
      {Hex("00 00 00 01"), testing::High1080SPS(), Hex("00 00 00 01"), testing::High1080PPS()}));
  // The SPS is ended by the next start code and kept; the PPS runs to the end of the data and is
  // not.
  EXPECT_FALSE(s.HasParams());
  EXPECT_FALSE(s.InitSegment().ok());

  s.ObserveParams(InterUnit());  // no parameter sets: nothing changes
  // This PPS is ended by the slice's start code, and the earlier SPS is kept, so both lists are
  // filled.
  s.ObserveParams(Cat({Hex("00 00 00 01"), testing::High1080PPS(), Hex("00 00 00 01 65 88 84")}));
  EXPECT_TRUE(s.HasParams());
  EXPECT_TRUE(s.InitSegment().ok());
}

TEST(Segmenter, ReplacesEachParameterSetListWhole) {
  Segmenter s;
  const Bytes main_sps = testing::Main360SPS();
  const Bytes high_sps = testing::High1080SPS();
  // Two SPS in one access unit: both go into the record, the size comes from the first.
  s.ObserveParams(Cat({Hex("00 00 01"), main_sps, Hex("00 00 01"), high_sps, Hex("00 00 01 68 AA"),
                       Hex("00 00 01 65 88")}));
  // 3-byte start codes are accepted too; both SPS are kept in their order.
  ASSERT_EQ(s.sps().size(), 2u);
  Result<Bytes> init = s.InitSegment();
  ASSERT_TRUE(init.ok());
  // 614 + avcC of 8 + (6 + 2 × 27 + 1 + 4), Main profile: no trailing bytes.
  EXPECT_EQ(init->size(), 614u + 8 + 65);
  // 0x0280 = 640 and 0x0168 = 360 in 16.16 form: the size comes from Main360, the first SPS.
  const Bytes tkhd_size = Hex("02 80 00 00 01 68 00 00");  // 640.0 x 360.0
  EXPECT_NE(std::search(init->begin(), init->end(), tkhd_size.begin(), tkhd_size.end()),
            init->end());

  // An SPS alone replaces the SPS list only.
  s.ObserveParams(Cat({Hex("00 00 01"), high_sps, Hex("00 00 01 65 88")}));
  // No PPS was found in this unit, so the 68 AA from the first one stays.
  EXPECT_EQ(s.sps(), std::vector<Bytes>{high_sps});
  EXPECT_EQ(s.pps(), std::vector<Bytes>{Hex("68 AA")});
}

TEST(Segmenter, InitSegmentReportsAnUnreadableSps) {
  Segmenter s;
  // 67 64 00 is a cut-short SPS; both lists are filled, so only parsing fails.
  s.ObserveParams(Hex("00 00 01 67 64 00 00 01 68 AA 00 00 01 65 88"));
  ASSERT_TRUE(s.HasParams());
  Result<Bytes> init = s.InitSegment();
  ASSERT_FALSE(init.ok());
  // Both wrappings add their prefixes, and Is still finds the end-of-data kind under them.
  EXPECT_EQ(init.error().message(), "fmp4: set avc descriptor: could not parse SPS NALU: EOF");
  EXPECT_TRUE(init.error().Is(ErrorKind::kEndOfData));
}

TEST(UsToTimescale, ConvertsTo90kHzTruncating) {
  // 33,333 × 9 = 299,997, truncated to 2999; 11 µs give 99 / 100 = 0.
  EXPECT_EQ(UsToTimescale(33'333), 2999u);
  EXPECT_EQ(UsToTimescale(1'000'000), 90'000u);
  EXPECT_EQ(UsToTimescale(11), 0u);
  EXPECT_EQ(UsToTimescale(47'721'858'845), 0u);  // 2^32 ticks wrap to 0
  EXPECT_EQ(UsToTimescale(-100), uint32_t(-9));  // signed arithmetic, then the low 32 bits
}

}  // namespace
}  // namespace qb::media
