/*
 * Puts incoming messages back together. Read parses each chunk's basic and message headers and
 * keeps one Incoming record per chunk stream. It appends the chunk's payload to that stream's
 * buffer and decodes the message once the buffer reaches the announced length. Every byte passes
 * through ReadCounted, which serves it from a read-ahead buffer and counts it; Read then calls the
 * acknowledgement writer each time half the window has arrived. SetChunkSize and SetAckWindowSize
 * change how much each chunk carries and how often acknowledgements go out. Size limits are
 * checked from the header, before payload bytes are stored.
 */
#include "rtmp/chunk_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/byte_reader.h"

namespace qb::rtmp {
namespace {

constexpr size_t kReadPiece = 64 * 1024;

// "Exceeded configured max <what>: Limit = <n>, Value = <n><where>".
Error Exceeded(std::string_view what, int64_t limit, uint64_t value, std::string_view where = "") {
  return Error("Exceeded configured max " + std::string(what) + ": Limit = " +
               std::to_string(limit) + ", Value = " + std::to_string(value) + std::string(where));
}

}  // namespace

ChunkReader::ChunkReader(ByteSource& source, size_t buffer_size,
                         const StreamControlStateConfig& config)
    : source_(source), read_ahead_(std::max<size_t>(buffer_size, 16)), config_(config) {}

Status ChunkReader::SetChunkSize(uint32_t size) {
  // The clamp comes before the limit check, so an announced 0xFFFFFFFF becomes 16,777,215 and
  // passes the default limit.
  size = std::min(size, kChunkSizeCeiling);
  if (size > config_.max_chunk_size) return Exceeded("chunk size", config_.max_chunk_size, size);
  chunk_size_ = size;
  return Ok();
}

Status ChunkReader::SetAckWindowSize(uint32_t size) {
  // Widening to int64_t lets a size above 2^31-1 compare correctly with the int32_t limit.
  if (static_cast<int64_t>(size) > config_.max_ack_window_size) {
    return Exceeded("ack window size", config_.max_ack_window_size, size);
  }
  ack_window_size_ = static_cast<int32_t>(size);
  return Ok();
}

Status ChunkReader::ReadCounted(uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (read_ahead_begin_ < read_ahead_end_) {
      const size_t take = std::min(n - got, read_ahead_end_ - read_ahead_begin_);
      std::memcpy(dst + got, read_ahead_.data() + read_ahead_begin_, take);
      read_ahead_begin_ += take;
      got += take;
      continue;
    }
    const size_t want = n - got;
    // A read at least as large as the read-ahead buffer bypasses it; smaller reads refill the
    // whole buffer.
    const bool direct = want >= read_ahead_.size();
    auto r = direct ? source_.ReadSome(dst + got, want)
                    : source_.ReadSome(read_ahead_.data(), read_ahead_.size());
    if (!r) return r.error();
    if (*r == 0) return EndOfStream(got);
    if (direct) {
      got += *r;
    } else {
      read_ahead_begin_ = 0;
      read_ahead_end_ = *r;
    }
  }
  // Both counters wrap modulo 2^32. `n` is counted only once the whole read has succeeded.
  total_read_bytes_ += static_cast<uint32_t>(n);
  fragment_read_bytes_ += static_cast<uint32_t>(n);
  return Ok();
}

