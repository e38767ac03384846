// AvcDecoderConfigRecord: the AVCDecoderConfigurationRecord (ISO/IEC 14496-15)
// carried by the avcC box and by the RTMP AVC sequence header.
//
//   u8  configurationVersion = 1
//   u8  AVCProfileIndication, profile_compatibility, AVCLevelIndication
//   u8  0xFF                  reserved bits, lengthSizeMinusOne = 3
//   u8  0xE0 | numOfSequenceParameterSets
//   { u16 length, SPS bytes } per SPS
//   u8  numOfPictureParameterSets
//   { u16 length, PPS bytes } per PPS
//   FD F8 F8 00               profiles 100, 110, 122, 144 only: 4:2:0, 8-bit
//                             luma and chroma, no SPS extensions
#include "core/byte_writer.h"
#include "media/h264.h"

namespace qb::media {
namespace {

constexpr size_t kMaxSPS = 31;   // five bits of count
constexpr size_t kMaxPPS = 255;  // eight bits of count
constexpr size_t kMaxUnit = 0xFFFF;

// The units that fit the record's 16-bit lengths, at most `max` of them.
std::vector<ByteView> Fitting(std::span<const Bytes> units, size_t max) {
  std::vector<ByteView> out;
  for (const Bytes& u : units) {
    if (out.size() == max) break;
    if (u.size() <= kMaxUnit) out.emplace_back(u);
  }
  return out;
}

void PutUnits(ByteWriter& w, const std::vector<ByteView>& units) {
  for (ByteView u : units) {
    w.put_u16(uint16_t(u.size()));
    w.put_bytes(u);
  }
}

bool HasChromaTrailer(uint8_t profile_idc) {
  return profile_idc == 100 || profile_idc == 110 || profile_idc == 122 || profile_idc == 144;
}

}  // namespace

Result<Bytes> AvcDecoderConfigRecord(std::span<const Bytes> sps, std::span<const Bytes> pps) {
  if (sps.empty()) return Error("no SPS NALU supported. Needed to extract fundamental information");
  Result<SpsInfo> info = ParseSps(sps.front());
  if (!info) return Error::Wrap("parse SPS nalu: ", info.error());

  const std::vector<ByteView> s = Fitting(sps, kMaxSPS);
  const std::vector<ByteView> p = Fitting(pps, kMaxPPS);
  ByteWriter w;
  w.put_u8(1);
  w.put_u8(info->profile_idc);
  w.put_u8(info->constraint_set_flags);
  w.put_u8(info->level_idc);
  w.put_u8(0xFF);
  w.put_u8(uint8_t(0xE0 | s.size()));
  PutUnits(w, s);
  w.put_u8(uint8_t(p.size()));
  PutUnits(w, p);
  if (HasChromaTrailer(info->profile_idc)) {
    const uint8_t trailer[4] = {0xFD, 0xF8, 0xF8, 0x00};
    w.put_bytes(trailer);
  }
  return w.take();
}

}  // namespace qb::media
