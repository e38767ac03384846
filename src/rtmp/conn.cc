/*
 * Owns one RTMP connection: the socket, the SocketIo over its descriptor, the chunk streamer that
 * reads and writes through that I/O, and the registry of message streams. The read task hands each
 * received message to HandleMessage, which routes it to its stream or applies the policy for
 * unknown stream ids. Close first wakes answer waiters and informs the handler, then drains queued
 * writes within a time limit, stops the streamer and shuts the socket down. The descriptor itself
 * is only released by CloseSocket, which the destructor calls after Close.
 */
#include "rtmp/conn.h"

#include <algorithm>
#include <string>

namespace qb::rtmp {
namespace {

// 0 gives 4096, values below 16 are raised to 16 (5 becomes 16), and larger values are kept.
size_t ReaderBufferSize(const ConnConfig& c) {
  if (c.ReaderBufferSize == 0) return 4096;
  return static_cast<size_t>(std::max(c.ReaderBufferSize, 16));
}

}  // namespace

// Members are initialised in declaration order, which this relies on. default_handler_ exists
// before handler_ may point at it, io_ needs socket_'s descriptor, streamer_ needs io_, and
// streams_ receives the connection itself.
Conn::Conn(Socket socket, ConnConfig config)
    : config_(std::move(config)),
      handler_(config_.Handler != nullptr ? config_.Handler : &default_handler_),
      socket_(std::move(socket)),
      io_(socket_.fd()),
      streamer_(io_, io_, ReaderBufferSize(config_), config_.ControlState),
      streams_(*this, config_.ControlState.Normalized().MaxMessageStreams) {}

Conn::~Conn() {
  Close();
  (void)CloseSocket();
}

void Conn::Log(LogLevel level, std::string_view line) const {
  if (config_.Logger) config_.Logger(level, line);
}

Status Conn::HandleMessage(ReceivedMessage msg) {
  // For an unknown stream id with threshold 2, the first two messages are logged and skipped, and
  // the third ends the read task.
  auto stream = streams_.At(msg.stream_id);
  if (!stream) {
    if (config_.IgnoreMessagesOnNotExistStream &&
        ignored_ < config_.IgnoreMessagesOnNotExistStreamThreshold) {
      ++ignored_;
      Log(LogLevel::kWarning, "Messages are received on not exist streams: StreamID = " +
                                  std::to_string(msg.stream_id) +
                                  ", MessageType = " + std::string(KindName(msg.message)));
      return Ok();
    }
    return Error("Specified stream is not created yet: StreamID = " +
                 std::to_string(msg.stream_id));
  }
  return (*stream)->Handle(msg.chunk_stream_id, msg.timestamp, std::move(msg.message));
}

void Conn::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Waiters are woken before the slow steps below, so that no answer wait stays blocked during the
  // drain.
  answers_.Break(Error("Connection is closed", ErrorKind::kClosed));
  handler_->OnClose();
  // The deadline is computed once, so all writers together get at most Limits.Close. Writers still
  // busy when it passes are only logged.
  streamer_.WaitWriters(std::chrono::steady_clock::now() + config_.Limits.Close,
                        [this](uint32_t csid) {
                          Log(LogLevel::kWarning,
                              "Failed to wait writer: ID = " + std::to_string(csid));
                        });
  streamer_.Close();
  // Shutting the socket down unblocks the read task before Join waits for it.
  socket_.Shutdown();
  streamer_.Join();
}

Status Conn::CloseSocket() { return socket_.Close(); }

}  // namespace qb::rtmp
