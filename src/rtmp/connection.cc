#include "rtmp/connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "core/log_buffer.h"

namespace qb::rtmp {
namespace {

size_t ReaderBufferSize(const ConnConfig& c) {
  if (c.reader_buffer_size == 0) return 4096;
  return static_cast<size_t>(std::max(c.reader_buffer_size, 16));
}

}  // namespace

void DiagnosticInfo(std::string_view message) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string line = FormatLogStamp(micros);
  line.append(" INFO ").append(message).push_back('\n');
  // Standard error that cannot take the line at once (its reader stalled)
  // loses it: the connection's task must not wait for it.
  pollfd ready{STDERR_FILENO, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) return;  // nowhere else to report it
    off += static_cast<size_t>(n);
  }
}

ChunkStreamer::ChunkStreamer(ByteSource& source, ByteSink& sink, size_t reader_buffer_size,
                             const StreamControlStateConfig& config)
    : config_(config.Normalized()),
      self_(config_),
      peer_(config_),
      reader_(source, reader_buffer_size, peer_, config_),
      writer_(sink, self_, config_) {}

void ChunkStreamer::SetControlStreamWriter(ControlStreamWriter w) {
  reader_.SetAckWriter(
      [w = std::move(w)](uint32_t total) -> Status { return w(2, 0, Ack{total}); });
}

Result<std::shared_ptr<Stream>> StreamRegistry::Create(uint32_t id) {
  std::lock_guard lock(mu_);
  if (streams_.count(id) != 0) {
    return Error("Stream already exists: StreamID = " + std::to_string(id));
  }
  if (static_cast<int64_t>(streams_.size()) >= max_streams_) {
    return Error("Creating message streams limit exceeded: Limit = " +
                 std::to_string(max_streams_));
  }
  auto s = std::make_shared<Stream>(id, conn_);
  streams_.emplace(id, s);
  return s;
}

Result<std::shared_ptr<Stream>> StreamRegistry::At(uint32_t id) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  if (it == streams_.end()) return Error("Stream is not found: StreamID = " + std::to_string(id));
  return it->second;
}

Status StreamRegistry::Delete(uint32_t id) {
  std::lock_guard lock(mu_);
  if (streams_.erase(id) == 0) return Error("Stream not exists: StreamID = " + std::to_string(id));
  return Ok();
}

Conn::Conn(Socket socket, ConnConfig config, std::unique_ptr<TlsIo> tls)
    : config_(std::move(config)),
      handler_(config_.handler != nullptr ? config_.handler : &default_handler_),
      socket_(std::move(socket)),
      io_(socket_.fd()),
      tls_(std::move(tls)),
      streamer_(source(), sink(), ReaderBufferSize(config_), config_.control_state),
      streams_(*this, config_.control_state.Normalized().max_message_streams) {}

Conn::~Conn() {
  Close();
  (void)CloseSocket();
}

void Conn::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (tls_) {
    tls_->SetReadDeadline(deadline);
  } else {
    io_.SetReadDeadline(deadline);
  }
}

void Conn::Log(LogLevel level, std::string_view line) const {
  if (config_.logger) config_.logger(level, line);
}

