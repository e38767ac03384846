/*
 * Tests the writer against a recording sink that keeps each chunk and counts gathered writes. The
 * cases cover cutting a message into chunks, header compression per chunk stream, repeated
 * extended timestamps and when a Set Chunk Size takes effect. They also cover refusals for bad
 * chunk stream ids, oversized payloads and a failing sink.
 */
#include "rtmp/chunk_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp/io_test_util.h"
#include "rtmp/message.h"

namespace qb::rtmp {
namespace {

using Bytes = std::vector<uint8_t>;
using testutil::RecordingSink;

constexpr uint8_t kVideo = 9;
constexpr uint8_t kAudio = 8;

// Bytes count up from 0 and wrap at 256, so a misplaced or reordered piece shows in comparisons.
Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

class ChunkWriterTest : public ::testing::Test {
 protected:
  // Switches the outgoing chunk size as a Set Chunk Size message does.
  void UseChunkSize(uint32_t size) {
    // The size is written as a big-endian four-byte body. It is sent as type 1 on chunk stream 2
    // and message stream 0, and the size is also announced so it applies after this message.
    const Bytes body = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                        static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    ASSERT_TRUE(writer_.Write(2, 0, 0, 1, body, size));
  }

  RecordingSink sink_;
  ChunkWriter writer_{sink_};
};

TEST_F(ChunkWriterTest, CutsAMessageIntoChunksOfTheOutgoingSize) {
  UseChunkSize(4096);
  const Bytes payload = Payload(10000);
  ASSERT_TRUE(writer_.Write(6, 0, 1, kVideo, payload));
  auto chunks = sink_.chunks();
  chunks.erase(chunks.begin());  // the Set Chunk Size
  ASSERT_EQ(chunks.size(), 3u);
  // clang-format off
  const Bytes first_header = {0x06, /*ts*/ 0, 0, 0, /*len 10000*/ 0x00, 0x27, 0x10, /*video*/ 0x09,
                              /*stream 1*/ 0x01, 0x00, 0x00, 0x00};
  // clang-format on
  EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 12), first_header);
  // A 12-byte fmt 0 header, then a full 4096-byte payload piece.
  EXPECT_EQ(chunks[0].size(), 12u + 4096u);
  EXPECT_EQ(chunks[1][0], 0xC6);
  EXPECT_EQ(chunks[1].size(), 1u + 4096u);
  EXPECT_EQ(chunks[2][0], 0xC6);
  // 10000 - 2 * 4096 = 1808 bytes are left for the last chunk, behind its one-byte fmt 3 header
  // 0xC6.
  EXPECT_EQ(chunks[2].size(), 1u + 1808u);
  Bytes joined;
  joined.insert(joined.end(), chunks[0].begin() + 12, chunks[0].end());
  joined.insert(joined.end(), chunks[1].begin() + 1, chunks[1].end());
  joined.insert(joined.end(), chunks[2].begin() + 1, chunks[2].end());
  EXPECT_EQ(joined, payload);
  // All three went to the socket in one gathered write.
  EXPECT_EQ(sink_.calls(), 2u);
}

TEST_F(ChunkWriterTest, ContinuationChunksRepeatTheExtendedTimestamp) {
  // 0x01000000 does not fit the 24-bit field, so the header carries the 0xFFFFFF marker and the
  // value in four extra bytes.
  ASSERT_TRUE(writer_.Write(7, 0x01000000, 1, kVideo, Payload(200)));
  auto chunks = sink_.chunks();
  ASSERT_EQ(chunks.size(), 2u);
  // clang-format off
  EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 16),
            (Bytes{0x07, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00,
                   /*extended*/ 0x01, 0x00, 0x00, 0x00}));
  // 200 bytes at the default size of 128: the second chunk carries the other 72 behind 0xC7 and
  // the same four extended bytes.
  EXPECT_EQ(Bytes(chunks[1].begin(), chunks[1].begin() + 5),
            (Bytes{0xC7, /*extended*/ 0x01, 0x00, 0x00, 0x00}));
  // clang-format on
  EXPECT_EQ(chunks[1].size(), 5u + 72u);
}

