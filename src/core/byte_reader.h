// Bounds-checked big-endian reader over bytes that someone else owns. Every
// read either succeeds completely or fails without moving, so a truncated
// input can never be read past its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qb {

class ByteReader {
 public:
  // `data` must outlive the reader and every span it hands out.
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ == data_.size(); }

  [[nodiscard]] bool read_u8(uint8_t& v) { return read_be(1, v); }
  [[nodiscard]] bool read_u16(uint16_t& v) { return read_be(2, v); }
  // 24-bit big-endian number into the low bits of `v`.
  [[nodiscard]] bool read_u24(uint32_t& v) { return read_be(3, v); }
  [[nodiscard]] bool read_u32(uint32_t& v) { return read_be(4, v); }
  [[nodiscard]] bool read_u64(uint64_t& v) { return read_be(8, v); }
  // An IEEE 754 double, big-endian (AMF0 numbers).
  [[nodiscard]] bool read_f64(double& v) {
    uint64_t bits;
    if (!read_u64(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
  // Little-endian (the RTMP chunk header's message stream id).
  [[nodiscard]] bool read_u32_le(uint32_t& v) {
    if (remaining() < 4) return false;
    v = uint32_t{data_[pos_]} | uint32_t{data_[pos_ + 1]} << 8 | uint32_t{data_[pos_ + 2]} << 16 |
        uint32_t{data_[pos_ + 3]} << 24;
    pos_ += 4;
    return true;
  }

  // The next `n` bytes as a view into the input.
  [[nodiscard]] bool read_bytes(size_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool peek_u8(uint8_t& v) const {
    if (empty()) return false;
    v = data_[pos_];
    return true;
  }

 private:
  template <typename T>
  bool read_be(size_t n, T& v) {
    if (n > remaining()) return false;
    T r = 0;
    for (size_t i = 0; i < n; ++i) r = T(r << 8) | data_[pos_ + i];
    v = r;
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace qb
