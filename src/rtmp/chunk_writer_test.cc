#include "rtmp/chunk_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rtmp/io_test_util.h"

namespace qb::rtmp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using testutil::RecordingSink;

// Long enough that a write which wrongly waits hangs the test instead of
// passing by running out of time.
constexpr auto kNoLimit = std::chrono::hours(1);

Bytes Payload(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

class ChunkWriterTest : public ::testing::Test {
 protected:
  ChunkWriterTest() : self_(StreamControlStateConfig{}) {}
  ~ChunkWriterTest() override {
    sink_.Release();
    writer_.reset();
  }
  void Start(StreamControlStateConfig config = {}) {
    writer_ = std::make_unique<ChunkWriter>(sink_, self_, config);
  }
  Status Write(uint32_t csid, uint32_t ts, Message m, uint32_t stream = 1,
               std::chrono::nanoseconds limit = kNoLimit) {
    return writer_->Write(limit, csid, ts, ChunkMessage{stream, std::move(m)});
  }

  RecordingSink sink_;
  StreamControlState self_;
  std::unique_ptr<ChunkWriter> writer_;
};

TEST_F(ChunkWriterTest, CutsAMessageIntoChunksOfTheOutgoingSize) {
  self_.SetOwnChunkSize(4096);
  Start();
  const Bytes payload = Payload(10000);
  ASSERT_TRUE(Write(6, 0, VideoMessage{payload}));
  auto chunks = sink_.WaitChunks(3);
  ASSERT_EQ(chunks.size(), 3u);
  // clang-format off
  const Bytes first_header = {0x06, /*ts*/ 0, 0, 0, /*len 10000*/ 0x00, 0x27, 0x10, /*video*/ 0x09,
                              /*stream 1*/ 0x01, 0x00, 0x00, 0x00};
  // clang-format on
  EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 12), first_header);
  EXPECT_EQ(chunks[0].size(), 12u + 4096u);
  EXPECT_EQ(chunks[1][0], 0xC6);
  EXPECT_EQ(chunks[1].size(), 1u + 4096u);
  EXPECT_EQ(chunks[2][0], 0xC6);
  EXPECT_EQ(chunks[2].size(), 1u + 1808u);
  Bytes joined;
  joined.insert(joined.end(), chunks[0].begin() + 12, chunks[0].end());
  joined.insert(joined.end(), chunks[1].begin() + 1, chunks[1].end());
  joined.insert(joined.end(), chunks[2].begin() + 1, chunks[2].end());
  EXPECT_EQ(joined, payload);
  // Nothing else was queued: the caller handed all three to the socket at once.
  EXPECT_EQ(sink_.calls(), 1u);
}

TEST_F(ChunkWriterTest, ContinuationChunksRepeatTheExtendedTimestamp) {
  Start();
  ASSERT_TRUE(Write(7, 0x01000000, VideoMessage{Payload(200)}));
  auto chunks = sink_.WaitChunks(2);
  // clang-format off
  EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 16),
            (Bytes{0x07, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x09, 0x01, 0x00, 0x00, 0x00,
                   /*extended*/ 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(chunks[1].begin(), chunks[1].begin() + 5),
            (Bytes{0xC7, /*extended*/ 0x01, 0x00, 0x00, 0x00}));
  // clang-format on
  EXPECT_EQ(chunks[1].size(), 5u + 72u);
}

TEST_F(ChunkWriterTest, SetChunkSizeTakesEffectForTheChunksAfterIt) {
  Start();
  EXPECT_EQ(self_.ChunkSize(), 128u);
  ASSERT_TRUE(Write(2, 0, SetChunkSize{4096}, 0));
  ASSERT_TRUE(Write(6, 0, VideoMessage{Payload(5000)}));
  auto chunks = sink_.WaitChunks(3);
  // clang-format off
  EXPECT_EQ(chunks[0], (Bytes{0x02, 0, 0, 0, 0, 0, 4, /*set chunk size*/ 0x01, 0, 0, 0, 0,
                              0x00, 0x00, 0x10, 0x00}));
  // clang-format on
  EXPECT_EQ(chunks[1].size(), 12u + 4096u);
  EXPECT_EQ(chunks[2].size(), 1u + 904u);
  EXPECT_EQ(self_.ChunkSize(), 4096u);
}

TEST_F(ChunkWriterTest, InterleavesChunkStreamsChunkByChunkInQueueOrder) {
  self_.SetOwnChunkSize(4096);
  sink_.Hold();
  Start();
  ASSERT_TRUE(Write(6, 0, VideoMessage{Payload(10000)}));
  sink_.WaitEntered(1);  // the video's first chunk is being written
  ASSERT_TRUE(Write(5, 0, AudioMessage{Payload(8)}));
  sink_.Release();
  auto chunks = sink_.WaitChunks(4);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0][0], 0x06);  // video, first chunk
  EXPECT_EQ(chunks[1][0], 0x05);  // audio, whole message
  EXPECT_EQ(chunks[1].size(), 12u + 8u);
  EXPECT_EQ(chunks[2][0], 0xC6);  // video continues
  EXPECT_EQ(chunks[3][0], 0xC6);
}

