// A PublishStream whose messages wait in a queue and go to the stream below
// on a sender thread of their own, in order: the live push hands a picture
// over and goes back to the camera at once, however slow the uplink is. The
// push bounds what waits (CongestionGate skips pictures once the oldest
// waiting message is too far behind); Backlog() tells it how far that is.
//
// Threads: the push's task calls the Write methods, Backlog and Close; the
// sender thread calls the stream below. One mutex guards the queue; nothing
// is taken while it is held, and it is never held across a write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/error.h"
#include "live/publish_stream.h"

namespace qb {

class QueuedPublishStream final : public PublishStream {
 public:
  // Takes over `below`, whose writes may block (within its own write limit).
  // `close_drain`: how long Close lets what waits go out.
  explicit QueuedPublishStream(std::unique_ptr<PublishStream> below,
                               std::chrono::milliseconds close_drain = std::chrono::seconds(1));
  ~QueuedPublishStream() override;
  QueuedPublishStream(const QueuedPublishStream&) = delete;
  QueuedPublishStream& operator=(const QueuedPublishStream&) = delete;

  // Queue a copy of the message. Errors: the first write error of the stream
  // below, from then on; "Connection is closed" after Close.
  Status WriteVideo(uint32_t ts, std::span<const uint8_t> payload) override;
  Status WriteAudio(uint32_t ts, std::span<const uint8_t> payload) override;
  Status WriteMetadata(const StreamMetadata& metadata) override;

  SendBacklog Backlog() const override;
  int64_t WithdrawWaitingPictures() override;

  // Gives what waits up to `close_drain` to go out (none after a write
  // error), then closes the stream below, which ends a write blocked in it,
  // and waits for the sender thread. Later calls do nothing.
  void Close() override;

 private:
  enum class Kind : uint8_t { kVideo, kAudio, kMetadata };
  struct Message {
    Kind kind = Kind::kVideo;
    uint32_t ts = 0;
    std::vector<uint8_t> payload;
    StreamMetadata metadata;
    std::chrono::steady_clock::time_point queued;
  };

  Status Push(Kind kind, uint32_t ts, std::span<const uint8_t> payload,
              const StreamMetadata* metadata);
  void SendLoop();
  Status WriteBelow(const Message& m);
  // Under mu_: keeps a payload buffer for the next message.
  void Recycle(std::vector<uint8_t> buffer);

  std::unique_ptr<PublishStream> below_;
  const std::chrono::milliseconds close_drain_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. The front message is the one being written, if any; it
  // leaves the queue once written.
  std::deque<Message> waiting_;
  int64_t bytes_ = 0;
  std::vector<std::vector<uint8_t>> spare_;  // at most kSpareBuffers
  std::optional<Error> error_;
  bool closing_ = false;  // no more messages; the sender ends once drained
  bool abandon_ = false;  // the sender ends after the write in progress
  bool closed_ = false;   // the push's task only
  std::thread sender_;
};

}  // namespace qb
