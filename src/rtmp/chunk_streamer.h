// The chunk layer of one connection: this side's and the peer's control state,
// the write side (ChunkWriter, with its scheduler task) and the read side
// (ChunkReader, used by the connection's read task). Built after the TCP
// connect; the handshake runs on the raw socket before any chunk flows.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/error.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/io.h"
#include "rtmp/message.h"
#include "rtmp/stream_control_state.h"

namespace qb::rtmp {

class ChunkStreamer {
 public:
  // Writes a message on message stream 0 (the control stream); set by the
  // connection and used for acknowledgements.
  using ControlStreamWriter = std::function<Status(uint32_t csid, uint32_t timestamp, Message)>;

  // Starts the write scheduler task.
  ChunkStreamer(ByteSource& source, ByteSink& sink, size_t reader_buffer_size,
                const StreamControlStateConfig& config);

  // Queues one message (see ChunkWriter::Write).
  Status Write(std::chrono::nanoseconds limit, uint32_t csid, uint32_t timestamp,
               ChunkMessage msg) {
    return writer_.Write(limit, csid, timestamp, std::move(msg));
  }
  // Reads until one message is complete (see ChunkReader::Read). Read task only.
  Result<ReceivedMessage> Read() { return reader_.Read(); }

  void SetControlStreamWriter(ControlStreamWriter w);

  bool Done() const { return writer_.done(); }
  std::optional<Error> Err() const { return writer_.err(); }
  bool WaitDone(std::chrono::steady_clock::time_point deadline) const {
    return writer_.WaitDone(deadline);
  }
  // Stops the write scheduler; Join waits for its task to end.
  void Close() { writer_.Stop(); }
  void Join() { writer_.Join(); }
  void WaitWriters(std::chrono::steady_clock::time_point deadline,
                   const std::function<void(uint32_t csid)>& on_fail) {
    writer_.WaitWriters(deadline, on_fail);
  }

  StreamControlState& selfState() { return self_; }
  StreamControlState& peerState() { return peer_; }
  const ChunkReader& reader() const { return reader_; }

 private:
  StreamControlStateConfig config_;
  StreamControlState self_;
  StreamControlState peer_;
  ChunkReader reader_;
  ChunkWriter writer_;  // last: its task starts in its constructor
};

}  // namespace qb::rtmp
