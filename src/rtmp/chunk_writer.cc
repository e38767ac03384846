#include "rtmp/chunk_writer.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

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
  work_cv_.notify_all();
  done_cv_.notify_all();
  room_cv_.notify_all();
}

void ChunkWriter::FailLocked(StreamWriter* w, Error err) {
  w->last_err = err;
  w->free = true;
  StopLocked(std::move(err));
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
  return done_cv_.wait_until(lock, deadline, [this] { return stopped_; });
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
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu_);
    auto it = writers_.find(csid);
    if (it == writers_.end()) {
      if (static_cast<int64_t>(writers_.size()) >= config_.max_chunk_streams) {
        return Error::WithContext("Failed to prepare chunk writer",
                                  Error("Creating chunk streams limit exceeded(Writer): Limit = " +
                                        std::to_string(config_.max_chunk_streams)));
      }
      it = writers_.emplace(csid, std::make_unique<StreamWriter>(csid)).first;
    }
    w = it->second.get();
    if (!done_cv_.wait_until(lock, deadline, [&] { return stopped_ || w->free; })) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
      return WaitError(Error("timed out after " + std::to_string(ms) + " ms", ErrorKind::kTimeout));
    }
    if (stopped_) return WaitError(StoppedError(w));
    w->free = false;  // this caller owns the writer until it is queued
    generation = ++w->generation;
  }

  auto give_back = [&](Error e) -> Status {
    std::lock_guard lock(mu_);
    w->free = true;
    done_cv_.notify_all();
    return e;
  };

  const TypeID type = TypeIDOf(msg.msg);
  std::optional<uint32_t> announces;
  if (const auto* c = std::get_if<SetChunkSize>(&msg.msg)) announces = c->chunk_size;
  if (Status s = EncodeMessageInto(std::move(msg.msg), &w->body); !s) return give_back(s.error());
  if (w->body.size() > kMaxMessageLength) {
    return give_back(Error("Message is too large: Length = " + std::to_string(w->body.size())));
  }
  ChunkHeaderFields& cur = w->state.current;
  cur.timestamp = timestamp;
  cur.message_length = static_cast<uint32_t>(w->body.size());
  cur.message_type_id = static_cast<uint8_t>(type);
  cur.message_stream_id = msg.stream_id;
  w->state.new_chunk = true;
  w->sent = 0;
  w->announces_chunk_size = announces;

  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return stopped_ || queue_.size() < kWriteQueueCapacity; });
  if (stopped_) return WaitError(StoppedError(w));
  queue_.push_back(w);

  // Schedule on this task while the wire is free and the socket takes chunks
  // at once, until this message is out.
  while (!stopped_ && !wire_busy_ && (unfinished_ != nullptr || !queue_.empty()) &&
         w->generation == generation && !w->free) {
    bool fresh = false;
    StreamWriter* next = TakeWorkLocked(&fresh);
    const bool alone = fresh && queue_.empty();
    lock.unlock();
    Result<bool> out = false;
    if (Status formed = fresh ? FormChunk(*next) : Ok(); !formed) {
      out = formed.error();
    } else {
      out = alone ? WriteChunks(*next) : WriteChunk(*next, /*blocking=*/false);
    }
    const bool unsent = out && sink_.HasUnsent();  // still the wire holder here
    lock.lock();
    wire_busy_ = false;
    sink_unsent_ = unsent;
    if (!out) {
      FailLocked(next, out.error());
      return Ok();  // queued; the error comes with the next use
    }
    if (!*out) {
      unfinished_ = next;  // the socket is full: the scheduler finishes it
      break;
    }
    ChunkDoneLocked(next);
  }
  if (unfinished_ != nullptr || !queue_.empty() || sink_unsent_) work_cv_.notify_one();
  return Ok();
}

void ChunkWriter::WaitWriters(std::chrono::steady_clock::time_point deadline,
                              const std::function<void(uint32_t csid)>& on_fail) {
  std::unique_lock lock(mu_);
  std::vector<StreamWriter*> all;
  for (auto& [id, w] : writers_) all.push_back(w.get());
  for (StreamWriter* w : all) {
    const bool free = done_cv_.wait_until(lock, deadline, [&] { return stopped_ || w->free; });
    if (!free || (stopped_ && !w->free) || w->last_err) {
      lock.unlock();
      on_fail(w->csid);
      lock.lock();
    }
  }
}

ChunkWriter::StreamWriter* ChunkWriter::TakeWorkLocked(bool* fresh) {
  wire_busy_ = true;
  if (unfinished_ != nullptr) {
    *fresh = false;
    return std::exchange(unfinished_, nullptr);
  }
  *fresh = true;
  StreamWriter* w = queue_.front();
  if (queue_.size() >= kWriteQueueCapacity) room_cv_.notify_all();
  queue_.pop_front();
  return w;
}

