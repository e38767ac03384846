// Big-endian byte writer for binary formats (MP4 boxes, RTMP chunks and
// messages, AMF0 values). It appends to a buffer that it owns; lengths that are
// only known after their content has been written are reserved first and
// patched later.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qb {

class ByteWriter {
 public:
  // The largest size a 32-bit size or length field can carry. A box or a
  // length-prefixed block that would reach 4 GiB cannot be written.
  static constexpr uint64_t kMaxU32Size = 0xFFFFFFFFu;

  ByteWriter() = default;
  // Reserves `capacity` bytes up front: callers that know the final size
  // reserve it once so that appending never reallocates.
  explicit ByteWriter(size_t capacity) { buf_.reserve(capacity); }
  // Appends to `buf`'s bytes; take() hands the whole buffer back. For encoders
  // whose callers hand them a buffer to append to.
  explicit ByteWriter(std::vector<uint8_t>&& buf) : buf_(std::move(buf)) {}

  void reserve(size_t capacity) { buf_.reserve(capacity); }

  void put_u8(uint8_t v) { buf_.push_back(v); }
  void put_u16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    put_bytes(b);
  }
  // The low 24 bits of `v`.
  void put_u24(uint32_t v) {
    const uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    put_bytes(b);
  }
  void put_u32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    put_bytes(b);
  }
  void put_u64(uint64_t v) {
    put_u32(uint32_t(v >> 32));
    put_u32(uint32_t(v));
  }
  // An IEEE 754 double, big-endian (AMF0 numbers).
  void put_f64(double v) { put_u64(std::bit_cast<uint64_t>(v)); }
  // Little-endian: the one field that needs it is the RTMP chunk header's
  // message stream id.
  void put_u32_le(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    put_bytes(b);
  }
  void put_bytes(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  }
  // The characters of `text` as bytes, without terminator (four-character codes).
  void put_text(std::string_view text) { buf_.insert(buf_.end(), text.begin(), text.end()); }
  void put_zeros(size_t n) { buf_.insert(buf_.end(), n, uint8_t{0}); }

  // Writes four zero bytes and returns their offset, for patch_u32 or end_box.
  size_t reserve_u32() {
    const size_t at = buf_.size();
    put_u32(0);
    return at;
  }
  // Overwrites the four bytes at `at` (an offset returned by reserve_u32).
  void patch_u32(size_t at, uint32_t v) {
    buf_[at] = uint8_t(v >> 24);
    buf_[at + 1] = uint8_t(v >> 16);
    buf_[at + 2] = uint8_t(v >> 8);
    buf_[at + 3] = uint8_t(v);
  }

  // ISO BMFF box with a 32-bit size: begin_box writes the size placeholder and
  // the type and returns a mark; end_box patches the size (header included)
  // once the box's content has been written.
  size_t begin_box(std::string_view type) {
    const size_t mark = reserve_u32();
    put_text(type);
    return mark;
  }
  // Fails, leaving the placeholder, when the box has reached 4 GiB.
  Status end_box(size_t mark);
  // The check of end_box on its own, for writers that know a box's size before
  // they write it: "Box size <n> is too big for normal 4-byte size field".
  static Status CheckBoxSize(uint64_t size);

  size_t size() const { return buf_.size(); }
  size_t capacity() const { return buf_.capacity(); }
  // The buffer itself, for appenders that write bulk data straight into it
  // (for example length-prefixed NAL units). They may only append.
  std::vector<uint8_t>& buffer() { return buf_; }
  const std::vector<uint8_t>& bytes() const { return buf_; }
  // Hands the buffer over; the writer is empty afterwards.
  std::vector<uint8_t> take() { return std::exchange(buf_, {}); }

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace qb
