// The read side of the chunk stream: reads chunks from the server, puts their
// payloads back together per chunk stream and returns each completed message,
// decoded. Sends window acknowledgements as bytes arrive. Used by one task
// only (the connection's read task).
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "rtmp/chunk_header.h"
#include "rtmp/io.h"
#include "rtmp/message.h"

namespace qb::rtmp {

// The largest chunk size a Set Chunk Size can bring into effect: no message
// can be longer than the 24-bit length field.
inline constexpr uint32_t kChunkSizeCeiling = 0xFFFFFF;

// What the server may make the reader hold: at most max_chunk_streams chunk
// streams, max_message_size bytes of unfinished messages over all of them,
// max_command_message_size bytes per message that is decoded (amf0::Decoder
// then holds at most 8 times that).
struct StreamControlStateConfig {
  uint32_t max_chunk_size = kChunkSizeCeiling;
  // A server uses a handful; each one costs the reader a little memory.
  int64_t max_chunk_streams = 64;
  int32_t max_ack_window_size = 0x7FFFFFFF;
  uint32_t max_message_size = 0xFFFFFF;
  // Every message but audio and video: commands, data, control. A publisher
  // never needs more; a larger one is refused from its header, before a
  // byte of it is kept or decoded.
  uint32_t max_command_message_size = 64 * 1024;
};

// One complete incoming message.
struct ReceivedMessage {
  uint32_t chunk_stream_id = 0;
  uint32_t timestamp = 0;  // ms
  uint32_t stream_id = 0;  // message stream id
  Message message;
};

class ChunkReader {
 public:
  // Sends an Acknowledgement carrying `total_read_bytes`.
  using AckWriter = std::function<Status(uint32_t total_read_bytes)>;

  // Reads ahead up to `buffer_size` bytes; `config` holds the limits.
  ChunkReader(ByteSource& source, size_t buffer_size, const StreamControlStateConfig& config);

  // Set before the first Read; without one no acknowledgement is sent.
  void SetAckWriter(AckWriter ack) { ack_ = std::move(ack); }

  // Reads chunks until one completes a message and returns it decoded.
  // Errors: the source's read errors ("EOF" when the server closed between
  // chunks); "Failed to prepare chunk reader: Creating chunk streams limit
  // exceeded(Reader): Limit = <n>"; "Exceeded configured max message size:
  // Limit = <n>, Value = <n>" (also for the bytes of unfinished messages over
  // all chunk streams, "... in unfinished messages"); "Exceeded configured
  // max command message size: Limit = <n>, Value = <n>" for a message other
  // than audio or video, from its header; "Panic: invalid state" for a chunk that brings no
  // bytes (its header leaves nothing missing); an acknowledgement's write
  // error; the codec's decoding errors.
  Result<ReceivedMessage> Read();

  // Bytes consumed after the handshake, wrapping at 2^32.
  uint32_t TotalReadBytes() const { return total_read_bytes_; }

  // The server's chunk size (128 until it announces one) and acknowledgement
  // window (2,147,483,647 bytes: an acknowledgement every 1 GiB, in practice
  // never), as the server announces them. A chunk size is first limited to
  // 16,777,215; above max_chunk_size it fails with "Exceeded configured max
  // chunk size: Limit = <n>, Value = <n>", a window above
  // max_ack_window_size with "Exceeded configured max ack window size: Limit
  // = <n>, Value = <n>".
  Status SetChunkSize(uint32_t size);
  Status SetAckWindowSize(uint32_t size);
  uint32_t ChunkSize() const { return chunk_size_; }

 private:
  struct Incoming {
    ChunkHeaderFields fields;
    bool extended = false;  // the last fmt 0, 1 or 2 header had an extended timestamp
    std::vector<uint8_t> buf;
    bool completed = true;
  };

  // Exactly `n` bytes through the read-ahead buffer, counted for the
  // acknowledgements. Reads larger than the buffer go straight into `dst`.
  Status ReadCounted(uint8_t* dst, size_t n);

  ByteSource& source_;
  std::vector<uint8_t> read_ahead_;  // at least 16 bytes
  size_t read_ahead_begin_ = 0;
  size_t read_ahead_end_ = 0;
  StreamControlStateConfig config_;
  uint32_t chunk_size_ = 128;
  int32_t ack_window_size_ = 0x7FFFFFFF;
  AckWriter ack_;
  std::unordered_map<uint32_t, Incoming> readers_;
  size_t held_bytes_ = 0;  // of unfinished messages, over all chunk streams
  uint32_t total_read_bytes_ = 0;
  uint32_t fragment_read_bytes_ = 0;
};

}  // namespace qb::rtmp