Status ChunkWriter::FormChunk(StreamWriter& w) {
  const uint8_t fmt = ChooseChunkFormat(w.state);
  auto header_size = EncodeChunkHeader(fmt, w.csid, w.state.current, w.header,
                                       fmt == 3 ? w.state.extended : std::nullopt);
  if (!header_size) return header_size.error();
  w.header_size = *header_size;
  w.payload_size = std::min<size_t>(self_.ChunkSize(), w.body.size() - w.sent);
  w.written = 0;
  return Ok();
}

Result<bool> ChunkWriter::WriteChunk(StreamWriter& w, bool blocking) {
  const size_t total = w.header_size + w.payload_size;
  iovec iov[2];
  int count = 0;
  if (w.written < w.header_size) {
    iov[count++] = {w.header + w.written, w.header_size - w.written};
    if (w.payload_size > 0) iov[count++] = {w.body.data() + w.sent, w.payload_size};
  } else {
    const size_t off = w.written - w.header_size;
    iov[count++] = {w.body.data() + w.sent + off, w.payload_size - off};
  }
  try {
    if (blocking) {
      if (Status s = sink_.WriteV(iov, count); !s) return s.error();
      w.written = total;
    } else {
      auto n = sink_.TryWriteV(iov, count);
      if (!n) return n.error();
      w.written += *n;
    }
  } catch (const std::exception& e) {
    return Error::Wrap("Panic: ", Error(e.what()));
  }
  if (w.written < total) return false;
  w.sent += w.payload_size;
  return true;
}

Result<bool> ChunkWriter::WriteChunks(StreamWriter& w) {
  struct Piece {
    uint8_t header[kMaxChunkHeaderSize];
    size_t header_size;
    size_t offset;  // of the payload in the body
    size_t payload_size;
  };
  Piece pieces[kMaxChunksPerCall];
  iovec iov[2 * kMaxChunksPerCall];
  size_t count = 0;
  int iov_count = 0;
  const size_t chunk_size = self_.ChunkSize();
  size_t offset = w.sent;
  for (;;) {
    Piece& p = pieces[count];
    if (count == 0) {
      std::memcpy(p.header, w.header, w.header_size);
      p.header_size = w.header_size;
      p.payload_size = w.payload_size;
    } else {
      const uint8_t fmt = ChooseChunkFormat(w.state);  // a continuation: fmt 3
      auto n = EncodeChunkHeader(fmt, w.csid, w.state.current, p.header,
                                 fmt == 3 ? w.state.extended : std::nullopt);
      if (!n) return n.error();
      p.header_size = *n;
      p.payload_size = std::min(chunk_size, w.body.size() - offset);
    }
    p.offset = offset;
    iov[iov_count++] = {p.header, p.header_size};
    if (p.payload_size > 0) iov[iov_count++] = {w.body.data() + offset, p.payload_size};
    offset += p.payload_size;
    ++count;
    if (count == kMaxChunksPerCall || offset >= w.body.size()) break;
  }

  size_t taken = 0;
  try {
    auto n = sink_.TryWriteV(iov, iov_count);
    if (!n) return n.error();
    taken = *n;
  } catch (const std::exception& e) {
    return Error::Wrap("Panic: ", Error(e.what()));
  }
  for (size_t i = 0; i < count; ++i) {
    const Piece& p = pieces[i];
    const size_t size = p.header_size + p.payload_size;
    if (taken >= size) {
      taken -= size;
      w.sent = p.offset + p.payload_size;
      continue;
    }
    // The first chunk not completely out is the one to go on with.
    std::memcpy(w.header, p.header, p.header_size);
    w.header_size = p.header_size;
    w.payload_size = p.payload_size;
    w.written = taken;
    return false;
  }
  return true;
}

void ChunkWriter::ChunkDoneLocked(StreamWriter* w) {
  if (w->sent < w->body.size()) {
    queue_.push_back(w);
    return;
  }
  // A Set Chunk Size takes effect for every chunk formed after it was sent.
  if (w->announces_chunk_size) self_.SetOwnChunkSize(*w->announces_chunk_size);
  w->free = true;
  done_cv_.notify_all();
}

void ChunkWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [this] {
      return stopped_ ||
             (!wire_busy_ && (unfinished_ != nullptr || !queue_.empty() || sink_unsent_));
    });
    if (stopped_) return;
    if (unfinished_ == nullptr && queue_.empty()) {
      // Only bytes the sink kept back (TLS records) are left: send them.
      wire_busy_ = true;
      lock.unlock();
      Status flushed = sink_.Flush();
      lock.lock();
      wire_busy_ = false;
      sink_unsent_ = false;
      if (!flushed) {
        StopLocked(flushed.error());
        return;
      }
      continue;
    }
    bool fresh = false;
    StreamWriter* w = TakeWorkLocked(&fresh);
    lock.unlock();
    Status formed = fresh ? FormChunk(*w) : Ok();
    Result<bool> out = formed ? WriteChunk(*w, /*blocking=*/true) : Result<bool>(formed.error());
    lock.lock();
    wire_busy_ = false;
    if (!out) {
      FailLocked(w, out.error());
      return;
    }
    sink_unsent_ = false;  // a blocking write sends what the sink kept back first
    ChunkDoneLocked(w);
  }
}

}  // namespace qb::rtmp
