/*
 * Checks ParseSps against SPS units, most built by MakeSPS from default SpsFields with one or a
 * few fields changed. One table gives the profile and cropped picture size each unit must yield,
 * and a second gives the exact error message for bad units. A last test cuts valid units short at
 * every length to show that each truncation reports EOF of kind kEndOfData.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "media/h264.h"
#include "media/h264_test_util.h"

namespace qb::media {
namespace {

using testing::Hex;
using testing::MakeSPS;
using testing::SpsFields;

// One unit with the profile, width and height ParseSps must return for it; `name` labels failures
// through SCOPED_TRACE.
struct SizeCase {
  const char* name;
  Bytes sps;
  uint8_t profile_idc;
  uint32_t width;
  uint32_t height;
};

// Default SpsFields after one edit; the tables pass captureless lambdas, which convert to this
// function pointer.
SpsFields With(void (*change)(SpsFields&)) {
  SpsFields f;
  change(f);
  return f;
}

TEST(ParseSPS, ReadsPictureSizeAfterCropping) {
  const SizeCase cases[] = {
      {"x264 High 1920x1080", testing::High1080SPS(), 100, 1920, 1080},
      {"x264 Main 640x360", testing::Main360SPS(), 77, 640, 360},
      {"120x68 macroblocks, bottom crop 4, 4:2:0", MakeSPS({}), 66, 1920, 1080},
      {"no cropping", MakeSPS(With([](SpsFields& f) { f.cropping = false; })), 66, 1920, 1088},
      {"fields: map units count double, crop rows count four", MakeSPS(With([](SpsFields& f) {
         // Fields: 34 map units count double (34 * 16 * 2 = 1088), and crop_y becomes 4, so
         // crop_bottom 2 removes 8 rows.
         f.frame_mbs_only = false;
         f.height_map_units_minus1 = 33;
         f.crop_bottom = 2;
       })),
       66, 1920, 1080},
      {"left and right crop in 4:2:0 count two pixels", MakeSPS(With([](SpsFields& f) {
         // crop_x is 2, so (3 + 5) * 2 = 16 columns come off 1920, giving 1904; the default bottom
         // crop still applies.
         f.crop_left = 3;
         f.crop_right = 5;
       })),
       66, 1904, 1080},
      {"4:2:2 crops two columns and one row per unit", MakeSPS(With([](SpsFields& f) {
         // 4:2:2 gives crop_x 2 and crop_y 1, so 1920 - 2 = 1918 and 1088 - 8 = 1080; the bit
         // depths are only read past.
         f.profile_idc = 122;
         f.chroma_format_idc = 2;
         f.bit_depth_luma_minus8 = 2;
         f.bit_depth_chroma_minus8 = 2;
         f.crop_right = 1;
         f.crop_bottom = 8;
       })),
       122, 1918, 1080},
      {"4:4:4 with separate planes crops one pixel per unit", MakeSPS(With([](SpsFields& f) {
         // Profile 244 with chroma_format_idc 3 also reads the separate_colour_plane bit; crop_x
         // and crop_y are both 1.
         f.profile_idc = 244;
         f.chroma_format_idc = 3;
         f.separate_colour_plane = true;
         f.crop_right = 1;
         f.crop_bottom = 8;
       })),
       244, 1919, 1080},
      {"monochrome 4:0:0, fields", MakeSPS(With([](SpsFields& f) {
         // Monochrome with fields gives crop_y = 2, so crop_bottom 8 removes 16 rows: 1088 - 16 =
         // 1072.
         f.profile_idc = 100;
         f.chroma_format_idc = 0;
         f.frame_mbs_only = false;
         f.height_map_units_minus1 = 33;
         f.crop_bottom = 8;
       })),
       100, 1920, 1072},
      {"scaling lists are read past, one cut short by a zero scale", MakeSPS(With([](SpsFields& f) {
         // SkipScalingList stops reading deltas once the next scale reaches 0: list 1 hits it at
         // once (8 - 8), and list 3 runs 11, 211, 204, then 0. Lists 5 and 6 are read in full at
         // sizes 16 and 64.
         f.profile_idc = 100;
         f.scaling_lists = {{}, {-8}, {}, {3, 200, -7, -204}, {}, {}, {}, {}};
         f.scaling_lists[5].assign(16, 1);
         f.scaling_lists[6].assign(64, 2);
       })),
       100, 1920, 1080},
      {"4:4:4 has twelve scaling lists", MakeSPS(With([](SpsFields& f) {
         // With chroma_format_idc 3 there are 12 lists, and those from index 6 hold 64 entries;
         // list 8 stops after its first delta.
         f.profile_idc = 244;
         f.chroma_format_idc = 3;
         f.crop_bottom = 8;
         f.scaling_lists.assign(12, {});
         f.scaling_lists[11].assign(64, 1);
         f.scaling_lists[8] = {-8};
       })),
       244, 1920, 1080},
      {"picture order count type 1 with a cycle", MakeSPS(With([](SpsFields& f) {
         // poc_type 1 reads an se() value for each entry of the cycle.
         f.poc_type = 1;
         f.poc_cycle = {1, -2, 3};
       })),
       66, 1920, 1080},
      {"picture order count type 2", MakeSPS(With([](SpsFields& f) { f.poc_type = 2; })), 66, 1920,
       1080},
      {"aspect ratio 255 reads the explicit ratio", MakeSPS(With([](SpsFields& f) {
         // Index 255 reads two 16-bit fields more before the parse ends.
         f.vui = true;
         f.aspect_ratio_present = true;
         f.aspect_ratio_idc = 255;
         f.sar_width = 4;
         f.sar_height = 3;
       })),
       66, 1920, 1080},
      {"aspect ratio 16 is a table entry", MakeSPS(With([](SpsFields& f) {
         // 16 is the largest index accepted without explicit sizes.
         f.vui = true;
         f.aspect_ratio_present = true;
         f.aspect_ratio_idc = 16;
       })),
       66, 1920, 1080},
      {"chroma_format_idc above 3 passes without cropping", MakeSPS(With([](SpsFields& f) {
         // The chroma_format_idc check sits inside the cropping branch, so with cropping off a
         // value of 7 passes and the height stays 1088.
         f.profile_idc = 100;
         f.chroma_format_idc = 7;
         f.cropping = false;
       })),
       100, 1920, 1088},
      // ue values this large need zero bytes that must be escaped.
      {"emulation-prevention bytes are skipped", MakeSPS(With([](SpsFields& f) {
         // ue() of 2^21 starts with 21 zero bits, enough for a 00 00 run in the coded bytes.
         f.width_mbs_minus1 = uint64_t{1} << 21;
         f.height_map_units_minus1 = uint64_t{1} << 20;
         f.cropping = false;
       })),
       66, ((uint32_t{1} << 21) + 1) * 16, ((uint32_t{1} << 20) + 1) * 16},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SpsInfo> info = ParseSps(c.sps);
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->profile_idc, c.profile_idc);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
  }
}

// These three bytes come straight from the unit, before any ue() field.
TEST(ParseSPS, KeepsProfileCompatibilityAndLevelBytes) {
  Result<SpsInfo> info = ParseSps(testing::Main360SPS());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->profile_idc, 77);
  EXPECT_EQ(info->constraint_set_flags, 0x40);
  EXPECT_EQ(info->level_idc, 30);
}

TEST(ParseSPS, EscapedFixtureReallyNeedsUnescaping) {
  // Guards the case above: its SPS must hold 00 00 03 for the test to mean anything.
  const Bytes sps = MakeSPS(With([](SpsFields& f) { f.width_mbs_minus1 = uint64_t{1} << 21; }));
  const Bytes escape = Hex("00 00 03");
  EXPECT_NE(std::search(sps.begin(), sps.end(), escape.begin(), escape.end()), sps.end());
}

struct ErrorCase {
  const char* name;
  Bytes unit;
  const char* error;
};

// Each unit must fail with exactly this message, the first check it trips.
TEST(ParseSPS, ReportsTheFirstProblem) {
  const ErrorCase cases[] = {
      {"a PPS", testing::High1080PPS(), "not an SPS NAL unit"},
      {"an IDR slice", Hex("65 88 84 00"), "not an SPS NAL unit"},
      {"nothing at all", {}, "EOF"},
      {"header only", Hex("67"), "EOF"},
      {"aspect_ratio_idc 20", MakeSPS(With([](SpsFields& f) {
         // Indices 17 to 254 are rejected; 20 and 254 probe the range.
         f.vui = true;
         f.aspect_ratio_present = true;
         f.aspect_ratio_idc = 20;
       })),
       "GetSARFromIDC: SAR bad index 20"},
      {"aspect_ratio_idc 254", MakeSPS(With([](SpsFields& f) {
         f.vui = true;
         f.aspect_ratio_present = true;
         f.aspect_ratio_idc = 254;
       })),
       "GetSARFromIDC: SAR bad index 254"},
      {"cropping with chroma_format_idc 4", MakeSPS(With([](SpsFields& f) {
         // Profile 110 reads chroma_format_idc, and the default cropping reaches the switch's
         // default case.
         f.profile_idc = 110;
         f.chroma_format_idc = 4;
       })),
       "non-vaild chroma_format_idc value: 4"},
      {"bad chroma comes before a bad aspect ratio", MakeSPS(With([](SpsFields& f) {
         // Cropping is parsed before the VUI, so the chroma error wins over the bad aspect ratio.
         f.profile_idc = 110;
         f.chroma_format_idc = 9;
         f.vui = true;
         f.aspect_ratio_present = true;
         f.aspect_ratio_idc = 99;
       })),
       "non-vaild chroma_format_idc value: 9"},
      {"a picture order cycle declared longer than the data", MakeSPS(With([](SpsFields& f) {
         // Each cycle entry takes at least one bit, so 2^40 entries run out of data long before
         // the loop ends.
         f.poc_type = 1;
         f.poc_cycle = {1, 1};
         f.poc_cycle_count = int64_t{1} << 40;
       })),
       "EOF"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<SpsInfo> info = ParseSps(c.unit);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message(), c.error);
  }
}

// stop_bit false ends each unit on its last field, so every shorter prefix, from empty up to one
// byte short, must fail with EOF.
TEST(ParseSPS, EveryTruncationBeforeTheLastFieldIsEOF) {
  const SpsFields variants[] = {
      With([](SpsFields& f) {
        f.vui = true;
        f.aspect_ratio_present = true;
        f.aspect_ratio_idc = 255;
        f.sar_width = 0;  // zero bytes that need escaping near the end
        f.sar_height = 1;
        f.stop_bit = false;
      }),
      With([](SpsFields& f) {
        f.profile_idc = 100;
        // List 1 goes from 8 to 13, then to 0, which ends it after two deltas.
        f.scaling_lists = {{}, {5, -13}, {}, {}, {}, {}, {}, {}};
        f.cropping = true;
        f.stop_bit = false;
      }),
  };
  for (const SpsFields& f : variants) {
    const Bytes sps = MakeSPS(f);
    ASSERT_TRUE(ParseSps(sps).ok());
    for (size_t n = 0; n < sps.size(); ++n) {
      SCOPED_TRACE(n);
      // Length 0 fails the empty check and length 1 leaves only the header byte; both still report
      // EOF.
      Result<SpsInfo> info = ParseSps(ByteView(sps).first(n));
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().message(), "EOF");
      EXPECT_TRUE(info.error().Is(ErrorKind::kEndOfData));
    }
  }
}

}  // namespace
}  // namespace qb::media
