// The write side of the chunk stream: one writer per outgoing chunk stream and
// the write scheduling that cuts queued messages into chunks and writes them,
// interleaved chunk by chunk in queue order, each chunk gathered (header and
// payload) into one socket write as soon as it is formed.
//
// Who writes: one chunk at a time is formed and written by whoever holds the
// wire. A caller that has just queued a message takes the wire when it is
// free and goes on scheduling on its own task for as long as the socket takes
// chunks without blocking, at most until its own message is out; anything a
// write would block on is left to the scheduler task, which waits for the
// socket. So a Write never blocks on the socket, and a steady stream costs no
// task switch per message. When nothing else is queued, such a caller passes
// several chunks of its message to the socket in one gathered call; each
// chunk still goes to the socket in the call that forms it.
//
// Threads: Write and WaitWriters are called by any task (the publisher's, and
// the read task for acknowledgements). One lock guards the writer table, the
// queue, the wire and every writer's state outside the wire holder's hands.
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
  uint32_t stream_id = 0;
  Message msg;
};

// The queue holds at most one entry per busy chunk stream; a caller that finds
// it full waits for room.
inline constexpr size_t kWriteQueueCapacity = 64;
// A caller writing its own message with nothing else queued hands up to this
// many of its chunks to the socket in one gathered call.
inline constexpr size_t kMaxChunksPerCall = 16;

class ChunkWriter {
 public:
  // Starts the scheduler task. `self` holds this side's chunk size, read for
  // every chunk formed.
  ChunkWriter(ByteSink& sink, StreamControlState& self, const StreamControlStateConfig& config);
  // Stops and joins the scheduler; the caller must first have woken a blocked
  // sink write (Socket::Shutdown). Not while a Write runs.
  ~ChunkWriter();
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Queues one message on chunk stream `csid` and returns; the message may not
  // be on the wire yet. Waits up to `limit` for the previous message of that
  // chunk stream to have been written completely. Errors:
  //   "Failed to prepare chunk writer: ..." (csid out of range, too many
  //   chunk streams); "Failed to wait chunk writer: ..." around the writer's
  //   own write error, the scheduler's error, "Connection is closed" (kClosed)
  //   once the scheduler has stopped, or the time-out (kTimeout); the codec's
  //   encoding error; "Message is too large: Length = <n>" beyond 16,777,215
  //   bytes. Once the scheduler has stopped, every Write fails at once. A
  //   failed Write leaves nothing queued. A socket error met while this call
  //   writes is reported by the next use, like one met by the scheduler task.
  Status Write(std::chrono::nanoseconds limit, uint32_t csid, uint32_t timestamp, ChunkMessage msg);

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
    // Owned by the wire holder while the writer is queued or in flight.
    OutgoingChunkState state;
    std::vector<uint8_t> body;                     // the message being sent
    size_t sent = 0;                               // payload bytes in completed chunks
    std::optional<uint32_t> announces_chunk_size;  // a Set Chunk Size message
    // The chunk being written: its header, and how much of header + payload
    // has gone out.
    uint8_t header[kMaxChunkHeaderSize];
    size_t header_size = 0;
    size_t payload_size = 0;
    size_t written = 0;
    // Guarded by mu_.
    bool free = true;         // no message in flight
    uint64_t generation = 0;  // counts the messages taken
    std::optional<Error> last_err;
  };

  void Run();
  // Takes the next chunk to write: the unfinished one first, else the next
  // writer in the queue, whose next chunk is formed. Wire holder, under mu_.
  StreamWriter* TakeWorkLocked(bool* fresh);
  Status FormChunk(StreamWriter& w);
  // Writes the rest of `w`'s current chunk. Returns true when all of it went
  // out (its payload then counts as sent), false when the socket took only
  // part of it (non-blocking only).
  Result<bool> WriteChunk(StreamWriter& w, bool blocking);
  // Without blocking, writes `w`'s freshly formed chunk and up to
  // kMaxChunksPerCall - 1 further chunks of its message in one gathered call.
  // Returns true when all of them went out; otherwise the first chunk not
  // completely out becomes `w`'s current chunk. Continuation chunks formed
  // but not written are simply formed again later (fmt 3 changes no state).
  Result<bool> WriteChunks(StreamWriter& w);
  // After `w`'s current chunk went out: requeue the writer or finish its message.
  void ChunkDoneLocked(StreamWriter* w);
  void FailLocked(StreamWriter* w, Error err);
  void StopLocked(std::optional<Error> err);
  Error StoppedError(const StreamWriter* w) const;

  ByteSink& sink_;
  StreamControlState& self_;
  const StreamControlStateConfig config_;

  mutable std::mutex mu_;
  // Separate wake-ups, so that a chunk written wakes nobody who waits for
  // something else: the scheduler waits for work, callers for a free writer
  // (or the scheduler's end), callers for room in the queue.
  std::condition_variable work_cv_;
  mutable std::condition_variable done_cv_;
  std::condition_variable room_cv_;
  std::map<uint32_t, std::unique_ptr<StreamWriter>> writers_;
  std::deque<StreamWriter*> queue_;
  bool wire_busy_ = false;              // a task is forming or writing a chunk
  StreamWriter* unfinished_ = nullptr;  // a chunk partly written, to finish first
  bool sink_unsent_ = false;            // the sink kept bytes back (ByteSink::HasUnsent)
  bool stopped_ = false;
  std::optional<Error> err_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace qb::rtmp
