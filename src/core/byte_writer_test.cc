/*
 * Tests the big-endian ByteWriter and the ByteReader that reads its output. Box sizes are written
 * as a placeholder and patched once the box ends, and the tests also cover little-endian words and
 * doubles, appending to a handed-in buffer, and a reader that refuses a read without moving when
 * too few bytes remain.
 */
#include "core/byte_writer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/byte_reader.h"

namespace qb {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(ByteWriter, WritesBigEndianNumbers) {
  ByteWriter w;
  w.put_u8(0x01);
  w.put_u16(0x0203);
  // Only the low three bytes, 04 05 06, land in the output; the high 0xFF byte is dropped.
  w.put_u24(0xFF040506);  // only the low 24 bits
  w.put_u32(0x0708090A);
  w.put_u64(0x0B0C0D0E0F101112);
  w.put_text("ab");
  w.put_zeros(2);
  // The buffer holds 1+2+3+4+8 = 18 number bytes, then the two text bytes with no terminator, then
  // two zero bytes, 22 in all.
  EXPECT_EQ(w.bytes(), (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B,
                              0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 'a',  'b',  0,    0}));
}

TEST(ByteWriter, PatchesBoxSizesIncludingNestedBoxes) {
  ByteWriter w;
  const size_t outer = w.begin_box("moof");
  const size_t inner = w.begin_box("mfhd");
  w.put_u32(7);
  ASSERT_TRUE(w.end_box(inner).ok());
  ASSERT_TRUE(w.end_box(outer).ok());
  // The inner box is an 8-byte header plus a 4-byte word, so 12; the outer box is its own 8-byte
  // header plus those 12, so 20. Each size counts its own header.
  EXPECT_EQ(w.bytes(),
            (Bytes{0, 0, 0, 20, 'm', 'o', 'o', 'f', 0, 0, 0, 12, 'm', 'f', 'h', 'd', 0, 0, 0, 7}));

  // The reserved word is a placeholder at the returned offset; patch_u32 later overwrites those
  // four bytes in place, big-endian.
  const size_t len = w.reserve_u32();
  w.patch_u32(len, 0xDEADBEEF);
  EXPECT_EQ(Bytes(w.bytes().end() - 4, w.bytes().end()), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  // take hands over the 20 box bytes plus the 4 reserved bytes and leaves the writer empty, as the
  // next line checks.
  EXPECT_EQ(w.take().size(), 24u);
  EXPECT_EQ(w.size(), 0u);
}

TEST(ByteWriter, RefusesBoxesOf4GiBOrMore) {
  // 0xFFFFFFFF is the largest size a 4-byte field holds, so it passes; one more, 2^32 =
  // 4294967296, is refused.
  EXPECT_TRUE(ByteWriter::CheckBoxSize(0xFFFFFFFFu).ok());
  Status too_big = ByteWriter::CheckBoxSize(uint64_t{1} << 32);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message(),
            "Box size 4294967296 is too big for normal 4-byte size field");
}

TEST(ByteReader, ReadsWhatTheWriterWrote) {
  ByteWriter w;
  w.put_u8(1);
  w.put_u16(0x0203);
  w.put_u24(0x040506);
  w.put_u32(0x0708090A);
  w.put_u64(0x0B0C0D0E0F101112);
  w.put_text("xyz");
  ByteReader r(w.bytes());
  uint8_t a;
  uint16_t b;
  uint32_t c, d;
  uint64_t e;
  std::span<const uint8_t> text;
  // The reads run in the order of the writes, each consuming exactly its width, so the reader ends
  // empty after the three text bytes.
  ASSERT_TRUE(r.read_u8(a) && r.read_u16(b) && r.read_u24(c) && r.read_u32(d) && r.read_u64(e));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x040506u);
  EXPECT_EQ(d, 0x0708090Au);
  EXPECT_EQ(e, 0x0B0C0D0E0F101112u);
  ASSERT_TRUE(r.read_bytes(3, text));
  EXPECT_EQ(std::string(text.begin(), text.end()), "xyz");
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriter, WritesLittleEndianWordsAndDoubles) {
  ByteWriter w;
  w.put_u32_le(0x01020304);
  w.put_f64(1.5);
  w.put_f64(-0.0);
  // clang-format off
  EXPECT_EQ(w.bytes(), (Bytes{
      0x04, 0x03, 0x02, 0x01,                          // little-endian word
      0x3F, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 1.5
      0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // -0.0 keeps its sign bit
  }));
  // clang-format on
  ByteReader r(w.bytes());
  uint32_t word;
  double a, b;
  // The reader's little-endian and double reads mirror the writer's, so the -0.0 read back keeps
  // its sign bit.
  ASSERT_TRUE(r.read_u32_le(word) && r.read_f64(a) && r.read_f64(b));
  EXPECT_EQ(word, 0x01020304u);
  EXPECT_EQ(a, 1.5);
  EXPECT_TRUE(std::signbit(b));
  EXPECT_TRUE(r.empty());
}

TEST(ByteWriter, AppendsToABufferItIsHanded) {
  // The writer appends after the byte it was handed instead of replacing it.
  ByteWriter w(Bytes{0xAA});
  w.put_u16(0x0102);
  EXPECT_EQ(w.take(), (Bytes{0xAA, 0x01, 0x02}));
}

TEST(ByteReader, FailsWithoutMovingWhenTooFewBytesRemain) {
  const Bytes data = {1, 2, 3};
  ByteReader r(data);
  uint32_t v32;
  uint64_t v64;
  double f64;
  std::span<const uint8_t> span;
  // With 3 bytes, every read of 4 or 8 bytes fails, and the position check below shows none of the
  // failures consumed anything.
  EXPECT_FALSE(r.read_u32(v32));
  EXPECT_FALSE(r.read_u32_le(v32));
  EXPECT_FALSE(r.read_u64(v64));
  EXPECT_FALSE(r.read_f64(f64));
  EXPECT_FALSE(r.read_bytes(4, span));
  EXPECT_FALSE(r.skip(4));
  EXPECT_EQ(r.position(), 0u);
  // Exactly 3 bytes remain, so a 24-bit read succeeds and empties the reader; after that even
  // one-byte reads and peeks fail.
  ASSERT_TRUE(r.read_u24(v32));
  EXPECT_EQ(v32, 0x010203u);
  uint8_t v8;
  EXPECT_FALSE(r.read_u8(v8));
  EXPECT_FALSE(r.peek_u8(v8));
  EXPECT_EQ(r.remaining(), 0u);
}

}  // namespace
}  // namespace qb
