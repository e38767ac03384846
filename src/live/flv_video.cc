/*
 * Builds the bodies of AVC video messages: the sequence header copies the record behind a fixed
 * key-frame header, and a picture body is kept only when at least one NAL unit was appended behind
 * its header.
 */
#include "live/flv_video.h"

namespace qb {

std::vector<uint8_t> VideoSeqHeader(std::span<const uint8_t> record) {
  std::vector<uint8_t> out;
  out.reserve(kFlvVideoHeaderSize + record.size());
  out.insert(out.end(), {0x17, 0x00, 0x00, 0x00, 0x00});
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

bool VideoNalu(std::span<const uint8_t> annexb, const media::NalIndex& units, bool key,
               std::vector<uint8_t>& out) {
  out.clear();
  if (!units.HasSampleData()) return false;
  out.insert(out.end(), {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00});
  if (units.AppendAvcc(annexb, out) > 0) return true;
  out.clear();
  return false;
}

}  // namespace qb
