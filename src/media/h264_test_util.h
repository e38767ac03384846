// Test-only helpers for H.264 byte strings: hex literals, real parameter sets
// from x264, and an SPS writer for the fields that ParseSps reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "media/h264.h"

namespace qb::media::testing {

// "00 00 01 65" → bytes. Blanks and '|' are separators and ignored.
inline Bytes Hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The splitting rules written out byte by byte, as a reference for the fast
// scanner. reserved = 3 with stop_at_slice = false splits like SplitNalUnits;
// reserved = 4 with stop_at_slice = true gives the units that
// FindParameterSets examines.
inline std::vector<Bytes> ReferenceSplit(ByteView d, size_t reserved, bool stop_at_slice) {
  std::vector<Bytes> units;
  const size_t n = d.size();
  bool open = false;
  size_t s = 0;
  for (size_t i = 0; i + reserved < n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    if (open) {
      size_t e = i;
      while (e > s + 1 && d[e - 1] == 0) --e;
      units.emplace_back(d.begin() + ptrdiff_t(s), d.begin() + ptrdiff_t(e));
    }
    if (stop_at_slice && (d[i + 3] & 0x1F) < 6) return units;
    open = true;
    s = i + 3;
  }
  if (open && !stop_at_slice) units.emplace_back(d.begin() + ptrdiff_t(s), d.end());
  return units;
}

// Parameter sets of x264 (High, level 4.0) for 1920x1080, coded as 120x68
// macroblocks with a bottom crop; the SPS holds an emulation-prevention byte.
inline Bytes High1080SPS() {
  return Hex("67 64 00 28 ac b4 03 c0 11 3f 2e 02 20 00 00 03 00 20 00 00 07 81 e3 06 54");
}
inline Bytes High1080PPS() { return Hex("68 ef 3c b0"); }
// x264 Main, level 3.0, 640x360 (40x23 macroblocks, bottom crop).
inline Bytes Main360SPS() {
  return Hex("67 4d 40 1e da 02 80 bf e5 c0 44 00 00 03 00 04 00 00 03 00 f0 3c 58 ba 80");
}

// The SPS fields that ParseSps reads; defaults describe Baseline 1920x1080.
struct SpsFields {
  uint8_t profile_idc = 66;
  uint8_t constraint_set_flags = 0xC0;
  uint8_t level_idc = 40;
  // Written only for the profiles that carry chroma information.
  uint64_t chroma_format_idc = 1;
  bool separate_colour_plane = false;
  uint64_t bit_depth_luma_minus8 = 0;
  uint64_t bit_depth_chroma_minus8 = 0;
  // Empty: no scaling matrix. Otherwise one entry per list; an empty entry is
  // a list that is not present, else the delta_scale values written for it:
  // 16 or 64 of them, or fewer when the running scale reaches 0.
  std::vector<std::vector<int64_t>> scaling_lists;
  uint64_t poc_type = 0;
  std::vector<int64_t> poc_cycle;  // offset_for_ref_frame, POC type 1 only
  int64_t poc_cycle_count = -1;    // the count written; -1: poc_cycle's size
  uint64_t width_mbs_minus1 = 119;
  uint64_t height_map_units_minus1 = 67;
  bool frame_mbs_only = true;
  bool cropping = true;
  uint64_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 4;
  bool vui = false;
  bool aspect_ratio_present = false;
  uint8_t aspect_ratio_idc = 0;
  uint16_t sar_width = 0, sar_height = 0;
  // The rbsp stop bit; without it the last field read ends in the last byte.
  bool stop_bit = true;
};

class BitWriter {
 public:
  void bits(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void bit(uint64_t b) {
    cur_ = static_cast<uint8_t>(cur_ << 1 | static_cast<int>(b & 1));
    if (++used_ == 8) {
      rbsp_.push_back(cur_);
      cur_ = 0;
      used_ = 0;
    }
  }
  void ue(uint64_t v) {
    const uint64_t code = v + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    bits(len, 0);
    bits(len + 1, code);
  }
  void se(int64_t v) { ue(v > 0 ? uint64_t(2 * v - 1) : uint64_t(-2 * v)); }
  // Pads with zero bits and inserts emulation-prevention bytes.
  Bytes Finish() {
    while (used_ != 0) bit(0);
    Bytes out;
    int zeros = 0;
    for (uint8_t b : rbsp_) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(0x03);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  Bytes rbsp_;
  uint8_t cur_ = 0;
  int used_ = 0;
};

inline Bytes MakeSPS(const SpsFields& f) {
  BitWriter w;
  w.bits(8, 0x67);
  w.bits(8, f.profile_idc);
  w.bits(8, f.constraint_set_flags);
  w.bits(8, f.level_idc);
  w.ue(0);  // seq_parameter_set_id
  switch (f.profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      w.ue(f.chroma_format_idc);
      if (f.chroma_format_idc == 3) w.bit(f.separate_colour_plane);
      w.ue(f.bit_depth_luma_minus8);
      w.ue(f.bit_depth_chroma_minus8);
      w.bit(0);
      w.bit(!f.scaling_lists.empty());
      for (const auto& list : f.scaling_lists) {
        w.bit(!list.empty());
        for (int64_t d : list) w.se(d);
      }
      break;
    default:
      break;
  }
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(f.poc_type);
  if (f.poc_type == 0) {
    w.ue(2);
  } else if (f.poc_type == 1) {
    w.bit(0);
    w.se(-1);
    w.se(2);
    w.ue(f.poc_cycle_count >= 0 ? uint64_t(f.poc_cycle_count) : f.poc_cycle.size());
    for (int64_t o : f.poc_cycle) w.se(o);
  }
  w.ue(1);  // max_num_ref_frames
  w.bit(0);
  w.ue(f.width_mbs_minus1);
  w.ue(f.height_map_units_minus1);
  w.bit(f.frame_mbs_only);
  if (!f.frame_mbs_only) w.bit(1);
  w.bit(1);  // direct_8x8_inference_flag
  w.bit(f.cropping);
  if (f.cropping) {
    w.ue(f.crop_left);
    w.ue(f.crop_right);
    w.ue(f.crop_top);
    w.ue(f.crop_bottom);
  }
  w.bit(f.vui);
  if (f.vui) {
    w.bit(f.aspect_ratio_present);
    if (f.aspect_ratio_present) {
      w.bits(8, f.aspect_ratio_idc);
      if (f.aspect_ratio_idc == 255) {
        w.bits(16, f.sar_width);
        w.bits(16, f.sar_height);
      }
    }
  }
  if (f.stop_bit) w.bit(1);
  return w.Finish();
}

}  // namespace qb::media::testing
