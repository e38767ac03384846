// ParseSps: the sequence parameter set syntax of ITU-T H.264 (7.3.2.1.1) read
// up to the VUI's aspect-ratio information; nothing after that is needed.
#include <string>

#include "media/h264.h"

namespace qb::media {
namespace {

Error Eof() { return Error("EOF", ErrorKind::kEndOfData); }

// Reads bits of a NAL unit's payload, most significant first, skipping every
// emulation-prevention byte (a 03 after two zero bytes) on the way.
class RbspBitReader {
 public:
  explicit RbspBitReader(ByteView unit) : data_(unit) {}

  [[nodiscard]] bool bit(uint64_t& v) {
    if (bits_left_ == 0) {
      if (!next_byte(cur_)) return false;
      bits_left_ = 8;
    }
    --bits_left_;
    v = (cur_ >> bits_left_) & 1u;
    return true;
  }

  // u(n) for n <= 64.
  [[nodiscard]] bool bits(int n, uint64_t& v) {
    uint64_t r = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t b;
      if (!bit(b)) return false;
      r = (r << 1) | b;
    }
    v = r;
    return true;
  }

  // ue(v). Valid streams use at most 32 leading zeros; longer codes still
  // consume their bits and read as the largest value, so that garbage ends in
  // EOF or in a value that later arithmetic wraps, never in a shift overflow.
  [[nodiscard]] bool ue(uint64_t& v) {
    uint64_t leading = 0;
    for (uint64_t b = 0;; ++leading) {
      if (!bit(b)) return false;
      if (b == 1) break;
    }
    if (leading < 64) {
      uint64_t suffix;
      if (!bits(int(leading), suffix)) return false;
      v = ((uint64_t{1} << leading) - 1) + suffix;
      return true;
    }
    for (uint64_t i = 0; i < leading; ++i) {
      uint64_t b;
      if (!bit(b)) return false;
    }
    v = UINT64_MAX;
    return true;
  }

  // se(v): code numbers 1, 2, 3, 4 … map to 1, −1, 2, −2 …
  [[nodiscard]] bool se(int64_t& v) {
    uint64_t k;
    if (!ue(k)) return false;
    v = (k & 1) ? int64_t((k >> 1) + 1) : -int64_t(k >> 1);
    return true;
  }

 private:
  bool next_byte(uint8_t& b) {
    while (pos_ < data_.size()) {
      const uint8_t x = data_[pos_++];
      if (zeros_ >= 2 && x == 0x03) {
        zeros_ = 0;
        continue;
      }
      zeros_ = x == 0 ? zeros_ + 1 : 0;
      b = x;
      return true;
    }
    return false;
  }

  ByteView data_;
  size_t pos_ = 0;
  int zeros_ = 0;
  uint8_t cur_ = 0;
  int bits_left_ = 0;
};

bool HasChromaInfo(uint64_t profile_idc) {
  switch (profile_idc) {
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
      return true;
    default:
      return false;
  }
}

// scaling_list(): only its length in bits matters here.
bool SkipScalingList(RbspBitReader& r, int size) {
  int64_t last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      int64_t delta;
      if (!r.se(delta)) return false;
      next = ((last + delta % 256) % 256 + 256) % 256;
    }
    if (next != 0) last = next;
  }
  return true;
}

#define READ(call)             \
  do {                         \
    if (!(call)) return Eof(); \
  } while (0)

}  // namespace

