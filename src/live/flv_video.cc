#include "live/flv_video.h"

#include "media/h264.h"

namespace qb {

std::vector<uint8_t> VideoSeqHeader(std::span<const uint8_t> record) {
  std::vector<uint8_t> out;
  out.reserve(kFlvVideoHeaderSize + record.size());
  out.insert(out.end(), {0x17, 0x00, 0x00, 0x00, 0x00});
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

bool VideoNalu(std::span<const uint8_t> annexb, bool key, std::vector<uint8_t>& out) {
  out.clear();
  // A unit trades its start code (3 or 4 bytes) for a 4-byte length, so the
  // frame's size plus a little covers every frame the camera sends.
  out.reserve(kFlvVideoHeaderSize + annexb.size() + 16);
  out.insert(out.end(), {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00});
  if (media::AppendAvccFromAnnexB(annexb, out) > 0) return true;
  out.clear();
  return false;
}

}  // namespace qb
