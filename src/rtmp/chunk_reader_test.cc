#include "rtmp/chunk_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "rtmp/io_test_util.h"
#include "rtmp/wire_test_util.h"

namespace qb::rtmp {
namespace {

using testutil::Bytes;
using testutil::Cat;
using testutil::MemorySource;

Bytes Fill(size_t n, uint8_t v) { return Bytes(n, v); }

// A reader over fixed bytes, with the peer's state and the acknowledgements
// it sends.
struct Fixture {
  explicit Fixture(Bytes in, StreamControlStateConfig config = {})
      : source(std::move(in)), reader(source, 4096, config) {
    reader.SetAckWriter([this](uint32_t total) {
      acks.push_back(total);
      return Ok();
    });
  }
  MemorySource source;
  ChunkReader reader;
  std::vector<uint32_t> acks;
};

TEST(ChunkReaderTest, ReassemblesChunksAndAppliesTimestampDeltas) {
  // clang-format off
  const Bytes in = Cat({
      // csid 4, fmt 0: ts 100, length 200, audio, stream 1; 128 bytes, then fmt 3 with 72.
      {0x04, 0x00, 0x00, 0x64, 0x00, 0x00, 0xC8, 0x08, 0x01, 0x00, 0x00, 0x00}, Fill(128, 1),
      {0xC4}, Fill(72, 1),
      // fmt 2, delta 23, same length: ts 123, in two chunks.
      {0x84, 0x00, 0x00, 0x17}, Fill(128, 2), {0xC4}, Fill(72, 2),
      // fmt 3 for a new message: the delta again, ts 146.
      {0xC4}, Fill(128, 3), {0xC4}, Fill(72, 3),
      // fmt 1: delta 10, length 3, video: ts 156.
      {0x44, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x03, 0x09}, Fill(3, 4),
      // 2-byte basic header: csid 64 + 1 = 65, fmt 0, ts 7, length 1, audio, stream 1.
      {0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 0x08, 0x01, 0x00, 0x00, 0x00}, {5},
      // 3-byte basic header: csid 64 + 0x01FF = 575.
      {0x01, 0xFF, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x01, 0x08, 0x01, 0x00, 0x00, 0x00}, {6},
  });
  // clang-format on
  Fixture f(in);
  struct Want {
    uint32_t csid, ts;
    size_t size;
    uint8_t fill;
  };
  const Want want[] = {{4, 100, 200, 1}, {4, 123, 200, 2}, {4, 146, 200, 3},
                       {4, 156, 3, 4},   {65, 7, 1, 5},    {575, 8, 1, 6}};
  for (const Want& w : want) {
    auto m = f.reader.Read();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->chunk_stream_id, w.csid);
    EXPECT_EQ(m->timestamp, w.ts) << w.csid;
    EXPECT_EQ(m->stream_id, 1u);
    const Bytes* payload = std::holds_alternative<AudioMessage>(m->message)
                               ? &std::get<AudioMessage>(m->message).payload
                               : &std::get<VideoMessage>(m->message).payload;
    EXPECT_EQ(*payload, Fill(w.size, w.fill)) << w.ts;
  }
  auto end = f.reader.Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST(ChunkReaderTest, Fmt3ChunksRepeatTheExtendedTimestampOfTheirHeader) {
  // clang-format off
  const Bytes in = Cat({
      // fmt 0 with the marker and an extended timestamp of 0x01000000; 200 bytes.
      {0x04, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xC8, 0x08, 0x01, 0x00, 0x00, 0x00,
       0x01, 0x00, 0x00, 0x00}, Fill(128, 7),
      // The continuation repeats the extended timestamp.
      {0xC4, 0x01, 0x00, 0x00, 0x00}, Fill(72, 7),
      // fmt 2 with a small delta: no extended timestamp, here or on its fmt 3.
      {0x84, 0x00, 0x00, 0x21}, Fill(128, 8), {0xC4}, Fill(72, 8),
  });
  // clang-format on
  Fixture f(in);
  auto m = f.reader.Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->timestamp, 0x01000000u);
  EXPECT_EQ(std::get<AudioMessage>(m->message).payload, Fill(200, 7));
  auto next = f.reader.Read();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->timestamp, 0x01000021u);
  EXPECT_EQ(std::get<AudioMessage>(next->message).payload, Fill(200, 8));
}

TEST(ChunkReaderTest, UsesThePeersChunkSize) {
  const Bytes in = Cat({{0x04, 0, 0, 0, 0x00, 0x03, 0xE8, 0x08, 1, 0, 0, 0}, Fill(1000, 9)});
  Fixture f(in);
  ASSERT_TRUE(f.reader.SetChunkSize(4096));
  auto m = f.reader.Read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(std::get<AudioMessage>(m->message).payload.size(), 1000u);
}

TEST(ChunkReaderTest, AcknowledgesEveryHalfWindowWithTheRunningTotal) {
  // Messages of one chunk each: 12 header bytes and 60,000 payload bytes.
  Bytes in;
  for (int i = 0; i < 42; ++i) {
    const Bytes one = Cat({{0x04, 0, 0, 0, 0x00, 0xEA, 0x60, 0x08, 1, 0, 0, 0}, Fill(60000, 0)});
    in.insert(in.end(), one.begin(), one.end());
  }
  Fixture f(in);
  ASSERT_TRUE(f.reader.SetChunkSize(65536));
  ASSERT_TRUE(f.reader.SetAckWindowSize(2500000));
  for (int i = 0; i < 42; ++i) ASSERT_TRUE(f.reader.Read());
  // 21 messages bring 1,260,252 bytes, the first total at or above 1,250,000.
  EXPECT_EQ(f.acks, (std::vector<uint32_t>{1260252, 2520504}));
}

