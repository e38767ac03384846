/*
 * Cuts one message into chunks of the current outgoing size and encodes each chunk's header from
 * its chunk stream's remembered state. Header and payload pieces go to the sink in gathered writes
 * of at most 256 chunks. The whole message is written under mu_, which also guards the header
 * state, the chunk size and the scratch buffers. A failed sink write is kept and returned by every
 * later call.
 */
#include "rtmp/chunk_writer.h"

#include <algorithm>
#include <string>

namespace qb::rtmp {
namespace {

// The message length field has 24 bits.
constexpr size_t kMaxMessageLength = 0xFFFFFF;
// Chunks handed to the sink in one gathered write: two pieces each, well
// within the kernel's limit of 1024 pieces per call.
constexpr size_t kChunksPerSinkWrite = 256;

}  // namespace

uint32_t ChunkWriter::ChunkSize() const {
  std::lock_guard lock(mu_);
  return chunk_size_;
}

Status ChunkWriter::Write(uint32_t csid, uint32_t timestamp, uint32_t stream_id, uint8_t type,
                          std::span<const uint8_t> payload,
                          std::optional<uint32_t> announces_chunk_size) {
  if (Status s = CheckChunkStreamID(csid); !s) return s;
  if (payload.size() > kMaxMessageLength) {
    return Error("Message is too large: Length = " + std::to_string(payload.size()));
  }
  std::lock_guard lock(mu_);
  if (err_) return *err_;

  OutgoingChunkState& state = streams_[csid];
  ChunkHeaderFields& cur = state.current;
  cur.timestamp = timestamp;
  cur.message_length = static_cast<uint32_t>(payload.size());
  cur.message_type_id = type;
  cur.message_stream_id = stream_id;
  state.new_chunk = true;

  // Ceiling division, with at least one chunk so that an empty message still sends its header:
  // 10000 bytes at 4096 give 3 chunks.
  const size_t chunks = std::max<size_t>(1, (payload.size() + chunk_size_ - 1) / chunk_size_);
  const size_t batch = std::min(chunks, kChunksPerSinkWrite);
  // Each batch slot has room for the longest header, and iov_ holds one header piece and one
  // payload piece per chunk.
  headers_.resize(batch * kMaxChunkHeaderSize);
  iov_.resize(2 * batch);
  size_t offset = 0;
  for (size_t done = 0; done < chunks;) {
    size_t count = 0;
    for (size_t i = 0; i < batch && done < chunks; ++i, ++done) {
      const uint8_t fmt = ChooseChunkFormat(state);
      // Only fmt 3 chunks are given state.extended to repeat; the other formats pass none.
      uint8_t* header = headers_.data() + i * kMaxChunkHeaderSize;
      // The chunk stream id was checked above and fmt is at most 3.
      const size_t header_size =
          *EncodeChunkHeader(fmt, csid, cur, header, fmt == 3 ? state.extended : std::nullopt);
      iov_[count++] = {header, header_size};
      // The last chunk takes the remainder: 10000 - 2 * 4096 = 1808.
      const size_t size = std::min<size_t>(chunk_size_, payload.size() - offset);
      iov_[count++] = {const_cast<uint8_t*>(payload.data() + offset), size};
      offset += size;
    }
    // The message may be partly sent by now, so the error is kept and no later Write reaches the
    // sink.
    if (Status s = sink_.WriteV(iov_.data(), static_cast<int>(count)); !s) {
      err_ = s.error();
      return s;
    }
  }
  // The new size is switched only after the whole message is written, so the Set Chunk Size
  // message itself goes out in the old size.
  if (announces_chunk_size) chunk_size_ = *announces_chunk_size;
  return Ok();
}

}  // namespace qb::rtmp
