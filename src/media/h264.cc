#include "media/h264.h"

#include <algorithm>
#include <cstring>

namespace qb::media {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// 16 bytes as eight 16-bit lanes; GCC lowers the operations to SSE2 or NEON.
typedef uint16_t Lanes __attribute__((vector_size(16)));

inline Lanes Load(const uint8_t* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool Any(Lanes v) {
  uint64_t parts[2];
  std::memcpy(parts, &v, sizeof parts);
  return (parts[0] | parts[1]) != 0;
}

// The lane value of the bytes 00 01, whatever the byte order.
inline uint16_t ZeroOneLane() {
  const uint8_t bytes[2] = {0x00, 0x01};
  uint16_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// Lanes of p[0..15] that could hold part of a start code. A start code
// 00 00 01 at an even distance from p fills a lane with 00 00, at an odd
// distance the lane after it with 00 01; so a start code at offset j from p,
// for -1 <= j <= 14, marks a lane. Coded slice data makes either lane rare
// (about one in 32768), which lets the scan pass over most bytes in bulk.
inline Lanes Candidates(const uint8_t* p, Lanes zero_one) {
  const Lanes v = Load(p);
  const Lanes zero = {};
  return (Lanes)((v == zero) | (v == zero_one));
}

constexpr size_t kPrefetchAhead = 2048;

inline bool IsStartCode(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Offset of the first start code 00 00 01 at an offset i with from <= i < limit,
// or kNone. Looks at 64 offsets at a time and byte by byte only around a lane
// that could hold a start code, so that the scan keeps up with memory.
size_t FindStartCode(ByteView data, size_t from, size_t limit) {
  const uint8_t* p = data.data();
  const size_t n = data.size();
  const Lanes zero_one = Lanes{} + ZeroOneLane();
  // Offsets below `i` hold no start code. A group of 64 bytes from b vouches
  // for offsets b - 1 to b + 62; the byte-by-byte look needs p[b + 64], and
  // vouched offsets must lie below limit.
  size_t i = from;
  size_t b = from;
  while (b + 65 <= n && b + 63 <= limit) {
    // Ask for the bytes a little ahead: the loop waits on memory, not on arithmetic.
    if (b + kPrefetchAhead < n) __builtin_prefetch(p + b + kPrefetchAhead);
    if (Any(Candidates(p + b, zero_one) | Candidates(p + b + 16, zero_one) |
            Candidates(p + b + 32, zero_one) | Candidates(p + b + 48, zero_one))) {
      for (size_t j = i; j < b + 63; ++j) {
        if (IsStartCode(p + j)) return j;
      }
    }
    i = b + 63;
    b += 64;
  }
  for (; i < limit; ++i) {
    if (IsStartCode(p + i)) return i;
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
    : data_(data),
      next_sc_(FindStartCode(data, 0, ScanLimit(data.size(), 3))),
      unit_start_(kNone) {}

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

std::vector<Bytes> SplitNalUnits(ByteView data) {
  std::vector<Bytes> units;
  NalUnitReader reader(data);
  for (ByteView unit; reader.Next(unit);) units.emplace_back(unit.begin(), unit.end());
  return units;
}

void NalIndex::Build(ByteView data) {
  count_ = 0;
  more_.clear();
  data_size_ = data.size();
  key_ = vcl_ = false;
  avcc_size_ = 0;
  NalUnitReader reader(data);
  for (ByteView unit; reader.Next(unit);) {
    NalUnitRef ref;
    ref.offset = static_cast<uint32_t>(unit.data() - data.data());
    ref.size = static_cast<uint32_t>(unit.size());
    if (!unit.empty()) {
      ref.type = NalType(unit);
      key_ = key_ || ref.type == kNalIdrSlice;
      vcl_ = vcl_ || ref.type == kNalSlice || ref.type == kNalIdrSlice;
      if (IsSampleUnit(unit)) avcc_size_ += 4 + unit.size();
    }
    if (count_ < kInlineUnits) {
      inline_[count_] = ref;
    } else {
      more_.push_back(ref);
    }
    ++count_;
  }
}

size_t NalIndex::AppendAvcc(ByteView data, Bytes& out) const {
  // Appended unit by unit, never resized first: a resize would write every
  // byte twice (zeros, then the unit).
  out.reserve(out.size() + avcc_size_);
  for (size_t i = 0; i < count_; ++i) {
    const NalUnitRef& u = (*this)[i];
    if (u.type < 0 || u.type == kNalSPS || u.type == kNalPPS || u.type == kNalAUD) continue;
    const uint8_t length[4] = {static_cast<uint8_t>(u.size >> 24),
                               static_cast<uint8_t>(u.size >> 16),
                               static_cast<uint8_t>(u.size >> 8), static_cast<uint8_t>(u.size)};
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), data.begin() + u.offset, data.begin() + u.offset + u.size);
  }
  return avcc_size_;
}

void NalIndex::ParameterSets(ByteView data, std::vector<ByteView>& sps,
                             std::vector<ByteView>& pps) const {
  sps.clear();
  pps.clear();
  // Start codes at offsets below n - 4 only, one byte less than splitting: a
  // unit is taken only when such a start code ends it, and the scan stops at
  // the first start code that opens a unit of type 0 to 5 (an empty unit's
  // "header" is the 00 of the next start code).
  const size_t limit = ScanLimit(data_size_, 4);
  for (size_t k = 0; k < count_; ++k) {
    const size_t sc = (*this)[k].offset - 3;
    if (sc >= limit) break;
    if (k > 0) {
      const NalUnitRef& prev = (*this)[k - 1];
      if (prev.type == kNalSPS) sps.push_back(data.subspan(prev.offset, prev.size));
      if (prev.type == kNalPPS) pps.push_back(data.subspan(prev.offset, prev.size));
    }
    if ((data[sc + 3] & 0x1F) < 6) break;
  }
}

ParameterSets FindParameterSets(ByteView data) {
  std::vector<ByteView> sps, pps;
  NalIndex(data).ParameterSets(data, sps, pps);
  ParameterSets sets;
  for (ByteView u : sps) sets.sps.emplace_back(u.begin(), u.end());
  for (ByteView u : pps) sets.pps.emplace_back(u.begin(), u.end());
  return sets;
}

bool IsKeyframe(ByteView data) { return NalIndex(data).IsKeyframe(); }
bool HasVCL(ByteView data) { return NalIndex(data).HasVCL(); }

// Parameter sets travel out of band (avcC, AVC sequence header) and delimiters
// mean nothing inside a sample.
bool IsSampleUnit(ByteView unit) {
  if (unit.empty()) return false;
  const int type = NalType(unit);
  return type != kNalSPS && type != kNalPPS && type != kNalAUD;
}

bool HasSampleData(ByteView data) { return NalIndex(data).HasSampleData(); }
size_t AvccSizeFromAnnexB(ByteView data) { return NalIndex(data).AvccSize(); }
size_t AppendAvccFromAnnexB(ByteView data, Bytes& out) {
  return NalIndex(data).AppendAvcc(data, out);
}

Bytes AvccFromAnnexB(ByteView data) {
  Bytes out;
  AppendAvccFromAnnexB(data, out);
  return out;
}

}  // namespace qb::media
