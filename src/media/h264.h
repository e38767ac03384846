// H.264 Annex-B byte-stream utilities shared by the recording and the live
// publisher: access units, NAL unit splitting, parameter-set scanning, picture
// and key-frame tests, length-prefixed conversion, SPS reading and the AVC
// decoder configuration record (ISO/IEC 14496-15).
//
// Every function is a pure function of its input, keeps no state and may be
// called from any thread. Malformed input never fails the splitting functions:
// it only yields fewer units. Emulation-prevention bytes are left in place
// everywhere; only ParseSps skips them while it reads bits.
//
// Copying forms (SplitNalUnits, AvccFromAnnexB) return bytes that share nothing
// with the input. Hot paths find a frame's units once (NalIndex) and read
// everything else from that index; the functions of one buffer below are
// that index's answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace qb::media {

using Bytes = std::vector<uint8_t>;
// Borrowed bytes; valid only as long as the buffer they point into.
using ByteView = std::span<const uint8_t>;

// NAL unit types this system tells apart (low five bits of the header byte).
inline constexpr int kNalSlice = 1;     // slice of a non-IDR picture
inline constexpr int kNalIdrSlice = 5;  // slice of an IDR picture
inline constexpr int kNalSEI = 6;
inline constexpr int kNalSPS = 7;
inline constexpr int kNalPPS = 8;
inline constexpr int kNalAUD = 9;  // access unit delimiter

// Type of a NAL unit; `unit` must not be empty.
inline int NalType(ByteView unit) { return unit[0] & 0x1F; }

// Walks the NAL units of an Annex-B buffer in order, as views into it.
//
// A start code is 00 00 01 followed by at least one byte; a four-byte start
// code is found by its last three bytes. Bytes ahead of the first start code
// are ignored. Every unit but the last loses its trailing zero bytes (never
// its first byte); the last unit runs to the end of the buffer, trailing zeros
// included. Two start codes back to back give an empty unit, which callers
// skip. A buffer without a start code gives no unit.
class NalUnitReader {
 public:
  // `data` must outlive the reader and the views it hands out.
  explicit NalUnitReader(ByteView data);
  // The next unit (possibly empty) into `unit`; false once all are read.
  bool Next(ByteView& unit);

 private:
  ByteView data_;
  size_t next_sc_;     // offset of the next start code, or npos
  size_t unit_start_;  // first byte of the open unit, or npos before the first start code
};

// One NAL unit of an access unit: where it lies and its type.
struct NalUnitRef {
  uint32_t offset = 0;  // of its header byte; its start code ends right before
  uint32_t size = 0;
  int type = -1;  // NalType, or -1 for an empty unit
};

// The NAL units of one access unit (NalUnitReader's), found once when the
// frame is fetched; every later step (parameter sets, picture and key frame
// tests, the length-prefixed copy) reads them from here instead of scanning
// the bytes again. Holds offsets, not the bytes: each use takes the buffer the
// index was built from. Up to kInlineUnits units live inside the index, so
// a camera's frames (delimiter, parameter sets, SEI, a few slices) cost no
// allocation; rebuilding keeps the storage of earlier frames.
class NalIndex {
 public:
  static constexpr size_t kInlineUnits = 8;

  NalIndex() = default;
  explicit NalIndex(ByteView data) { Build(data); }
  void Build(ByteView data);

  size_t size() const { return count_; }
  const NalUnitRef& operator[](size_t i) const {
    return i < kInlineUnits ? inline_[i] : more_[i - kInlineUnits];
  }

  bool IsKeyframe() const { return key_; }  // a non-empty unit of type 5
  bool HasVCL() const { return vcl_; }      // a non-empty unit of type 1 or 5
  // Size of the length-prefixed form (AvccFromAnnexB); 0 when no unit is kept.
  size_t AvccSize() const { return avcc_size_; }
  bool HasSampleData() const { return avcc_size_ > 0; }

