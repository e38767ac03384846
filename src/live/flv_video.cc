#include "live/flv_video.h"

namespace qb {
namespace {

// Calls `visit(unit)` for every NAL unit of an Annex-B buffer, with the unit
// boundaries of splitNALUnits: a start code 00 00 01 counts only when a byte
// follows it; zero bytes in front of a start code are trimmed from the unit
// before it (never its first byte); the last unit keeps its trailing zeros;
// bytes ahead of the first start code are ignored. Empty units are visited.
// `visit` returns false to stop the walk.
template <typename Visit>
void forEachNALUnit(std::span<const uint8_t> d, Visit visit) {
  const size_t n = d.size();
  bool open = false;
  size_t s = 0;
  for (size_t i = 0; i + 3 < n; ++i) {
    if (d[i] != 0 || d[i + 1] != 0 || d[i + 2] != 1) continue;
    if (open) {
      size_t e = i;
      while (e - 1 > s && d[e - 1] == 0) --e;
      if (!visit(d.subspan(s, e - s))) return;
    }
    open = true;
    s = i + 3;
  }
  if (open) visit(d.subspan(s));
}

int nalType(std::span<const uint8_t> unit) { return unit[0] & 0x1F; }

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

std::vector<uint8_t> videoSeqHeader(std::span<const uint8_t> record) {
  std::vector<uint8_t> out;
  out.reserve(kFlvVideoHeaderSize + record.size());
  out.insert(out.end(), {0x17, 0x00, 0x00, 0x00, 0x00});
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

std::vector<uint8_t> videoNALU(std::span<const uint8_t> annexb, bool key) {
  std::vector<uint8_t> out;
  // Each unit loses a start code of at least 3 bytes and gains a 4-byte
  // length, so this is enough unless units are very short.
  out.reserve(kFlvVideoHeaderSize + annexb.size() + 16);
  out.insert(out.end(), {static_cast<uint8_t>(key ? 0x17 : 0x27), 0x01, 0x00, 0x00, 0x00});
  annexBToAVCC(annexb, out);
  if (out.size() == kFlvVideoHeaderSize) out.clear();
  return out;
}

void annexBToAVCC(std::span<const uint8_t> annexb, std::vector<uint8_t>& out) {
  forEachNALUnit(annexb, [&out](std::span<const uint8_t> unit) {
    if (unit.empty()) return true;
    const int type = nalType(unit);
    if (type == 7 || type == 8 || type == 9) return true;
    putU32(out, static_cast<uint32_t>(unit.size()));
    out.insert(out.end(), unit.begin(), unit.end());
    return true;
  });
}

bool hasVCL(std::span<const uint8_t> annexb) {
  bool found = false;
  forEachNALUnit(annexb, [&found](std::span<const uint8_t> unit) {
    if (!unit.empty() && (nalType(unit) == 1 || nalType(unit) == 5)) found = true;
    return !found;
  });
  return found;
}

}  // namespace qb