Status Conn::HandleMessage(ReceivedMessage msg) {
  auto stream = streams_.At(msg.stream_id);
  if (!stream) {
    if (config_.ignore_messages_on_not_exist_stream &&
        ignored_ < config_.ignore_messages_on_not_exist_stream_threshold) {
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
  answers_.Break(Error("Connection is closed", ErrorKind::kClosed));
  handler_->OnClose();
  streamer_.WaitWriters(
      std::chrono::steady_clock::now() + config_.limits.close, [this](uint32_t csid) {
        Log(LogLevel::kWarning, "Failed to wait writer: ID = " + std::to_string(csid));
      });
  streamer_.Close();
  socket_.Shutdown();
  streamer_.Join();
}

Status Conn::CloseSocket() { return socket_.Close(); }

ClientConn::ClientConn(std::unique_ptr<Conn> conn, std::shared_ptr<Stream> control)
    : conn_(std::move(conn)), control_(std::move(control)) {
  read_task_ = std::thread([this] { ReadLoop(); });
}

ClientConn::~ClientConn() { (void)Close(); }

Status ClientConn::CheckState() const {
  std::lock_guard lock(mu_);
  if (last_err_) return Error::WithContext("Client is in error state", *last_err_);
  return Ok();
}

std::optional<Error> ClientConn::LastError() const {
  std::lock_guard lock(mu_);
  return last_err_;
}

std::optional<Error> ClientConn::WaitLastError(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  read_task_ended_.wait_until(lock, deadline, [this] { return last_err_.has_value(); });
  return last_err_;
}

Status ClientConn::Connect(const NetConnectionConnect& body) {
  if (Status s = CheckState(); !s) return s;
  auto r = control_->Connect(body);
  if (!r) return r.error();
  return Ok();
}

Result<Stream*> ClientConn::CreateStream(const NetConnectionCreateStream& body,
                                         uint32_t chunk_size) {
  if (Status s = CheckState(); !s) return s.error();
  auto r = control_->CreateStream(body, chunk_size);
  if (!r) return r.error();
  auto stream = conn_->streams().At(r->stream_id);  // registered by the read task
  if (!stream) return stream.error();
  return stream->get();
}

Status ClientConn::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return Ok();
  closed_ = true;
  conn_->Close();
  if (read_task_.joinable()) read_task_.join();
  return conn_->CloseSocket();
}

void ClientConn::ReadLoop() {
  ChunkStreamer& streamer = conn_->streamer();
  auto run = [&]() -> Error {
    try {
      while (!streamer.Done()) {
        auto m = streamer.Read();
        if (!m) return m.error();
        Status s = conn_->HandleMessage(std::move(*m));
        if (s) continue;
        if (s.error().kind() == ErrorKind::kUnknownBody) {
          conn_->Log(LogLevel::kWarning,
                     "Ignored unknown message body: Err = " + s.error().message());
          continue;
        }
        return s.error();
      }
      return streamer.Err().value_or(Error("Connection is closed", ErrorKind::kClosed));
    } catch (const std::exception& e) {
      return Error::Wrap("Panic: ", Error(e.what()));
    }
  };
  Error end = run();
  {
    std::lock_guard lock(mu_);
    last_err_ = end;
    read_task_ended_.notify_all();
  }
  conn_->answers().Break(std::move(end));
}

Result<std::unique_ptr<ClientConn>> DialWithDialer(const Dialer& dialer, std::string_view protocol,
                                                   std::string_view address, ConnConfig config) {
  if (protocol != "rtmp") return Error("Unknown protocol: " + std::string(protocol));
  auto socket = dialer.Dial(address);
  if (!socket) return socket.error();

  const HandshakeConfig handshake{config.skip_handshake_verification};
  const auto handshake_deadline = std::chrono::steady_clock::now() + config.limits.handshake;
  std::unique_ptr<TlsIo> tls;
  if (config.tls) {
    auto session = TlsIo::Handshake(socket->fd(), config.tls_server_name, handshake_deadline);
    if (!session) return session.error();  // the socket closes with it
    tls = std::move(*session);
  }
  auto conn = std::make_unique<Conn>(std::move(*socket), std::move(config), std::move(tls));
  conn->SetReadDeadline(handshake_deadline);
  Status hs = HandshakeWithServer(conn->source(), conn->sink(), handshake);
  conn->SetReadDeadline(std::nullopt);
  if (!hs) return Error::WithContext("Failed to handshake", hs.error());  // ~Conn closes

  auto control = conn->streams().Create(0);
  if (!control) return Error::WithContext("Failed to create control stream", control.error());
  (*control)->SetClientControlState(&conn->handler());
  Stream* s0 = control->get();
  conn->streamer().SetControlStreamWriter([s0](uint32_t csid, uint32_t timestamp, Message msg) {
    return s0->Write(csid, timestamp, std::move(msg));
  });
  return std::unique_ptr<ClientConn>(new ClientConn(std::move(conn), std::move(*control)));
}

}  // namespace qb::rtmp
