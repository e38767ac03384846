// The write side of the chunk stream: one writer per outgoing chunk stream and
// the write scheduler task that cuts queued messages into chunks and writes
// them, interleaved chunk by chunk in queue order, each chunk gathered (header
// and payload) into one socket write as soon as it is formed.
//
// Threads: Write and WaitWriters are called by any task (the publisher's, and
// the read task for acknowledgements); the scheduler task alone touches the
// sink. One lock guards the writer table, the queue and every writer's state
// outside the scheduler's hands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.h"
#include "rtmp/chunk_header.h"
#include "rtmp/io.h"
#include "rtmp/message.h"
#include "rtmp/stream_control_state.h"

namespace qb::rtmp {

// What is handed to the chunk layer: the message stream id and the message.
struct ChunkMessage {
  uint32_t StreamID = 0;
  Message Msg;
};

// The scheduler's queue holds at most one entry per busy chunk stream; a
// caller that finds it full waits for room.
inline constexpr size_t kWriteQueueCapacity = 64;

class ChunkWriter {
 public:
  // Starts the scheduler task. `self` holds this side's chunk size, read for
  // every chunk formed.
  ChunkWriter(ByteSink& sink, StreamControlState& self, const StreamControlStateConfig& config);
  // Stops and joins the scheduler; the caller must first have woken a blocked
  // sink write (Socket::Shutdown).
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Queues one message on chunk stream `csid` and returns; the message is not
  // on the wire yet. Waits up to `limit` for the previous message of that
  // chunk stream to have been written completely. Errors:
  //   "Failed to prepare chunk writer: ..." (csid out of range, too many
  //   chunk streams); "Failed to wait chunk writer: ..." around the writer's
  //   own write error, the scheduler's error, "Connection is closed" (kClosed)
  //   once the scheduler has stopped, or the time-out (kTimeout); the codec's
  //   encoding error; "Message is too large: Length = %d" beyond 16,777,215
  //   bytes. Once the scheduler has stopped, every Write fails at once. A
  //   failed Write leaves nothing queued.
  Status Write(std::chrono::nanoseconds limit, uint32_t csid, uint32_t timestamp,
               ChunkMessage msg);

  // Waits, with one common deadline, for each chunk stream's current message to
  // have been written; calls `on_fail(csid)` for each that cannot be waited for.
  void WaitWriters(std::chrono::steady_clock::time_point deadline,
                   const std::function<void(uint32_t csid)>& on_fail);

  // Gives the scheduler its stop signal (no error). It ends after the chunk it
  // is writing, if any; later writes fail at once.
  void Stop();
  // Waits for the scheduler task to end. Not from the scheduler itself.
  void Join();

  // True once the scheduler has stopped, for any reason.
  bool done() const;
  // The error the scheduler stopped with, if any.
  std::optional<Error> err() const;
  // Waits until the scheduler has stopped or the deadline passed; returns done().
  bool WaitDone(std::chrono::steady_clock::time_point deadline) const;

 private:
  struct StreamWriter {
    explicit StreamWriter(uint32_t id) : csid(id) {}
    const uint32_t csid;
    OutgoingChunkState state;    // scheduler-owned while queued
    std::vector<uint8_t> body;   // the message being sent
    size_t sent = 0;
    std::optional<uint32_t> announces_chunk_size;  // a Set Chunk Size message
    bool free = true;            // no message in flight; guarded by mu_
    std::optional<Error> last_err;  // guarded by mu_
  };

  void Run();
  Status WriteOneChunk(StreamWriter& w);
  void StopLocked(std::optional<Error> err);
  Error StoppedError(const StreamWriter* w) const;

  ByteSink& sink_;
  StreamControlState& self_;
  const StreamControlStateConfig config_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<uint32_t, std::unique_ptr<StreamWriter>> writers_;
  std::deque<StreamWriter*> queue_;
  bool stopped_ = false;
  std::optional<Error> err_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace qb::rtmp