TEST_F(ChunkWriterTest, NextMessageOnAChunkStreamWaitsForThePreviousOne) {
  sink_.Hold();
  Start();
  ASSERT_TRUE(Write(5, 0, AudioMessage{Payload(8)}));
  sink_.WaitEntered(1);
  Status late = Write(5, 23, AudioMessage{Payload(8)}, 1, 10ms);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(late.error().message(), "Failed to wait chunk writer: timed out after 10 ms");

  // Once the first is out, the chunk stream takes the next message, and the
  // message that timed out was never sent.
  sink_.Release();
  ASSERT_TRUE(Write(5, 46, AudioMessage{Payload(8)}));
  auto chunks = sink_.WaitChunks(2);
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1], (Bytes{0x85, 0x00, 0x00, 0x2E, 0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST_F(ChunkWriterTest, BrokenSinkMidMessageFailsEveryLaterWriteAtOnce) {
  self_.SetOwnChunkSize(4096);
  sink_.FailAt(1);  // the video's second chunk
  Start();
  ASSERT_TRUE(Write(6, 0, VideoMessage{Payload(10000)}));
  ASSERT_TRUE(writer_->WaitDone(std::chrono::steady_clock::now() + kNoLimit));

  // The chunk stream that broke reports its own error; the others report the
  // scheduler's; nothing waits.
  for (uint32_t csid : {6u, 5u, 4u}) {
    Status s = Write(csid, 33, AudioMessage{Payload(8)});
    ASSERT_FALSE(s) << csid;
    EXPECT_EQ(s.error().message(), "Failed to wait chunk writer: write: Broken pipe") << csid;
  }
  ASSERT_TRUE(writer_->err());
  EXPECT_EQ(writer_->err()->message(), "write: Broken pipe");
}

TEST_F(ChunkWriterTest, StoppedSchedulerRefusesWritesAtOnce) {
  Start();
  ASSERT_TRUE(Write(5, 0, AudioMessage{Payload(8)}));
  sink_.WaitChunks(1);
  writer_->Stop();
  Status s = Write(5, 23, AudioMessage{Payload(8)});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::kClosed));
  EXPECT_EQ(s.error().message(), "Failed to wait chunk writer: Connection is closed");
  EXPECT_FALSE(writer_->err());
}

TEST_F(ChunkWriterTest, RefusedMessagesLeaveTheChunkStreamUsable) {
  StreamControlStateConfig config;
  config.max_chunk_streams = 2;
  Start(config);
  struct Case {
    uint32_t csid;
    Message msg;
    std::string error;
  };
  const Case cases[] = {
      {1, AudioMessage{},
       "Failed to prepare chunk writer: Chunk stream id is out of range: 1 "
       "must be in range [2, 65599]"},
      {65600, AudioMessage{},
       "Failed to prepare chunk writer: Chunk stream id is out of range: "
       "65600 must be in range [2, 65599]"},
      {2, SetChunkSize{0}, "Invalid format: chunk size is out of range [1, 0x80000000)"},
      {3, VideoMessage{Bytes(0x1000000)}, "Message is too large: Length = 16777216"},
      {4, AudioMessage{},
       "Failed to prepare chunk writer: Creating chunk streams limit "
       "exceeded(Writer): Limit = 2"},
  };
  for (const auto& c : cases) {
    Status s = Write(c.csid, 0, c.msg);
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  ASSERT_TRUE(Write(2, 0, SetChunkSize{4096}, 0));
  ASSERT_TRUE(Write(3, 0, VideoMessage{Payload(10)}));
  EXPECT_EQ(sink_.WaitChunks(2).size(), 2u);
}

TEST_F(ChunkWriterTest, WaitWritersReportsWritersStillBusyAtTheDeadline) {
  sink_.Hold();
  Start();
  ASSERT_TRUE(Write(5, 0, AudioMessage{Payload(8)}));
  ASSERT_TRUE(Write(6, 0, VideoMessage{Payload(8)}));
  sink_.Release(1);
  sink_.WaitEntered(2);
  std::vector<uint32_t> failed;
  writer_->WaitWriters(std::chrono::steady_clock::now() + 10ms,
                       [&](uint32_t csid) { failed.push_back(csid); });
  EXPECT_EQ(failed, std::vector<uint32_t>{6});
}

}  // namespace
}  // namespace qb::rtmp