TEST(ChunkReaderTest, DefaultWindowNeverAcknowledgesInPractice) {
  const Bytes in = Cat({{0x04, 0, 0, 0, 0, 0, 1, 0x08, 1, 0, 0, 0}, {0}});
  Fixture f(in);
  ASSERT_TRUE(f.reader.Read());
  EXPECT_TRUE(f.acks.empty());
  EXPECT_EQ(f.reader.TotalReadBytes(), 13u);
}

TEST(ChunkReaderTest, RejectsChunksItCannotPlace) {
  StreamControlStateConfig one_stream;
  one_stream.max_chunk_streams = 1;
  StreamControlStateConfig small_messages;
  small_messages.max_message_size = 100;
  struct Case {
    const char* name;
    Bytes in;
    StreamControlStateConfig config;
    std::string error;
    uint32_t peer_chunk_size = 0;  // 0: the default, 128
  };
  // A one-byte audio message on each of 65 chunk streams (64 to 128, in the
  // two-byte basic header): one more than a server may open by default.
  Bytes many_streams;
  for (uint8_t above_63 = 0; above_63 < 65; ++above_63) {
    const Bytes one = Cat({{0x00, above_63, 0, 0, 0, 0, 0, 1, 0x08, 1, 0, 0, 0}, {0}});
    many_streams.insert(many_streams.end(), one.begin(), one.end());
  }
  // clang-format off
  const Case cases[] = {
      {"fmt 3 on a chunk stream never seen", {0xC4, 0x00}, {}, "Panic: invalid state"},
      {"empty message", {0x04, 0, 0, 0, 0, 0, 0, 0x08, 1, 0, 0, 0}, {}, "Panic: invalid state"},
      {"too many chunk streams",
       Cat({{0x04, 0, 0, 0, 0, 0, 1, 0x08, 1, 0, 0, 0}, {0},
            {0x05, 0, 0, 0, 0, 0, 1, 0x08, 1, 0, 0, 0}, {0}}),
       one_stream,
       "Failed to prepare chunk reader: Creating chunk streams limit exceeded(Reader): Limit = 1"},
      {"message too large", {0x04, 0, 0, 0, 0, 0, 101, 0x08, 1, 0, 0, 0}, small_messages,
       "Exceeded configured max message size: Limit = 100, Value = 101"},
      {"too many chunk streams by default", many_streams, {},
       "Failed to prepare chunk reader: Creating chunk streams limit exceeded(Reader): Limit = 64"},
      // Refused from the header alone: nothing of the body is read or kept.
      {"a command of 16 MiB", {0x03, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x14, 1, 0, 0, 0}, {},
       "Exceeded configured max command message size: Limit = 65536, Value = 16777215"},
      {"data just over 64 KiB", {0x03, 0, 0, 0, 0x01, 0x00, 0x01, 0x12, 1, 0, 0, 0}, {},
       "Exceeded configured max command message size: Limit = 65536, Value = 65537"},
      {"unfinished messages on several chunk streams",
       Cat({{0x04, 0, 0, 0, 0, 0, 100, 0x08, 1, 0, 0, 0}, Fill(50, 0),
            {0x05, 0, 0, 0, 0, 0, 100, 0x08, 1, 0, 0, 0}, Fill(50, 0),
            {0x06, 0, 0, 0, 0, 0, 100, 0x08, 1, 0, 0, 0}, Fill(50, 0)}),
       small_messages,
       "Exceeded configured max message size: Limit = 100, Value = 150 in unfinished messages",
       50},
      {"end inside a header", {0x04, 0, 0}, {}, "unexpected EOF"},
      {"end inside a payload", {0x04, 0, 0, 0, 0, 0, 5, 0x08, 1, 0, 0, 0, 1}, {},
       "unexpected EOF"},
      {"undecodable body", {0x04, 0, 0, 0, 0, 0, 4, 0x01, 0, 0, 0, 0, 0x80, 0, 0, 0}, {},
       "Invalid format: bit must be 0"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Fixture f(c.in, c.config);
    if (c.peer_chunk_size != 0) {
      ASSERT_TRUE(f.reader.SetChunkSize(c.peer_chunk_size));
    }
    Result<ReceivedMessage> m = f.reader.Read();
    while (m) m = f.reader.Read();
    EXPECT_EQ(m.error().message(), c.error) << c.name;
  }
}

TEST(ChunkReaderTest, PeerChunkSizeIsCappedThenChecked) {
  MemorySource none({});
  ChunkReader s(none, 16, {});
  ASSERT_TRUE(s.SetChunkSize(0x7FFFFFFF));
  EXPECT_EQ(s.ChunkSize(), 16777215u);

  StreamControlStateConfig c;
  c.max_chunk_size = 65536;
  c.max_ack_window_size = 1000;
  ChunkReader limited(none, 16, c);
  Status big = limited.SetChunkSize(0x7FFFFFFF);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(),
            "Exceeded configured max chunk size: Limit = 65536, Value = 16777215");
  Status window = limited.SetAckWindowSize(1001);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error().message(),
            "Exceeded configured max ack window size: Limit = 1000, Value = 1001");
}

}  // namespace
}  // namespace qb::rtmp
