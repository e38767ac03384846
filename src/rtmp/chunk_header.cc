#include "rtmp/chunk_header.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/byte_writer.h"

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
  if (fmt > 2 || ts < kExtendedTimestampMarker) return std::nullopt;
  return ts;
}

Result<size_t> EncodeChunkHeader(uint8_t fmt, uint32_t csid, const ChunkHeaderFields& h,
                                 uint8_t* out, std::optional<uint32_t> fmt3_extended) {
  if (Status s = CheckChunkStreamID(csid); !s) return s.error();
  if (fmt > 3) return Error("Unexpected fmt");
  // Every chunk passes here: the writer works in a buffer kept per thread, so
  // that a header costs no allocation once the first one has been written.
  thread_local std::vector<uint8_t> scratch;
  scratch.clear();
  scratch.reserve(kMaxChunkHeaderSize);
  ByteWriter w(std::move(scratch));
  const auto top = static_cast<uint8_t>(fmt << 6);
  if (csid <= 63) {
    w.put_u8(static_cast<uint8_t>(top | csid));
  } else if (csid <= 319) {
    w.put_u8(top);
    w.put_u8(static_cast<uint8_t>(csid - 64));
  } else {
    w.put_u8(static_cast<uint8_t>(top | 1));
    w.put_u8(static_cast<uint8_t>((csid - 64) % 256));
    w.put_u8(static_cast<uint8_t>((csid - 64) / 256));
  }
  std::optional<uint32_t> extended = fmt3_extended;
  if (fmt < 3) {
    const uint32_t ts = fmt == 0 ? h.timestamp : h.timestamp_delta;
    extended = ExtendedTimestampOf(fmt, h);
    w.put_u24(extended ? kExtendedTimestampMarker : ts);
    if (fmt <= 1) {
      w.put_u24(h.message_length);
      w.put_u8(h.message_type_id);
    }
    if (fmt == 0) w.put_u32_le(h.message_stream_id);
  }
  if (extended) w.put_u32(*extended);
  const size_t size = w.size();
  scratch = w.take();
  std::memcpy(out, scratch.data(), size);
  return size;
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
  if (cur.timestamp != last.timestamp || first_of_message) {
    // Timestamps are milliseconds modulo 2^32: after about 49.7 days on one
    // connection they wrap, and a step across the wrap is a small forward
    // delta, not a jump back. Only a step of half the range or more counts as
    // going back (RFC 1982 serial number arithmetic).
    const uint32_t step = cur.timestamp - last.timestamp;
    if (!s.sent_any || step >= 0x80000000u) {
      cur.timestamp_delta = 0;
      fmt = 0;
    } else {
      cur.timestamp_delta = step;
    }
  }
  s.new_chunk = false;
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
  if (!s.sent_any) fmt = 0;
  s.sent_any = true;
  if (fmt < 3) s.extended = ExtendedTimestampOf(fmt, cur);
  if (first_of_message) s.fmt3_ambiguous = fmt == 0 && cur.timestamp != 0;
  return fmt;
}

}  // namespace qb::rtmp
