// Chunk headers: the basic header, the message header of each format, and the
// rules that choose the format of each outgoing chunk.
//
// Basic header, by chunk stream id (csid):
//   2..63         | fmt(2) csid(6) |
//   64..319       | fmt(2) 0(6) | csid-64 (1) |
//   320..65599    | fmt(2) 1(6) | (csid-64)%256 (1) | (csid-64)/256 (1) |
// Message header, by fmt (24-bit fields big-endian, stream id little-endian):
//   0  timestamp (3) | message length (3) | type id (1) | message stream id (4)
//   1  timestamp delta (3) | message length (3) | type id (1)
//   2  timestamp delta (3)
//   3  nothing
// A timestamp (fmt 0) or delta (fmt 1, 2) of 0xFFFFFF or more is written as
// 0xFFFFFF followed by a 4-byte big-endian extended timestamp. A fmt 3 chunk
// repeats that extended timestamp when the most recent fmt 0, 1 or 2 header of
// its chunk stream had one (servers such as nginx-rtmp read it there and lose
// the stream without it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"

namespace qb::rtmp {

inline constexpr uint32_t kMinChunkStreamID = 2;
inline constexpr uint32_t kMaxChunkStreamID = 65599;
inline constexpr uint32_t kExtendedTimestampMarker = 0xFFFFFF;
// Basic header (3) + fmt 0 message header (11) + extended timestamp (4).
inline constexpr size_t kMaxChunkHeaderSize = 18;

// "Chunk stream id is out of range: <n> must be in range [2, 65599]" unless
// csid is in that range.
Status CheckChunkStreamID(uint32_t csid);

// The header fields of one chunk stream, as last sent or received.
struct ChunkHeaderFields {
  uint32_t timestamp = 0;
  uint32_t timestamp_delta = 0;
  uint32_t message_length = 0;
  uint8_t message_type_id = 0;
  uint32_t message_stream_id = 0;
};

// Writes the basic header and the message header of format `fmt` into `out`
// (room for kMaxChunkHeaderSize bytes) and returns the number of bytes
// written. fmt 0 writes `h.timestamp`, fmt 1 and 2 write `h.timestamp_delta`;
// fmt 3 writes `fmt3_extended` as its extended timestamp when given. Fails for
// a csid out of range or "Unexpected fmt" for fmt > 3.
Result<size_t> EncodeChunkHeader(uint8_t fmt, uint32_t csid, const ChunkHeaderFields& h,
                                 uint8_t* out,
                                 std::optional<uint32_t> fmt3_extended = std::nullopt);

// The extended timestamp a header of format `fmt` (0, 1 or 2) with fields `h`
// carries, if any.
std::optional<uint32_t> ExtendedTimestampOf(uint8_t fmt, const ChunkHeaderFields& h);

// The state of one outgoing chunk stream that the format choice works on.
struct OutgoingChunkState {
  OutgoingChunkState() { last.timestamp = 0xFFFFFFFF; }

  ChunkHeaderFields last;     // the header last sent
  ChunkHeaderFields current;  // the message being sent; its delta is kept across chunks
  bool new_chunk = true;      // the next chunk is the first of a new message
  bool sent_any = false;      // a header has been sent on this chunk stream
  // The extended timestamp of the most recent fmt 0, 1 or 2 header, repeated
  // by the fmt 3 chunks that follow it.
  std::optional<uint32_t> extended;
  // Set after a fmt 0 header with a timestamp other than 0: receivers differ
  // on the delta that a fmt 3 header for a new message means right after a
  // fmt 0 one (0 or that timestamp), so the next message states its delta.
  bool fmt3_ambiguous = false;
};

// Chooses the format of the next chunk of `s.current` and records it as the
// last header sent (including `s.extended`). Call once per chunk; set `s.new_chunk` for the first
// chunk of every message. The rules, against the header last sent:
//   1. Start from 2; if the length or type id differs, use 1.
//   2. On a new message or a new timestamp: a lower timestamp gives delta 0
//      and fmt 0, otherwise the delta is the difference. Timestamps compare
//      modulo 2^32 (a step of less than 2^31 is forward), so the wrap after
//      49.7 days keeps the deltas continuous.
//   3. If the delta equals the last delta and the format is still 2, use 3.
//   4. If the message stream id differs, use 0.
// The first message on a chunk stream always gets fmt 0, continuation chunks
// fmt 3, and a message identical in length, type, stream and delta to the
// previous one fmt 3 throughout.
uint8_t ChooseChunkFormat(OutgoingChunkState& s);

}  // namespace qb::rtmp