TEST_F(ChunkWriterTest, SetChunkSizeTakesEffectForTheChunksAfterIt) {
  EXPECT_EQ(writer_.ChunkSize(), 128u);
  UseChunkSize(4096);
  ASSERT_TRUE(writer_.Write(6, 0, 1, kVideo, Payload(5000)));
  auto chunks = sink_.chunks();
  ASSERT_EQ(chunks.size(), 3u);
  // clang-format off
  EXPECT_EQ(chunks[0], (Bytes{0x02, 0, 0, 0, 0, 0, 4, /*set chunk size*/ 0x01, 0, 0, 0, 0,
                              0x00, 0x00, 0x10, 0x00}));
  // clang-format on
  EXPECT_EQ(chunks[1].size(), 12u + 4096u);
  // 5000 - 4096 = 904, so the first chunk after the Set Chunk Size message already used 4096.
  EXPECT_EQ(chunks[2].size(), 1u + 904u);
  EXPECT_EQ(writer_.ChunkSize(), 4096u);
}

// Chunk streams 5 and 6 interleave, and each message is compared only with the last message on its
// own chunk stream.
TEST_F(ChunkWriterTest, EachChunkStreamKeepsItsOwnHeaderState) {
  ASSERT_TRUE(writer_.Write(5, 0, 1, kAudio, Payload(8)));
  ASSERT_TRUE(writer_.Write(6, 0, 1, kVideo, Payload(8)));
  ASSERT_TRUE(writer_.Write(5, 23, 1, kAudio, Payload(8)));
  ASSERT_TRUE(writer_.Write(5, 46, 1, kAudio, Payload(8)));
  ASSERT_TRUE(writer_.Write(5, 0, 1, kAudio, Payload(0)));
  auto chunks = sink_.chunks();
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0][0], 0x05);  // first message of its chunk stream: fmt 0
  EXPECT_EQ(chunks[1][0], 0x06);
  // clang-format off
  EXPECT_EQ(chunks[2], (Bytes{0x85, /*delta 23*/ 0x00, 0x00, 0x17, 0, 1, 2, 3, 4, 5, 6, 7}));
  // Same length, type, stream and delta as the previous one: fmt 3.
  EXPECT_EQ(chunks[3], (Bytes{0xC5, 0, 1, 2, 3, 4, 5, 6, 7}));
  // An empty message going back in time: fmt 0 with the absolute timestamp, no payload.
  EXPECT_EQ(chunks[4], (Bytes{0x05, 0, 0, 0, 0, 0, 0, /*audio*/ 0x08, 0x01, 0x00, 0x00, 0x00}));
  // clang-format on
}

TEST_F(ChunkWriterTest, BrokenSinkMidMessageFailsEveryLaterWriteAtOnce) {
  UseChunkSize(4096);
  sink_.FailAt(2);  // the video's second chunk
  Status broken = writer_.Write(6, 0, 1, kVideo, Payload(10000));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "write: Broken pipe");
  // The call count after the failure is the baseline: later writes on any chunk stream must not
  // add a call.
  const size_t calls = sink_.calls();
  for (uint32_t csid : {6u, 5u, 4u}) {
    Status s = writer_.Write(csid, 33, 1, kAudio, Payload(8));
    ASSERT_FALSE(s) << csid;
    EXPECT_EQ(s.error().message(), "write: Broken pipe") << csid;
  }
  EXPECT_EQ(sink_.calls(), calls);  // nothing more reached the sink
}

TEST_F(ChunkWriterTest, RefusedMessagesLeaveTheChunkStreamUsable) {
  struct Case {
    uint32_t csid;
    size_t size;
    std::string error;
  };
  // The range check and the length check both run before the lock and before streams_ is touched,
  // so a refusal neither reaches the sink nor records header state. 65599 is 64 + 0xFFFF, the
  // largest id a three-byte basic header holds.
  const Case cases[] = {
      {1, 0, "Chunk stream id is out of range: 1 must be in range [2, 65599]"},
      {65600, 0, "Chunk stream id is out of range: 65600 must be in range [2, 65599]"},
      {3, 0x1000000, "Message is too large: Length = 16777216"},
  };
  for (const auto& c : cases) {
    Status s = writer_.Write(c.csid, 0, 1, kVideo, Bytes(c.size));
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  EXPECT_EQ(sink_.calls(), 0u);
  // A one-chunk message on chunk stream 3 shows the writer still works after the refusals.
  ASSERT_TRUE(writer_.Write(3, 0, 1, kVideo, Payload(10)));
  EXPECT_EQ(sink_.chunks().size(), 1u);
}

}  // namespace
}  // namespace qb::rtmp
