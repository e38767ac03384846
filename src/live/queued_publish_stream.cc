#include "live/queued_publish_stream.h"

#include <utility>

namespace qb {
namespace {

// Payload buffers kept for later messages: enough for the few messages that
// wait on a healthy link, so that a steady stream allocates nothing.
constexpr size_t kSpareBuffers = 16;

}  // namespace

QueuedPublishStream::QueuedPublishStream(std::unique_ptr<PublishStream> below,
                                         std::chrono::milliseconds close_drain)
    : below_(std::move(below)), close_drain_(close_drain) {
  sender_ = std::thread([this] { SendLoop(); });
}

QueuedPublishStream::~QueuedPublishStream() { Close(); }

Status QueuedPublishStream::WriteVideo(uint32_t ts, std::span<const uint8_t> payload) {
  return Push(Kind::kVideo, ts, payload, nullptr);
}

Status QueuedPublishStream::WriteAudio(uint32_t ts, std::span<const uint8_t> payload) {
  return Push(Kind::kAudio, ts, payload, nullptr);
}

Status QueuedPublishStream::WriteMetadata(const StreamMetadata& metadata) {
  return Push(Kind::kMetadata, 0, {}, &metadata);
}

Status QueuedPublishStream::Push(Kind kind, uint32_t ts, std::span<const uint8_t> payload,
                                 const StreamMetadata* metadata) {
  Message m;
  m.kind = kind;
  m.ts = ts;
  {
    std::lock_guard lock(mu_);
    if (error_) return *error_;
    if (closing_) return Error("Connection is closed", ErrorKind::kClosed);
    if (!spare_.empty()) {
      m.payload = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  // The copy is made without the lock: the sender may finish a write meanwhile.
  m.payload.assign(payload.begin(), payload.end());
  if (metadata != nullptr) m.metadata = *metadata;
  m.queued = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  bytes_ += static_cast<int64_t>(m.payload.size());
  waiting_.push_back(std::move(m));
  cv_.notify_all();
  return Ok();
}

SendBacklog QueuedPublishStream::Backlog() const {
  std::lock_guard lock(mu_);
  SendBacklog b;
  if (!waiting_.empty()) {
    b.oldest_ts = waiting_.front().ts;
    b.oldest_wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - waiting_.front().queued)
                           .count();
  }
  b.bytes = bytes_;
  return b;
}

int64_t QueuedPublishStream::WithdrawWaitingPictures() {
  std::lock_guard lock(mu_);
  if (waiting_.size() < 2) return 0;
  // The front message may be on its way out already: it stays.
  const auto is_picture = [](const Message& m) {
    return m.kind == Kind::kVideo && m.payload.size() >= 2 && m.payload[1] == 1;
  };
  int64_t withdrawn = 0;
  auto keep = waiting_.begin() + 1;
  for (auto it = waiting_.begin() + 1; it != waiting_.end(); ++it) {
    if (is_picture(*it)) {
      ++withdrawn;
      bytes_ -= static_cast<int64_t>(it->payload.size());
      Recycle(std::move(it->payload));
      continue;
    }
    if (keep != it) *keep = std::move(*it);
    ++keep;
  }
  // Erasing at the back leaves the front message where the sender reads it.
  waiting_.erase(keep, waiting_.end());
  return withdrawn;
}

Status QueuedPublishStream::WriteBelow(const Message& m) {
  switch (m.kind) {
    case Kind::kVideo:
      return below_->WriteVideo(m.ts, m.payload);
    case Kind::kAudio:
      return below_->WriteAudio(m.ts, m.payload);
    case Kind::kMetadata:
      return below_->WriteMetadata(m.metadata);
  }
  return Ok();
}

void QueuedPublishStream::Recycle(std::vector<uint8_t> buffer) {
  if (spare_.size() < kSpareBuffers && buffer.capacity() > 0) spare_.push_back(std::move(buffer));
}

void QueuedPublishStream::SendLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !waiting_.empty(); });
    if (waiting_.empty() || abandon_) return;
    // A deque's elements stay where they are while others are added behind.
    const Message& m = waiting_.front();
    lock.unlock();
    const Status st = WriteBelow(m);
    lock.lock();
    bytes_ -= static_cast<int64_t>(waiting_.front().payload.size());
    Recycle(std::move(waiting_.front().payload));
    waiting_.pop_front();
    if (!st) {
      // Nothing after a failed message may go out: the stream would have a hole.
      error_ = st.error();
      for (Message& rest : waiting_) Recycle(std::move(rest.payload));
      waiting_.clear();
      bytes_ = 0;
      cv_.notify_all();
      return;
    }
    cv_.notify_all();
  }
}

void QueuedPublishStream::Close() {
  if (closed_) return;
  closed_ = true;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, close_drain_, [this] { return waiting_.empty() || error_.has_value(); });
    abandon_ = true;
  }
  below_->Close();  // ends a write still blocked in the socket
  if (sender_.joinable()) sender_.join();
}

}  // namespace qb
