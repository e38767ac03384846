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
// Bytes of a unit scanned before they are copied out (AppendAvccFromAnnexB):
// small enough to be still in the L1 cache when they are copied, large enough
// that each copy is one efficient block move.
constexpr size_t kCopyChunk = 2048;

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

ParameterSets FindParameterSets(ByteView data) {
  ParameterSets sets;
  // Start codes at offsets below n - 4 only: one byte less than splitting.
  const size_t limit = ScanLimit(data.size(), 4);
  size_t s = kNone;
  for (size_t sc = FindStartCode(data, 0, limit); sc != kNone;
       sc = FindStartCode(data, sc + 3, limit)) {
    if (s != kNone) {
      const ByteView unit = data.subspan(s, TrimmedEnd(data, s, sc) - s);
      if (!unit.empty()) {
        if (NalType(unit) == kNalSPS) sets.sps.emplace_back(unit.begin(), unit.end());
        if (NalType(unit) == kNalPPS) sets.pps.emplace_back(unit.begin(), unit.end());
      }
    }
    // A slice (or an unspecified type) ends the parameter sets of an access
    // unit; the scan does not look further.
    if ((data[sc + 3] & 0x1F) < 6) break;
    s = sc + 3;
  }
  return sets;
}

namespace {

// True when some non-empty unit's header byte satisfies `pred`. Units are told
// apart by their header byte alone, so the scan stops at the first match
// instead of running to that unit's end: an access unit's slice is found a
// few dozen bytes in, however large the picture. A unit is empty only when
// the next start code begins right where it does; its "header" would then be
// the 00 of that start code.
template <typename Pred>
bool AnyUnitHeader(ByteView data, Pred pred) {
  const size_t limit = ScanLimit(data.size(), 3);
  for (size_t sc = FindStartCode(data, 0, limit); sc != kNone;
       sc = FindStartCode(data, sc + 3, limit)) {
    const size_t s = sc + 3;
    const bool empty = s < limit && IsStartCode(data.data() + s);
    if (!empty && pred(data[s])) return true;
  }
  return false;
}

}  // namespace

bool IsKeyframe(ByteView data) {
  return AnyUnitHeader(data, [](uint8_t header) { return (header & 0x1F) == kNalIdrSlice; });
}

bool HasVCL(ByteView data) {
  return AnyUnitHeader(data, [](uint8_t header) {
    const int type = header & 0x1F;
    return type == kNalSlice || type == kNalIdrSlice;
  });
}

// Parameter sets travel out of band (avcC, AVC sequence header) and delimiters
// mean nothing inside a sample.
bool IsSampleUnit(ByteView unit) {
  if (unit.empty()) return false;
  const int type = NalType(unit);
  return type != kNalSPS && type != kNalPPS && type != kNalAUD;
}

bool HasSampleData(ByteView data) {
  return AnyUnitHeader(data, [](uint8_t header) { return IsSampleUnit(ByteView(&header, 1)); });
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
  const size_t limit = ScanLimit(data.size(), 3);
  size_t sc = FindStartCode(data, 0, limit);
  while (sc != kNone) {
    const size_t s = sc + 3;
    // Empty units (a start code right at s) are skipped without a look at their
    // type; others are kept or dropped by their header byte.
    const bool empty = s < limit && IsStartCode(data.data() + s);
    if (empty || !IsSampleUnit(data.subspan(s, 1))) {
      sc = FindStartCode(data, s, limit);
      continue;
    }
    // Copy the unit chunk by chunk while looking for its end, so that the
    // bytes are copied while they are still in the cache; trailing zeros that
    // turn out to belong to the next start code are taken back.
    const size_t length_at = out.size();
    out.insert(out.end(), 4, uint8_t{0});
    size_t copied_to = s;  // bytes of the unit copied so far end here
    size_t next = kNone;
    for (size_t from = s;;) {
      const size_t chunk_end = std::min(limit, from + kCopyChunk);
      next = FindStartCode(data, from, chunk_end);
      const size_t stop = next != kNone ? next : (chunk_end == limit ? data.size() : chunk_end);
      out.insert(out.end(), data.begin() + ptrdiff_t(copied_to), data.begin() + ptrdiff_t(stop));
      copied_to = stop;
      if (next != kNone || chunk_end == limit) break;
      from = chunk_end;
    }
    size_t e = copied_to;
    if (next != kNone) {
      e = TrimmedEnd(data, s, next);
      out.resize(out.size() - (copied_to - e));
    }
    const uint32_t n = static_cast<uint32_t>(e - s);
    out[length_at] = uint8_t(n >> 24);
    out[length_at + 1] = uint8_t(n >> 16);
    out[length_at + 2] = uint8_t(n >> 8);
    out[length_at + 3] = uint8_t(n);
    sc = next;
  }
  return out.size() - before;
}

Bytes AvccFromAnnexB(ByteView data) {
  Bytes out;
  out.reserve(AvccSizeFromAnnexB(data));
  AppendAvccFromAnnexB(data, out);
  return out;
}

}  // namespace qb::media
