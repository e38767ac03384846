#include "rtmp/chunk_writer.h"

#include <algorithm>
#include <exception>
#include <string>

namespace qb::rtmp {
namespace {

// The message length field has 24 bits.
constexpr size_t kMaxMessageLength = 0xFFFFFF;

Error WaitError(Error cause) { return Error::WithContext("Failed to wait chunk writer", cause); }

}  // namespace

ChunkWriter::ChunkWriter(ByteSink& sink, StreamControlState& self,
                         const StreamControlStateConfig& config)
    : sink_(sink), self_(self), config_(config.Normalized()), thread_([this] { Run(); }) {}

ChunkWriter::~ChunkWriter() {
  Stop();
  Join();
}

void ChunkWriter::Stop() {
  std::lock_guard lock(mu_);
  StopLocked(std::nullopt);
}

void ChunkWriter::StopLocked(std::optional<Error> err) {
  if (!stopped_) {
    stopped_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

void ChunkWriter::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool ChunkWriter::done() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

std::optional<Error> ChunkWriter::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChunkWriter::WaitDone(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return stopped_; });
}

Error ChunkWriter::StoppedError(const StreamWriter* w) const {
  if (w != nullptr && w->last_err) return *w->last_err;
  if (err_) return *err_;
  return Error("Connection is closed", ErrorKind::kClosed);
}

Status ChunkWriter::Write(std::chrono::nanoseconds limit, uint32_t csid, uint32_t timestamp,
                          ChunkMessage msg) {
  if (Status s = CheckChunkStreamID(csid); !s) {
    return Error::WithContext("Failed to prepare chunk writer", s.error());
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  StreamWriter* w = nullptr;
  {
    std::unique_lock lock(mu_);
    auto it = writers_.find(csid);
    if (it == writers_.end()) {
      if (static_cast<int64_t>(writers_.size()) >= config_.MaxChunkStreams) {
        return Error::WithContext(
            "Failed to prepare chunk writer",
            Error("Creating chunk streams limit exceeded(Writer): Limit = " +
                  std::to_string(config_.MaxChunkStreams)));
      }
      it = writers_.emplace(csid, std::make_unique<StreamWriter>(csid)).first;
    }
    w = it->second.get();
    if (!cv_.wait_until(lock, deadline, [&] { return stopped_ || w->free; })) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      return WaitError(
          Error("timed out after " + std::to_string(ms) + " ms", ErrorKind::kTimeout));
    }
    if (stopped_) return WaitError(StoppedError(w));
    w->free = false;  // this caller owns the writer until it is queued
  }

  auto give_back = [&](Error e) -> Status {
    std::lock_guard lock(mu_);
    w->free = true;
    cv_.notify_all();
    return e;
  };

  const TypeID type = TypeIDOf(msg.Msg);
  std::optional<uint32_t> announces;
  if (const auto* c = std::get_if<SetChunkSize>(&msg.Msg)) announces = c->ChunkSize;
  if (Status s = EncodeMessageInto(std::move(msg.Msg), &w->body); !s) return give_back(s.error());
  if (w->body.size() > kMaxMessageLength) {
    return give_back(Error("Message is too large: Length = " + std::to_string(w->body.size())));
  }
  ChunkHeaderFields& cur = w->state.current;
  cur.timestamp = timestamp;
  cur.message_length = static_cast<uint32_t>(w->body.size());
  cur.message_type_id = static_cast<uint8_t>(type);
  cur.message_stream_id = msg.StreamID;
  w->state.new_chunk = true;
  w->sent = 0;
  w->announces_chunk_size = announces;

  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || queue_.size() < kWriteQueueCapacity; });
  if (stopped_) return WaitError(StoppedError(w));
  queue_.push_back(w);
  cv_.notify_all();
  return Ok();
}

void ChunkWriter::WaitWriters(std::chrono::steady_clock::time_point deadline,
                              const std::function<void(uint32_t csid)>& on_fail) {
  std::unique_lock lock(mu_);
  std::vector<StreamWriter*> all;
  for (auto& [id, w] : writers_) all.push_back(w.get());
  for (StreamWriter* w : all) {
    const bool free = cv_.wait_until(lock, deadline, [&] { return stopped_ || w->free; });
    if (!free || (stopped_ && !w->free) || w->last_err) {
      lock.unlock();
      on_fail(w->csid);
      lock.lock();
    }
  }
}

Status ChunkWriter::WriteOneChunk(StreamWriter& w) {
  const uint8_t fmt = ChooseChunkFormat(w.state);
  uint8_t header[kMaxChunkHeaderSize];
  auto header_size = EncodeChunkHeader(fmt, w.csid, w.state.current, header,
                                       fmt == 3 ? w.state.extended : std::nullopt);
  if (!header_size) return header_size.error();
  const size_t left = w.body.size() - w.sent;
  const size_t n = std::min<size_t>(self_.chunkSize(), left);
  iovec iov[2];
  iov[0] = {header, *header_size};
  iov[1] = {w.body.data() + w.sent, n};
  if (Status s = sink_.WriteV(iov, n > 0 ? 2 : 1); !s) return s;
  w.sent += n;
  return Ok();
}

void ChunkWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    StreamWriter* w = queue_.front();
    queue_.pop_front();
    cv_.notify_all();  // room in the queue
    lock.unlock();
    Status s = Ok();
    try {
      s = WriteOneChunk(*w);
    } catch (const std::exception& e) {
      s = Error::Wrap("Panic: ", Error(e.what()));
    }
    lock.lock();
    if (!s) {
      w->last_err = s.error();
      w->free = true;
      StopLocked(s.error());
      return;
    }
    if (w->sent < w->body.size()) {
      queue_.push_back(w);
      continue;
    }
    // A Set Chunk Size takes effect for every chunk formed after it was sent.
    if (w->announces_chunk_size) self_.SetOwnChunkSize(*w->announces_chunk_size);
    w->free = true;
    cv_.notify_all();
  }
}

}  // namespace qb::rtmp
