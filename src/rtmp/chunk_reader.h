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
#include "rtmp/stream_control_state.h"

namespace qb::rtmp {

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

  // `peer` holds the server's chunk size and window; `config` the limits.
  ChunkReader(ByteSource& source, size_t buffer_size, const StreamControlState& peer,
              const StreamControlStateConfig& config);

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
  const StreamControlState& peer_;
  StreamControlStateConfig config_;
  AckWriter ack_;
  std::unordered_map<uint32_t, Incoming> readers_;
  size_t held_bytes_ = 0;  // of unfinished messages, over all chunk streams
  uint32_t total_read_bytes_ = 0;
  uint32_t fragment_read_bytes_ = 0;
};

}  // namespace qb::rtmp