Result<SpsInfo> ParseSps(ByteView unit) {
  if (unit.empty()) return Eof();
  if (NalType(unit) != kNalSPS) return Error("not an SPS NAL unit");

  RbspBitReader r(unit);
  uint64_t v, header, profile_idc, flags, level_idc;
  READ(r.bits(8, header));
  READ(r.bits(8, profile_idc));
  READ(r.bits(8, flags));
  READ(r.bits(8, level_idc));
  READ(r.ue(v));  // seq_parameter_set_id

  uint64_t chroma_format_idc = 1;  // 4:2:0 when the profile does not say
  if (HasChromaInfo(profile_idc)) {
    READ(r.ue(chroma_format_idc));
    if (chroma_format_idc == 3) READ(r.bit(v));  // separate_colour_plane_flag
    READ(r.ue(v));                               // bit_depth_luma_minus8
    READ(r.ue(v));                               // bit_depth_chroma_minus8
    READ(r.bit(v));                              // qpprime_y_zero_transform_bypass_flag
    uint64_t matrix_present;
    READ(r.bit(matrix_present));
    if (matrix_present) {
      const int lists = chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        uint64_t list_present;
        READ(r.bit(list_present));
        if (list_present) READ(SkipScalingList(r, i < 6 ? 16 : 64));
      }
    }
  }

  READ(r.ue(v));  // log2_max_frame_num_minus4
  uint64_t poc_type;
  READ(r.ue(poc_type));
  if (poc_type == 0) {
    READ(r.ue(v));  // log2_max_pic_order_cnt_lsb_minus4
  } else if (poc_type == 1) {
    int64_t s;
    READ(r.bit(v));  // delta_pic_order_always_zero_flag
    READ(r.se(s));   // offset_for_non_ref_pic
    READ(r.se(s));   // offset_for_top_to_bottom_field
    uint64_t cycle;
    READ(r.ue(cycle));
    // Each offset takes at least one bit, so a huge count ends in EOF.
    for (uint64_t i = 0; i < cycle; ++i) READ(r.se(s));
  }
  READ(r.ue(v));   // max_num_ref_frames
  READ(r.bit(v));  // gaps_in_frame_num_value_allowed_flag
  uint64_t width_mbs_minus1, height_map_units_minus1, frame_mbs_only;
  READ(r.ue(width_mbs_minus1));
  READ(r.ue(height_map_units_minus1));
  READ(r.bit(frame_mbs_only));
  if (!frame_mbs_only) READ(r.bit(v));  // mb_adaptive_frame_field_flag
  READ(r.bit(v));                       // direct_8x8_inference_flag

  uint64_t cropping, crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;
  uint64_t crop_x = 0, crop_y = 0;
  READ(r.bit(cropping));
  if (cropping) {
    READ(r.ue(crop_left));
    READ(r.ue(crop_right));
    READ(r.ue(crop_top));
    READ(r.ue(crop_bottom));
    // Crop offsets count in chroma sample units.
    switch (chroma_format_idc) {
      case 0:
      case 3:
        crop_x = 1;
        crop_y = 2 - frame_mbs_only;
        break;
      case 1:
        crop_x = 2;
        crop_y = 2 * (2 - frame_mbs_only);
        break;
      case 2:
        crop_x = 2;
        crop_y = 2 - frame_mbs_only;
        break;
      default:
        return Error("non-vaild chroma_format_idc value: " + std::to_string(chroma_format_idc));
    }
  }

  uint64_t vui_present;
  READ(r.bit(vui_present));
  if (vui_present) {
    uint64_t ar_present;
    READ(r.bit(ar_present));
    if (ar_present) {
      uint64_t idc;
      READ(r.bits(8, idc));
      if (idc == 255) {
        READ(r.bits(16, v));  // sar_width
        READ(r.bits(16, v));  // sar_height
      } else if (idc > 16) {
        return Error::Wrap("GetSARFromIDC: ", Error("SAR bad index " + std::to_string(idc)));
      }
    }
  }

  // Unsigned 32-bit arithmetic: nonsense values wrap instead of failing.
  SpsInfo info;
  info.profile_idc = uint8_t(profile_idc);
  info.constraint_set_flags = uint8_t(flags);
  info.level_idc = uint8_t(level_idc);
  info.width = uint32_t((width_mbs_minus1 + 1) * 16 - crop_x * (crop_left + crop_right));
  info.height = uint32_t((height_map_units_minus1 + 1) * 16 * (2 - frame_mbs_only) -
                         crop_y * (crop_top + crop_bottom));
  return info;
}

}  // namespace qb::media
