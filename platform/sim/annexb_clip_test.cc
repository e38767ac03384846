/*
 * Tests SplitAccessUnits on streams built from synthetic NAL units. Each case concatenates its
 * units, works out the expected access units from the offsets where the chosen NAL units begin,
 * and compares them with the splitter's output. Separate tests cover bytes before the first start
 * code and inputs that hold no usable start code.
 */
#include "annexb_clip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vdosim {
namespace {

using Bytes = std::vector<uint8_t>;

// One NAL unit behind a four-byte start code. For slices, `first_mb_zero`
// sets the first bit of the slice header (first_mb_in_slice == 0).
Bytes Nal(uint8_t type, bool first_mb_zero = true) {
  // The header byte 0x60 | type carries the type in its low five bits. In the next byte, 0x88 has
  // its top bit set, so first_mb_in_slice decodes to 0; 0x48 starts with a 0 bit, so it decodes to
  // a non-zero value. The leading zero of the four-byte start code counts as part of the NAL unit,
  // so each NAL's offset in the stream is also where its unit starts.
  return {0,
          0,
          0,
          1,
          static_cast<uint8_t>(0x60 | type),
          static_cast<uint8_t>(first_mb_zero ? 0x88 : 0x48),
          0x21};
}

// EOSEQ (10) is neither a slice nor a prefix type, so it never opens a unit and stays with the
// picture before it.
enum : uint8_t { P = 1, IDR = 5, SEI = 6, SPS = 7, PPS = 8, AUD = 9, EOSEQ = 10 };

struct Case {
  const char* name;
  std::vector<Bytes> nals;
  std::vector<size_t> unit_starts;  // index of the NAL unit that opens each access unit
};

TEST(SplitAccessUnitsTest, CutsWhereANewPictureBegins) {
  const Case cases[] = {
      {"at every delimiter", {Nal(AUD), Nal(SPS), Nal(PPS), Nal(IDR), Nal(AUD), Nal(P)}, {0, 4}},
      {"a delimiter before any slice still cuts", {Nal(AUD), Nal(SEI), Nal(AUD), Nal(P)}, {0, 2}},
      {"without delimiters, at the first slice of a picture",
       {Nal(SPS), Nal(PPS), Nal(IDR), Nal(IDR, false), Nal(P), Nal(P, false), Nal(P)},
       {0, 4, 6}},
      {"parameter sets and SEI after a slice open the next unit",
       {Nal(SPS), Nal(PPS), Nal(IDR), Nal(SEI), Nal(P), Nal(SPS), Nal(PPS), Nal(IDR)},
       {0, 3, 5}},
      {"end of sequence stays with its picture", {Nal(IDR), Nal(EOSEQ), Nal(IDR)}, {0, 2}},
      {"a single unit", {Nal(SPS), Nal(PPS), Nal(IDR)}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream;
    std::vector<size_t> nal_offsets;
    for (const Bytes& nal : c.nals) {
      nal_offsets.push_back(stream.size());
      stream.insert(stream.end(), nal.begin(), nal.end());
    }
    std::vector<AccessUnit> want;
    for (size_t i = 0; i < c.unit_starts.size(); ++i) {
      const size_t begin = nal_offsets[c.unit_starts[i]];
      // The last expected unit runs to the end of the stream, as the splitter's final unit does.
      const size_t end =
          i + 1 < c.unit_starts.size() ? nal_offsets[c.unit_starts[i + 1]] : stream.size();
      want.push_back({begin, end - begin});
    }
    const auto got = SplitAccessUnits(stream);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].offset, want[i].offset) << "unit " << i;
      EXPECT_EQ(got[i].size, want[i].size) << "unit " << i;
    }
  }
}

// The first unit starts at offset 2 with no preceding zero, so it holds only bytes 2..7. The P
// slice (0x41) with its first bit set follows a slice, so it opens the second unit at offset 8.
TEST(SplitAccessUnitsTest, LeavesOutBytesBeforeTheFirstStartCode) {
  // clang-format off
  const Bytes stream = {
      0xde, 0xad,                    // not H.264
      0, 0, 1, 0x65, 0x88, 0x21,     // IDR slice, three-byte start code
      0, 0, 1, 0x41, 0x88,           // next picture
  };
  // clang-format on
  const auto units = SplitAccessUnits(stream);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].offset, 2u);
  EXPECT_EQ(units[0].size, 6u);
  EXPECT_EQ(units[1].offset, 8u);
  EXPECT_EQ(units[1].size, 5u);
}

TEST(SplitAccessUnitsTest, FindsNothingWithoutAStartCode) {
  // {0, 0, 1} has a start code but no header byte after it, so no NAL unit is seen and no unit is
  // opened.
  for (const Bytes& stream : {Bytes{}, Bytes{0, 0}, Bytes{1, 2, 3, 4, 5}, Bytes{0, 0, 1}}) {
    EXPECT_TRUE(SplitAccessUnits(stream).empty()) << stream.size() << " bytes";
  }
}

}  // namespace
}  // namespace vdosim
