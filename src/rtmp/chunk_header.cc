/*
 * Checks chunk stream ids, writes chunk headers and chooses the format of each outgoing chunk.
 * ChooseChunkFormat compares the message being sent with the header last sent on its chunk stream
 * and updates that record, including the extended timestamp saved in OutgoingChunkState. Its
 * result goes to EncodeChunkHeader, together with that saved value for fmt 3 chunks. Both use
 * ExtendedTimestampOf, so they agree on when four extra bytes follow.
 */
#include "rtmp/chunk_header.h"

#include <string>

namespace qb::rtmp {

Status CheckChunkStreamID(uint32_t csid) {
  if (csid < kMinChunkStreamID || csid > kMaxChunkStreamID) {
    return Error("Chunk stream id is out of range: " + std::to_string(csid) +
                 " must be in range [2, 65599]");
  }
  return Ok();
}

std::optional<uint32_t> ExtendedTimestampOf(uint8_t fmt, const ChunkHeaderFields& h) {
  const uint32_t ts = fmt == 0 ? h.timestamp : h.timestamp_delta;
  // fmt 3 has no timestamp field of its own. A value of exactly 0xFFFFFF also counts as extended,
  // because the 3-byte field reserves it as the marker.
  if (fmt > 2 || ts < kExtendedTimestampMarker) return std::nullopt;
  return ts;
}

Result<size_t> EncodeChunkHeader(uint8_t fmt, uint32_t csid, const ChunkHeaderFields& h,
                                 uint8_t* out, std::optional<uint32_t> fmt3_extended) {
  if (Status s = CheckChunkStreamID(csid); !s) return s.error();
  if (fmt > 3) return Error("Unexpected fmt");
  uint8_t* p = out;
  auto put = [&p](uint32_t v, int bytes) {  // big-endian
    for (int i = bytes - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(v >> (8 * i));
  };
  const auto top = static_cast<uint8_t>(fmt << 6);
  // csid 300 takes two bytes (top, then 236); csid 1000 takes three (top|1, then 936%256=168, then
  // 936/256=3).
  if (csid <= 63) {
    *p++ = static_cast<uint8_t>(top | csid);
  } else if (csid <= 319) {
    *p++ = top;
    *p++ = static_cast<uint8_t>(csid - 64);
  } else {
    *p++ = static_cast<uint8_t>(top | 1);
    *p++ = static_cast<uint8_t>((csid - 64) % 256);
    *p++ = static_cast<uint8_t>((csid - 64) / 256);
  }
  // fmt 3 keeps the caller's value, because it has no fields from which to derive one.
  std::optional<uint32_t> extended = fmt3_extended;
  if (fmt < 3) {
    const uint32_t ts = fmt == 0 ? h.timestamp : h.timestamp_delta;
    extended = ExtendedTimestampOf(fmt, h);
    put(extended ? kExtendedTimestampMarker : ts, 3);
    if (fmt <= 1) {
      put(h.message_length, 3);
      *p++ = h.message_type_id;
    }
    if (fmt == 0) {
      for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(h.message_stream_id >> (8 * i));
    }
  }
  if (extended) put(*extended, 4);
  return static_cast<size_t>(p - out);
}

uint8_t ChooseChunkFormat(OutgoingChunkState& s) {
  ChunkHeaderFields& last = s.last;
  ChunkHeaderFields& cur = s.current;
  const bool first_of_message = s.new_chunk;

  uint8_t fmt = 2;
  if (cur.message_length != last.message_length || cur.message_type_id != last.message_type_id) {
    last.message_length = cur.message_length;
    last.message_type_id = cur.message_type_id;
    fmt = 1;
  }
  // The test runs on the first chunk of every message, so a new message always recomputes its
  // delta even at an unchanged timestamp.
  if (cur.timestamp != last.timestamp || first_of_message) {
    // Timestamps are milliseconds modulo 2^32: after about 49.7 days on one
    // connection they wrap, and a step across the wrap is a small forward
    // delta, not a jump back. Only a step of half the range or more counts as
    // going back (RFC 1982 serial number arithmetic).
    const uint32_t step = cur.timestamp - last.timestamp;
    // Example: 0xFFFFFFFF to 0x00000021 gives step 34, a forward delta; 0x200 to 0x150 gives
    // 0xFFFFFF50, which is at least 2^31, so fmt 0 follows.
    if (!s.sent_any || step >= 0x80000000u) {
      cur.timestamp_delta = 0;
      fmt = 0;
    } else {
      cur.timestamp_delta = step;
    }
  }
  s.new_chunk = false;
  // A continuation chunk reaches this point with an unchanged timestamp and delta, so it becomes
  // fmt 3 unless its length, type or stream changed.
  if (cur.timestamp_delta == last.timestamp_delta && fmt == 2 &&
      !(first_of_message && s.fmt3_ambiguous)) {
    fmt = 3;
  }
  last.timestamp_delta = cur.timestamp_delta;
  last.timestamp = cur.timestamp;
  if (cur.message_stream_id != last.message_stream_id) {
    last.message_stream_id = cur.message_stream_id;
    fmt = 0;
  }
  // The first header on a chunk stream must carry every field, whatever the comparisons above
  // gave.
  if (!s.sent_any) fmt = 0;
  s.sent_any = true;
  if (fmt < 3) s.extended = ExtendedTimestampOf(fmt, cur);
  // Only the first chunk of a message updates the flag, so its continuation chunks keep the value
  // their message's header set.
  if (first_of_message) s.fmt3_ambiguous = fmt == 0 && cur.timestamp != 0;
  return fmt;
}

}  // namespace qb::rtmp