Result<ReceivedMessage> ChunkReader::Read() {
  for (;;) {
    // Basic header.
    uint8_t b[11];
    if (Status s = ReadCounted(b, 1); !s) return s.error();
    const uint8_t fmt = b[0] >> 6;
    uint32_t csid = b[0] & 0x3F;
    if (csid == 0) {
      if (Status s = ReadCounted(b, 1); !s) return s.error();
      csid = b[0] + 64u;
    } else if (csid == 1) {
      if (Status s = ReadCounted(b, 2); !s) return s.error();
      // Example: bytes 0x01 0x00 0x01 give csid 0 + 256*1 + 64 = 320.
      csid = b[0] + 256u * b[1] + 64u;
    }

    auto it = readers_.find(csid);
    if (it == readers_.end()) {
      // Only a chunk stream not seen before counts against the limit; known ones are reused.
      if (static_cast<int64_t>(readers_.size()) >= config_.max_chunk_streams) {
        return Error::WithContext("Failed to prepare chunk reader",
                                  Error("Creating chunk streams limit exceeded(Reader): Limit = " +
                                        std::to_string(config_.max_chunk_streams)));
      }
      it = readers_.emplace(csid, Incoming{}).first;
    }
    Incoming& in = it->second;

    // Message header. A fmt 3 chunk has none; it repeats the extended
    // timestamp of the chunk stream's last fmt 0, 1 or 2 header, if that had one.
    static constexpr size_t kHeaderSize[] = {11, 7, 3, 0};
    ChunkHeaderFields h;
    if (fmt < 3) {
      if (Status s = ReadCounted(b, kHeaderSize[fmt]); !s) return s.error();
      // Every field below fits in the bytes just read, so no read can fail.
      ByteReader fields({b, kHeaderSize[fmt]});
      uint32_t ts = 0;
      (void)fields.read_u24(ts);
      if (fmt <= 1) (void)(fields.read_u24(h.message_length) && fields.read_u8(h.message_type_id));
      if (fmt == 0) (void)fields.read_u32_le(h.message_stream_id);
      // The flag is stored per chunk stream, so the fmt 3 chunks that follow know whether four
      // extra bytes come after their basic header.
      in.extended = ts == kExtendedTimestampMarker;
      if (in.extended) {
        if (Status s = ReadCounted(b, 4); !s) return s.error();
        ByteReader extended({b, 4});
        (void)extended.read_u32(ts);
      }
      (fmt == 0 ? h.timestamp : h.timestamp_delta) = ts;
    } else if (in.extended) {
      // These bytes repeat the stored extended timestamp and are read only to keep the stream
      // aligned.
      if (Status s = ReadCounted(b, 4); !s) return s.error();
    }

    // A completed record means this chunk starts a new message, so the previous payload is dropped
    // before new bytes are appended.
    if (in.completed) {
      in.buf.clear();
      in.completed = false;
    }
    if (fmt == 0) {
      in.fields.timestamp = h.timestamp;
      in.fields.message_stream_id = h.message_stream_id;
    }
    if (fmt <= 1) {
      in.fields.message_length = h.message_length;
      in.fields.message_type_id = h.message_type_id;
    }
    // A fmt 3 header leaves the delta alone, so a new message sent as fmt 3 reuses the previous
    // delta.
    if (fmt <= 2) in.fields.timestamp_delta = h.timestamp_delta;  // 0 for fmt 0
    if (in.fields.message_length > config_.max_message_size) {
      return Exceeded("message size", config_.max_message_size, in.fields.message_length);
    }
    const uint8_t type = in.fields.message_type_id;
    const bool media = type == static_cast<uint8_t>(TypeID::kAudioMessage) ||
                       type == static_cast<uint8_t>(TypeID::kVideoMessage);
    if (!media && in.fields.message_length > config_.max_command_message_size) {
      return Exceeded("command message size", config_.max_command_message_size,
                      in.fields.message_length);
    }
    const int64_t missing =
        static_cast<int64_t>(in.fields.message_length) - static_cast<int64_t>(in.buf.size());
    // A header announcing length 0 leaves nothing missing and ends here.
    if (missing <= 0) return Error::Wrap("Panic: ", Error("invalid state"));

    // Example: with chunk size 128, a 300-byte message arrives in chunks of 128, 128 and 44 bytes.
    const size_t n = std::min<size_t>(chunk_size_, static_cast<size_t>(missing));
    if (held_bytes_ + n > config_.max_message_size) {
      return Exceeded("message size", config_.max_message_size, held_bytes_ + n,
                      " in unfinished messages");
    }
    // The buffer grows with the bytes that arrive, never ahead of them by
    // more than a piece: a server that announces 16 MiB chunks and sends
    // little costs little.
    for (size_t left = n; left > 0;) {
      // The buffer grows by at most 64 KiB before those bytes are read, so its size follows what
      // actually arrived.
      const size_t take = std::min(left, kReadPiece);
      const size_t old = in.buf.size();
      in.buf.resize(old + take);
      if (Status s = ReadCounted(in.buf.data() + old, take); !s) return s.error();
      left -= take;
    }
    held_bytes_ += n;
    if (in.buf.size() == in.fields.message_length) {
      // For a fmt 0 message the delta is 0, so the absolute timestamp stands; otherwise the sum
      // wraps modulo 2^32.
      in.fields.timestamp += in.fields.timestamp_delta;
      in.completed = true;
      held_bytes_ -= in.buf.size();
    }

    // Example: with a window of 2,500,000, an acknowledgement goes out once 1,250,000 bytes have
    // arrived since the last one. The check runs once per chunk, so it can come up to one chunk
    // late.
    if (static_cast<int64_t>(fragment_read_bytes_) >= ack_window_size_ / 2) {
      if (ack_) {
        if (Status s = ack_(total_read_bytes_); !s) return s.error();
      }
      fragment_read_bytes_ = 0;
    }

    if (in.completed) {
      ReceivedMessage out;
      out.chunk_stream_id = csid;
      out.timestamp = in.fields.timestamp;
      out.stream_id = in.fields.message_stream_id;
      auto m = DecodeMessage(in.fields.message_type_id, in.buf);
      // Assigning an empty vector releases the buffer's storage, so a large message does not keep
      // memory on its chunk stream.
      in.buf = {};
      if (!m) return m.error();
      out.message = std::move(*m);
      return out;
    }
  }
}

}  // namespace qb::rtmp
