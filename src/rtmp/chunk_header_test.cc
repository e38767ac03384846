#include "rtmp/chunk_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::rtmp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint8_t fmt, uint32_t csid, const ChunkHeaderFields& h) {
  uint8_t buf[kMaxChunkHeaderSize];
  auto n = EncodeChunkHeader(fmt, csid, h, buf);
  EXPECT_TRUE(n) << n.error().message();
  return n ? Bytes(buf, buf + *n) : Bytes{};
}

TEST(ChunkHeaderTest, BasicHeaderSizeFollowsTheChunkStreamId) {
  struct Case {
    uint32_t csid;
    Bytes bytes;  // fmt 3, so the basic header alone
  };
  // clang-format off
  const Case cases[] = {
      {2,     {0xC2}},
      {63,    {0xFF}},
      {64,    {0xC0, 0x00}},              // low bits 0, then csid - 64
      {319,   {0xC0, 0xFF}},
      {320,   {0xC1, 0x00, 0x01}},        // low bits 1, then (csid - 64) % 256, / 256
      {65599, {0xC1, 0xFF, 0xFF}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Header(3, c.csid, {}), c.bytes) << c.csid;

  for (uint32_t bad : {0u, 1u, 65600u}) {
    uint8_t buf[kMaxChunkHeaderSize];
    auto n = EncodeChunkHeader(0, bad, {}, buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "Chunk stream id is out of range: " + std::to_string(bad) +
                                       " must be in range [2, 65599]");
  }
}

TEST(ChunkHeaderTest, MessageHeaderOfEachFormat) {
  ChunkHeaderFields h;
  h.timestamp = 0x010203;
  h.timestamp_delta = 23;
  h.message_length = 0x000405;
  h.message_type_id = 20;
  h.message_stream_id = 1;
  ChunkHeaderFields big = h;
  big.timestamp = 0xFFFFFF;
  big.timestamp_delta = 0x01000000;

  struct Case {
    const char* name;
    uint8_t fmt;
    ChunkHeaderFields fields;
    Bytes bytes;
  };
  // clang-format off
  const Case cases[] = {
      {"fmt 0", 0, h, {0x03, /*ts*/ 0x01, 0x02, 0x03, /*len*/ 0x00, 0x04, 0x05, /*type*/ 0x14,
                       /*stream id, little-endian*/ 0x01, 0x00, 0x00, 0x00}},
      {"fmt 1", 1, h, {0x43, /*delta*/ 0x00, 0x00, 0x17, /*len*/ 0x00, 0x04, 0x05, /*type*/ 0x14}},
      {"fmt 2", 2, h, {0x83, /*delta*/ 0x00, 0x00, 0x17}},
      {"fmt 3", 3, h, {0xC3}},
      // 0xFFFFFF and above: the marker, then the 4-byte extended timestamp.
      {"fmt 0 extended", 0, big, {0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0x05, 0x14,
                                  0x01, 0x00, 0x00, 0x00, /*ext*/ 0x00, 0xFF, 0xFF, 0xFF}},
      {"fmt 2 extended", 2, big, {0x83, 0xFF, 0xFF, 0xFF, /*ext*/ 0x01, 0x00, 0x00, 0x00}},
      {"fmt 3", 3, big, {0xC3}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Header(c.fmt, 3, c.fields), c.bytes) << c.name;

  // A fmt 3 chunk after an extended header repeats its extended timestamp.
  uint8_t buf3[kMaxChunkHeaderSize];
  auto n3 = EncodeChunkHeader(3, 3, big, buf3, 0x01000000u);
  ASSERT_TRUE(n3);
  EXPECT_EQ(Bytes(buf3, buf3 + *n3), (Bytes{0xC3, 0x01, 0x00, 0x00, 0x00}));

  uint8_t buf[kMaxChunkHeaderSize];
  auto bad = EncodeChunkHeader(4, 3, h, buf);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Unexpected fmt");
}

// One message on a chunk stream: its header values and how many chunks it takes.
struct Msg {
  uint32_t timestamp;
  uint32_t length;
  uint8_t type;
  uint32_t stream;
  int chunks = 1;
};

// The formats chosen, chunk by chunk, for consecutive messages on one chunk
// stream; `delta` collects the timestamp field a fmt 1 or 2 header carries.
std::vector<int> Formats(const std::vector<Msg>& msgs, std::vector<uint32_t>* fields = nullptr) {
  OutgoingChunkState s;
  std::vector<int> out;
  for (const Msg& m : msgs) {
    s.current.timestamp = m.timestamp;
    s.current.message_length = m.length;
    s.current.message_type_id = m.type;
    s.current.message_stream_id = m.stream;
    s.new_chunk = true;
    for (int i = 0; i < m.chunks; ++i) {
      const int fmt = ChooseChunkFormat(s);
      out.push_back(fmt);
      if (fields != nullptr) {
        fields->push_back(fmt == 0 ? s.current.timestamp : s.current.timestamp_delta);
      }
    }
  }
  return out;
}

TEST(ChunkHeaderTest, SilentAudioCadenceUsesFmt3WhileTheDeltaRepeats) {
  // The AAC sequence header, then frames at 0, 23, 46, 69, 92, 116, 139 ms.
  std::vector<Msg> msgs = {{0, 4, 8, 1}};
  for (uint32_t ts : {0, 23, 46, 69, 92, 116, 139}) msgs.push_back({ts, 8, 8, 1});
  std::vector<uint32_t> fields;
  EXPECT_EQ(Formats(msgs, &fields), (std::vector<int>{0, 1, 2, 3, 3, 3, 2, 2}));
  EXPECT_EQ(fields, (std::vector<uint32_t>{0, 0, 23, 23, 23, 23, 24, 23}));
}

TEST(ChunkHeaderTest, TracksTheExtendedTimestampForTheFmt3ChunksAfterIt) {
  OutgoingChunkState s;
  s.current = {0x01000000, 0, 10000, 9, 1};
  EXPECT_EQ(ChooseChunkFormat(s), 0);
  EXPECT_EQ(s.extended, 0x01000000u);
  EXPECT_EQ(ChooseChunkFormat(s), 3);  // continuation: repeats it
  EXPECT_EQ(s.extended, 0x01000000u);
  s.current.timestamp += 33;
  s.current.message_length = 20;
  s.new_chunk = true;
  EXPECT_EQ(ChooseChunkFormat(s), 1);  // delta 33: no extended timestamp any more
  EXPECT_FALSE(s.extended);
}

TEST(ChunkHeaderTest, ChoosesTheFormatByWhatChanged) {
  struct Case {
    const char* name;
    std::vector<Msg> msgs;
    std::vector<int> formats;
  };
  const Case cases[] = {
      {"continuation chunks are fmt 3", {{0, 10000, 9, 1, 3}}, {0, 3, 3}},
      {"identical message follows as fmt 3 throughout",
       {{0, 300, 9, 1, 3}, {0, 300, 9, 1, 3}},
       {0, 3, 3, 3, 3, 3}},
      {"new length gives fmt 1", {{0, 10, 9, 1}, {33, 20, 9, 1}}, {0, 1}},
      {"new type gives fmt 1", {{0, 10, 9, 1}, {33, 10, 8, 1}}, {0, 1}},
      {"lower timestamp gives fmt 0", {{0, 10, 9, 1}, {100, 10, 9, 1}, {50, 10, 9, 1}}, {0, 2, 0}},
      {"new message stream gives fmt 0", {{0, 10, 20, 0}, {0, 10, 20, 1}}, {0, 0}},
      {"first message is fmt 0 whatever its timestamp", {{0xFFFFFFFF, 10, 9, 1}}, {0}},
      // After a fmt 0 header with a timestamp other than 0 the next message
      // states its delta (fmt 2), from then on fmt 3 again.
      {"fmt 2 right after a fmt 0 at a non-zero time",
       {{100, 10, 9, 1}, {100, 10, 9, 1}, {100, 10, 9, 1}},
       {0, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(Formats(c.msgs), c.formats) << c.name;

  std::vector<uint32_t> fields;
  Formats({{0, 10, 9, 1}, {100, 10, 9, 1}, {50, 10, 9, 1}}, &fields);
  EXPECT_EQ(fields.back(), 50u) << "fmt 0 carries the absolute timestamp";
}

// A fake clock across the 32-bit wrap of RTMP time (about 49.7 days into one
// connection): pictures every 33 ms, silent audio every 23 ms, each on its
// own chunk stream. The wire keeps counting modulo 2^32 with the same small
// deltas, and what a receiver adds up from them lands on the sender's times.
TEST(ChunkHeaderTest, TimestampsWrapModulo2To32WithContinuousDeltas) {
  struct Case {
    const char* name;
    std::vector<uint32_t> times;  // ms, as the publisher stamps them (low 32 bits)
    std::vector<int> formats;
    std::vector<uint32_t> fields;  // fmt 0: timestamp (extended beyond 0xFFFFFF), else the delta
  };
  // clang-format off
  const Case cases[] = {
      {"video steps over the wrap",
       {0xFFFFFFBD, 0xFFFFFFDE, 0xFFFFFFFF, 0x00000020, 0x00000041},
       {0, 2, 3, 3, 3},
       {0xFFFFFFBD, 33, 33, 33, 33}},
      {"audio lands exactly on the wrap",
       {0xFFFFFFD2, 0xFFFFFFE9, 0x00000000, 0x00000017},
       {0, 2, 3, 3},
       {0xFFFFFFD2, 23, 23, 23}},
      {"an uneven step across the wrap states its delta",
       {0xFFFFFFDE, 0xFFFFFFFF, 0x00000021, 0x00000042},
       {0, 2, 2, 2},
       {0xFFFFFFDE, 33, 34, 33}},
      {"a step back of less than half the range is still a step back",
       {0x00000100, 0x00000200, 0x00000150},
       {0, 2, 0},
       {0x100, 0x100, 0x150}},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::vector<Msg> msgs;
    for (uint32_t ts : c.times) msgs.push_back({ts, 500, 9, 1});
    std::vector<uint32_t> fields;
    EXPECT_EQ(Formats(msgs, &fields), c.formats) << c.name;
    EXPECT_EQ(fields, c.fields) << c.name;
    // A receiver adds each delta to the last timestamp, modulo 2^32.
    uint32_t clock = 0;
    std::vector<uint32_t> received;
    for (size_t i = 0; i < fields.size(); ++i) {
      clock = c.formats[i] == 0 ? fields[i] : clock + fields[i];
      received.push_back(clock);
    }
    EXPECT_EQ(received, c.times) << c.name;
  }
}

}  // namespace
}  // namespace qb::rtmp