  // Appends the length-prefixed form of `data` (the buffer this index was
  // built from) to `out`; returns AvccSize().
  size_t AppendAvcc(ByteView data, Bytes& out) const;
  // FindParameterSets's units as views into `data` (this index's buffer), in
  // `sps` and `pps` (cleared first).
  void ParameterSets(ByteView data, std::vector<ByteView>& sps, std::vector<ByteView>& pps) const;

 private:
  NalUnitRef inline_[kInlineUnits];
  std::vector<NalUnitRef> more_;
  size_t count_ = 0;
  size_t data_size_ = 0;
  bool key_ = false;
  bool vcl_ = false;
  size_t avcc_size_ = 0;
};

// One H.264 access unit as the camera delivered it.
struct AU {
  Bytes data;         // Annex-B bytes, start codes included; owned, never aliasing a camera buffer
  int64_t ts_us = 0;  // presentation time, microseconds on the camera's clock
  bool is_idr = false;  // IsKeyframe(Data) at capture
  // Its units, found at capture. An access unit built without (units empty,
  // data not) is indexed where it is used.
  NalIndex units;
};

// The units of `data` as copies, empty ones included.
std::vector<Bytes> SplitNalUnits(ByteView data);

// Parameter sets that an access unit carries ahead of its first slice, as
// copies in order of appearance. A unit is taken only when a later start code
// ends it within the scanned range (all but the last four bytes of the
// buffer), so an SPS or PPS that ends the buffer is not found; the scan stops
// at the first start code that opens a unit of type 0 to 5.
struct ParameterSets {
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
};
ParameterSets FindParameterSets(ByteView data);

// True when a non-empty unit of type 5 (IDR slice) is present.
bool IsKeyframe(ByteView data);
// True when a non-empty unit of type 1 or 5 is present (picture data).
bool HasVCL(ByteView data);

// The units of `data` except SPS, PPS and access unit delimiters (and empty
// ones), each behind its length as a 32-bit big-endian number; empty when no
// unit is left. This is the sample form of MP4 and the NAL form of FLV video.
Bytes AvccFromAnnexB(ByteView data);
// True for a unit that AvccFromAnnexB keeps: non-empty and not SPS, PPS or AUD.
bool IsSampleUnit(ByteView unit);
// True when AvccFromAnnexB(data) would not be empty.
bool HasSampleData(ByteView data);
// Size in bytes that AvccFromAnnexB(data) would have.
size_t AvccSizeFromAnnexB(ByteView data);
// Appends what AvccFromAnnexB(data) returns to `out` without building it
// separately; returns the number of bytes appended.
size_t AppendAvccFromAnnexB(ByteView data, Bytes& out);

// What ParseSps reads from a sequence parameter set.
struct SpsInfo {
  uint8_t profile_idc = 0;
  uint8_t constraint_set_flags = 0;  // the whole byte after profile_idc
  uint8_t level_idc = 0;
  uint32_t width = 0;   // pixels, after frame cropping
  uint32_t height = 0;  // pixels, after frame cropping
};

// Reads an SPS NAL unit (header byte first, emulation-prevention bytes in
// place) up to the VUI's aspect-ratio information. Errors: "not an SPS NAL
// unit", "EOF" (kind kEndOfData), "non-vaild chroma_format_idc value: <n>" (frame
// cropping with chroma_format_idc above 3), "GetSARFromIDC: SAR bad index <n>"
// (aspect_ratio_idc 17 to 254).
Result<SpsInfo> ParseSps(ByteView unit);

// The AVC decoder configuration record for the given parameter sets (NAL units
// without start codes), in list order; profile, compatibility and level come
// from the first SPS. Profiles 100, 110, 122 and 144 get the four trailing
// bytes FD F8 F8 00 (4:2:0, 8 bits, no SPS extensions), whatever the SPS says.
// A record holds at most 31 SPS and 255 PPS and units of at most 65535 bytes;
// the first that fit are written, the rest left out. An empty PPS list is
// accepted. Errors: "no SPS NALU supported. Needed to extract fundamental
// information" for no SPS; "parse SPS nalu: <cause>" when the first SPS fails to parse.
Result<Bytes> AvcDecoderConfigRecord(std::span<const Bytes> sps, std::span<const Bytes> pps);

}  // namespace qb::media
