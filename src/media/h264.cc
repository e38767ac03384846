#include "media/h264.h"

#include <cstring>

namespace qb::media {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Offset of the first start code 00 00 01 at an offset i with from <= i < limit,
// or kNone. Searches for the 01 byte with memchr and looks back at the two
// bytes before it, which keeps the scan close to memory speed: in coded slice
// data a 01 byte turns up about once every 256 bytes.
size_t FindStartCode(ByteView data, size_t from, size_t limit) {
  if (from >= limit) return kNone;
  const uint8_t* base = data.data();
  const uint8_t* p = base + from + 2;
  const uint8_t* end = base + limit + 2;  // the 01 byte lies below limit + 2
  while (p < end) {
    const void* hit = std::memchr(p, 0x01, static_cast<size_t>(end - p));
    if (hit == nullptr) return kNone;
    const uint8_t* one = static_cast<const uint8_t*>(hit);
    // The 01 can only close a start code when two bytes precede it within the
    // range; `p` started at from + 2, so one - 2 >= base + from.
    if (one[-1] == 0 && one[-2] == 0) return static_cast<size_t>(one - 2 - base);
    p = one + 1;
  }
  return kNone;
}

// End of a unit that starts at `s` and is ended by a start code at `sc`: its
// trailing zero bytes are trimmed, but never its first byte.
size_t TrimmedEnd(ByteView data, size_t s, size_t sc) {
  size_t e = sc;
  while (e > s + 1 && data[e - 1] == 0) --e;
  return e;
}

// Exclusive bound on a start code's offset in a buffer of n bytes when more
// than `reserved` bytes must lie from the start code to the end: 3 when
// splitting (at least one byte follows 00 00 01), 4 when scanning for
// parameter sets.
size_t ScanLimit(size_t n, size_t reserved) { return n > reserved ? n - reserved : 0; }

}  // namespace

NalUnitReader::NalUnitReader(ByteView data)
    : data_(data), next_sc_(FindStartCode(data, 0, ScanLimit(data.size(), 3))), unit_start_(kNone) {}

bool NalUnitReader::Next(ByteView& unit) {
  const size_t limit = ScanLimit(data_.size(), 3);
  while (next_sc_ != kNone) {
    const size_t sc = next_sc_;
    const size_t s = unit_start_;
    // The byte after a start code's 01 can never begin another one, so the
    // search resumes three bytes on.
    next_sc_ = FindStartCode(data_, sc + 3, limit);
    unit_start_ = sc + 3;
    if (s != kNone) {
      unit = data_.subspan(s, TrimmedEnd(data_, s, sc) - s);
      return true;
    }
  }
  if (unit_start_ == kNone) return false;
  unit = data_.subspan(unit_start_);
  unit_start_ = kNone;  // the last unit has been handed out
  return true;
}

std::vector<Bytes> splitNALUnits(ByteView data) {
  std::vector<Bytes> units;
  NalUnitReader reader(data);
  for (ByteView unit; reader.Next(unit);) units.emplace_back(unit.begin(), unit.end());
  return units;
}

ParameterSets findParameterSets(ByteView data) {
  ParameterSets sets;
  // Start codes at offsets below n - 4 only: one byte less than splitting.
  const size_t limit = ScanLimit(data.size(), 4);
  size_t s = kNone;
  for (size_t sc = FindStartCode(data, 0, limit); sc != kNone; sc = FindStartCode(data, sc + 3, limit)) {
    if (s != kNone) {
      const ByteView unit = data.subspan(s, TrimmedEnd(data, s, sc) - s);
      if (!unit.empty()) {
        if (NalType(unit) == kNalSPS) sets.SPS.emplace_back(unit.begin(), unit.end());
        if (NalType(unit) == kNalPPS) sets.PPS.emplace_back(unit.begin(), unit.end());
      }
    }
    // A slice (or an unspecified type) ends the parameter sets of an access
    // unit; the scan does not look further.
    if ((data[sc + 3] & 0x1F) < 6) break;
    s = sc + 3;
  }
  return sets;
}

bool IsKeyframe(ByteView data) {
  NalUnitReader reader(data);
  for (ByteView unit; reader.Next(unit);) {
    if (!unit.empty() && NalType(unit) == kNalIdrSlice) return true;
  }
  return false;
}

bool HasVCL(ByteView data) {
  NalUnitReader reader(data);
  for (ByteView unit; reader.Next(unit);) {
    if (unit.empty()) continue;
    const int type = NalType(unit);
    if (type == kNalSlice || type == kNalIdrSlice) return true;
  }
  return false;
}

// Parameter sets travel out of band (avcC, AVC sequence header) and delimiters
// mean nothing inside a sample.
bool IsSampleUnit(ByteView unit) {
  if (unit.empty()) return false;
  const int type = NalType(unit);
  return type != kNalSPS && type != kNalPPS && type != kNalAUD;
}

size_t AvccSizeFromAnnexB(ByteView data) {
  size_t size = 0;
  NalUnitReader reader(data);
  for (ByteView unit; reader.Next(unit);) {
    if (IsSampleUnit(unit)) size += 4 + unit.size();
  }
  return size;
}

size_t AppendAvccFromAnnexB(ByteView data, Bytes& out) {
  const size_t before = out.size();
  NalUnitReader reader(data);
  for (ByteView unit; reader.Next(unit);) {
    if (!IsSampleUnit(unit)) continue;
    const uint32_t n = static_cast<uint32_t>(unit.size());
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out.size() - before;
}

Bytes avccFromAnnexB(ByteView data) {
  Bytes out;
  out.reserve(AvccSizeFromAnnexB(data));
  AppendAvccFromAnnexB(data, out);
  return out;
}

}  // namespace qb::media
