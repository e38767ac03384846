#include "media/h264.h"

#include <algorithm>
#include <cstring>

namespace qb::media {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Offset of the first start code 00 00 01 at an offset i with from <= i < limit,
// or kNone. memchr finds the candidates, the 01 bytes (vectorised in the C
// library on every target); a candidate preceded by two zeros ends a start
// code. Coded slice data makes 01 bytes rare enough that most of a frame is
// passed over in bulk.
size_t FindStartCode(ByteView data, size_t from, size_t limit) {
  const uint8_t* p = data.data();
  // The 01 of a start code at offset i lies at i + 2.
  const size_t end = limit + 2;
  for (size_t j = from + 2; j < end;) {
    const auto* hit = static_cast<const uint8_t*>(std::memchr(p + j, 0x01, end - j));
    if (hit == nullptr) return kNone;
    j = static_cast<size_t>(hit - p);
    if (p[j - 1] == 0 && p[j - 2] == 0) return j - 2;
    ++j;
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
