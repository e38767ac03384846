/*
 * Checks the spool file format end to end: header bytes against the documented layout, round trips
 * through memory and disk, refusal of every truncation, extra byte and flipped bit, the exact
 * error messages, and failed writes that must leave nothing behind. The helpers build
 * deterministic payloads and metadata, and Encode produces the exact file image that
 * WriteSpoolFile is expected to put on disk.
 */
#include "recording/spool_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "child_process.h"

namespace qb {
namespace {

// 131 is odd, so any 256 consecutive bytes are all distinct and a shifted or swapped byte always
// changes the content.
std::vector<uint8_t> Payload(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// The segment timestamp is 10 033 ms after the run start, so the two 8-byte fields differ only in
// their last bytes.
SpoolFileMeta Meta(SpoolKind kind, std::string device_id = "0a1b2c3d4e5f") {
  return {kind, 1'765'880'400'000, 1'765'880'410'033, 10, std::move(device_id)};
}

// Header followed by payload, the layout a valid file must have byte for byte.
std::vector<uint8_t> Encode(const SpoolFileMeta& meta, const std::vector<uint8_t>& payload) {
  auto bytes = EncodeSpoolHeader(meta, payload).value();
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

void ExpectSameMeta(const SpoolFileMeta& got, const SpoolFileMeta& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.run_start_ms, want.run_start_ms);
  EXPECT_EQ(got.segment_ts, want.segment_ts);
  EXPECT_EQ(got.segment_seconds, want.segment_seconds);
  EXPECT_EQ(got.device_id, want.device_id);
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// For the id "ab" the header is 36 fixed bytes, 2 id bytes and the 4-byte header checksum, 42 in
// all. In the segment timestamp, 0x8880 plus 10 033 (0x2731) gives the low bytes 0xAFB1.
TEST(SpoolFileTest, HeaderBytesAreAsDocumented) {
  const auto header = EncodeSpoolHeader(Meta(SpoolKind::kInit, "ab"), Payload(3)).value();
  // clang-format off
  const std::vector<uint8_t> fixed = {
      'Q', 'B', 'S', 'P',                              // magic
      1,                                               // version
      1,                                               // kind: init segment
      0x00, 0x02,                                      // device id length
      0x00, 0x00, 0x01, 0x9B, 0x26, 0xAC, 0x88, 0x80,  // run start 1765880400000
      0x00, 0x00, 0x01, 0x9B, 0x26, 0xAC, 0xAF, 0xB1,  // segment ts 1765880410033
      0x00, 0x00, 0x00, 0x0A,                          // segment period 10 s
      0x00, 0x00, 0x00, 0x03,                          // payload length
  };
  // clang-format on
  ASSERT_EQ(header.size(), 36u + 2 + 4);
  // Only bytes 0..31 are compared, because bytes 32..35 hold the payload checksum, which is not
  // written out by hand here.
  EXPECT_EQ(std::vector<uint8_t>(header.begin(), header.begin() + 32), fixed);
  // The device id starts right after the fixed header, at offset 36.
  EXPECT_EQ(header[36], 'a');
  EXPECT_EQ(header[37], 'b');
}

// Each case is decoded from memory, then written to disk, where the file must equal the in-memory
// image, leave no .tmp behind, and read back both whole and as a header. The cases cover the edges
// of the id length (0 and 255) and an empty payload. Every case reuses the name "f", so each write
// also replaces the previous file.
TEST(SpoolFileTest, RoundTripsEveryKindThroughMemoryAndDisk) {
  testing::TempDir dir;
  const struct {
    const char* name;
    SpoolFileMeta meta;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"init", Meta(SpoolKind::kInit), Payload(700)},
      {"media", Meta(SpoolKind::kMedia), Payload(100'000)},
      {"run state", Meta(SpoolKind::kRunState), Payload(15)},
      {"empty payload", Meta(SpoolKind::kMedia), {}},
      {"no device id", Meta(SpoolKind::kMedia, ""), Payload(9)},
      {"longest device id", Meta(SpoolKind::kMedia, std::string(255, 'd')), Payload(9)},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = Encode(c.meta, c.payload);
    Result<SpoolFile> decoded = DecodeSpoolFile(bytes);
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().message();
    ExpectSameMeta(decoded->meta, c.meta);
    EXPECT_EQ(decoded->payload, c.payload) << c.name;

    ASSERT_TRUE(WriteSpoolFile(dir.path(), "f", c.meta, c.payload).ok()) << c.name;
    EXPECT_EQ(ReadBytes(dir.path() + "/f"), bytes) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/f.tmp")) << c.name;
    Result<SpoolFile> read = ReadSpoolFile(dir.path() + "/f");
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().message();
    ExpectSameMeta(read->meta, c.meta);
    EXPECT_EQ(read->payload, c.payload) << c.name;
    Result<SpoolHeader> header = ReadSpoolHeader(dir.path() + "/f");
    ASSERT_TRUE(header.ok()) << c.name;
    EXPECT_EQ(header->file_bytes(), bytes.size()) << c.name;
  }
}

// With the id "cam" and 64 payload bytes the file is 36 + 3 + 4 + 64 = 107 bytes long.
TEST(SpoolFileTest, EveryTruncationAndEveryExtraByteIsRefused) {
  // As a power cut mid-write leaves it: any prefix of the file.
  const std::vector<uint8_t> whole = Encode(Meta(SpoolKind::kMedia, "cam"), Payload(64));
  // Every length from 0 to 106, each a possible torn write.
  for (size_t n = 0; n < whole.size(); ++n) {
    EXPECT_FALSE(DecodeSpoolFile(std::span(whole).first(n)).ok()) << n;
  }
  std::vector<uint8_t> longer = whole;
  longer.push_back(0);
  EXPECT_FALSE(DecodeSpoolFile(longer).ok());

  // The same on disk, at the lengths where each part of the file ends.
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  // 36 fixed bytes, 3 id bytes and 4 checksum bytes give 43. Below 43 the header is incomplete
  // even when the id is (length 39), because the header checksum is missing.
  const size_t header = 36 + 3 + 4;
  const struct {
    size_t length;
    const char* error;
  } cases[] = {
      {0, "truncated header"},
      {3, "truncated header"},
      {35, "truncated header"},
      {36, "truncated header"},
      {36 + 3, "truncated header"},
      {header - 1, "truncated header"},
      {header, "43 bytes, header says 107"},
      {header + 1, "44 bytes, header says 107"},
      {whole.size() - 1, "106 bytes, header says 107"},
      {whole.size() + 1, "108 bytes, header says 107"},
  };
  // Once the header decodes (length 43 or more), the error compares the file's actual size with
  // the 107 bytes the header implies. Resizing to 108 appends a zero byte. ReadSpoolHeader must
  // refuse too, since it checks the size.
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = whole;
    bytes.resize(c.length);
    WriteBytes(path, bytes);
    Result<SpoolFile> read = ReadSpoolFile(path);
    ASSERT_FALSE(read.ok()) << c.length;
    EXPECT_EQ(read.error().message(), path + ": " + c.error) << c.length;
    EXPECT_FALSE(ReadSpoolHeader(path).ok()) << c.length;
  }
}

// The file is 36 + 3 + 4 + 40 = 83 bytes. Flipping the lowest and the highest bit of each byte
// shows that every byte is covered by the magic, version or kind check or by one of the two
// checksums.
TEST(SpoolFileTest, AnyFlippedBitIsRefused) {
  const std::vector<uint8_t> whole = Encode(Meta(SpoolKind::kMedia, "cam"), Payload(40));
  for (size_t i = 0; i < whole.size(); ++i) {
    for (const uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::vector<uint8_t> bytes = whole;
      bytes[i] ^= bit;
      EXPECT_FALSE(DecodeSpoolFile(bytes).ok()) << "byte " << i << " bit " << int{bit};
    }
  }
}

// Bytes 4 and 5 are also covered by the header checksum, so expecting "version 2" and "kind 0"
// rather than a checksum mismatch shows that magic, version and kind are checked before the
// checksum. Offset 20 lies in the segment timestamp (16..23), 37 in the id (36..38), 42 is the
// last byte of the header checksum (39..42), and 50 lies in the payload (43..82).
TEST(SpoolFileTest, SaysWhatIsWrong) {
  const std::vector<uint8_t> whole = Encode(Meta(SpoolKind::kMedia, "cam"), Payload(40));
  const struct {
    size_t at;
    uint8_t value;
    const char* error;
  } cases[] = {
      {0, 'X', "not a spool file"},
      {4, 2, "version 2"},
      {5, 0, "kind 0"},
      {5, 4, "kind 4"},
      {20, 0xEE, "header checksum mismatch"},  // segment timestamp
      {37, 'X', "header checksum mismatch"},   // device id
      {42, 0xEE, "header checksum mismatch"},  // the header's checksum itself
      {50, 0xEE, "payload checksum mismatch"},
      {whole.size() - 1, 0xEE, "payload checksum mismatch"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = whole;
    bytes[c.at] = c.value;
    Result<SpoolFile> got = DecodeSpoolFile(bytes);
    ASSERT_FALSE(got.ok()) << c.at;
    EXPECT_EQ(got.error().message(), c.error) << c.at;
  }
  // On disk the error is prefixed with the path, and ReadSpoolHeader still succeeds because the
  // size matches and it does not check the payload.
  testing::TempDir dir;
  std::vector<uint8_t> bytes = whole;
  bytes.back() ^= 1;
  WriteBytes(dir.path() + "/f", bytes);
  EXPECT_EQ(ReadSpoolFile(dir.path() + "/f").error().message(),
            dir.path() + "/f: payload checksum mismatch");
  EXPECT_TRUE(ReadSpoolHeader(dir.path() + "/f").ok()) << "the header alone is intact";
}

// A 256-byte id is one byte over the limit, and is refused both by the encoder and by the writer.
TEST(SpoolFileTest, AFailedWriteLeavesNoFile) {
  testing::TempDir dir;
  EXPECT_FALSE(EncodeSpoolHeader(Meta(SpoolKind::kMedia, std::string(256, 'd')), {}).ok());
  EXPECT_FALSE(
      WriteSpoolFile(dir.path(), "f", Meta(SpoolKind::kMedia, std::string(256, 'd')), Payload(1))
          .ok());
  // The directory does not exist, so opening the temporary file fails with ENOENT, which must not
  // be classed as a full disk.
  const Status missing = WriteSpoolFile(dir.path() + "/absent", "f", Meta(SpoolKind::kMedia), {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.path() + "/absent/f.tmp: no such file or directory");
  EXPECT_FALSE(missing.error().Is(ErrorKind::kNoSpace));
  // Neither the refused write nor the failed open may leave a final file or a temporary one.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Pointing the temporary name at /dev/full lets the open succeed and the write fail with ENOSPC,
// which must come back as kNoSpace with no final file created.
TEST(SpoolFileTest, AFullDiskIsAnErrorOfItsOwnKind) {
  // /dev/full answers every write with ENOSPC.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  testing::TempDir dir;
  std::filesystem::create_symlink("/dev/full", dir.path() + "/f.tmp");
  const Status st = WriteSpoolFile(dir.path(), "f", Meta(SpoolKind::kMedia), Payload(10));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrorKind::kNoSpace)) << st.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/f"));
}

}  // namespace
}  // namespace qb
