// Big-endian byte helpers for the RTMP wire formats. Kept small and local to
// the RTMP layer; every read is bounds-checked and reports a short input as an
// "unexpected EOF" error of kind kEndOfData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qb::rtmp {

inline Error UnexpectedEOF() { return Error("unexpected EOF", ErrorKind::kEndOfData); }

// Appends big-endian integers and raw bytes to a growing buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>* out) : out_(out) {}

  void PutU8(uint8_t v) { out_->push_back(v); }
  void PutU16(uint16_t v) { PutBE(v, 2); }
  void PutU24(uint32_t v) { PutBE(v, 3); }
  void PutU32(uint32_t v) { PutBE(v, 4); }
  void PutU64(uint64_t v) { PutBE(v, 8); }
  void PutDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    PutU64(bits);
  }
  void PutBytes(std::span<const uint8_t> b) { out_->insert(out_->end(), b.begin(), b.end()); }
  void PutText(std::string_view s) {
    PutBytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }

 private:
  void PutBE(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<uint8_t>* out_;
};

// Reads big-endian integers and raw bytes from a span, never past its end.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}

  size_t remaining() const { return in_.size() - pos_; }
  size_t offset() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  std::span<const uint8_t> rest() const { return in_.subspan(pos_); }

  Result<uint8_t> PeekU8() const {
    if (remaining() < 1) return UnexpectedEOF();
    return in_[pos_];
  }
  Result<uint8_t> U8() { return Take<uint8_t>(1); }
  Result<uint16_t> U16() { return Take<uint16_t>(2); }
  Result<uint32_t> U24() { return Take<uint32_t>(3); }
  Result<uint32_t> U32() { return Take<uint32_t>(4); }
  Result<uint64_t> U64() { return Take<uint64_t>(8); }
  Result<double> Double() {
    auto bits = U64();
    if (!bits) return bits.error();
    double d;
    std::memcpy(&d, &*bits, sizeof d);
    return d;
  }
  Result<std::span<const uint8_t>> Bytes(size_t n) {
    if (remaining() < n) return UnexpectedEOF();
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Result<std::string> Text(size_t n) {
    auto b = Bytes(n);
    if (!b) return b.error();
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
  }

 private:
  template <typename T>
  Result<T> Take(int n) {
    if (remaining() < static_cast<size_t>(n)) return UnexpectedEOF();
    return static_cast<T>(BE(n));
  }
  // The caller has checked that `n` bytes remain.
  uint64_t BE(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | in_[pos_++];
    return v;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

}  // namespace qb::rtmp
