/*
 * Owns one dialed RTMP connection and its read task. DialWithDialer dials, handshakes under a read
 * deadline, creates control stream 0 and wires acknowledgements to it, and only then builds the
 * ClientConn, which starts ReadLoop. ReadLoop reads and dispatches messages until the streamer
 * stops or a handler fails. It then stores the ending error in last_err_, wakes WaitLastError and
 * breaks pending answers with that error. Connect and CreateStream refuse once that error is set.
 */
#include "rtmp/client_conn.h"

#include <chrono>
#include <exception>
#include <string>

namespace qb::rtmp {

ClientConn::ClientConn(std::unique_ptr<Conn> conn, std::shared_ptr<Stream> control)
    : conn_(std::move(conn)), control_(std::move(control)) {
  // This is started in the constructor body, after conn_ and control_ are set, because ReadLoop
  // uses conn_ at once.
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
  // The predicate reads the same field ReadLoop sets under mu_, so an end that comes before this
  // wait is not missed.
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
  auto stream = conn_->streams().At(r->StreamID);  // registered by the read task
  if (!stream) return stream.error();
  return stream->get();
}

Status ClientConn::Close() {
  std::lock_guard lock(close_mu_);
  // close_mu_ is held across the join, so a second caller waits for the first to finish and then
  // returns Ok.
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
        // Unknown message bodies are logged and skipped; any other handler error ends the loop.
        if (s.error().kind() == ErrorKind::kUnknownBody) {
          conn_->Log(LogLevel::kWarning, "Ignored unknown message body: Err = " + s.error().message());
          continue;
        }
        return s.error();
      }
      // The streamer stopped, so the result is its write error if it has one, else a kClosed
      // error.
      return streamer.Err().value_or(Error("Connection is closed", ErrorKind::kClosed));
    } catch (const std::exception& e) {
      // An exception from reading or handling ends the task like an error, with a "Panic: "
      // prefix.
      return Error::Wrap("Panic: ", Error(e.what()));
    }
  };
  Error end = run();
  {
    std::lock_guard lock(mu_);
    last_err_ = end;
    read_task_ended_.notify_all();
  }
  // last_err_ is already set at this point, so a caller released from an answer wait gets the
  // error state on its next Connect or CreateStream.
  conn_->answers().Break(std::move(end));
}

Result<std::unique_ptr<ClientConn>> DialWithDialer(const Dialer& dialer, std::string_view protocol,
                                                   std::string_view address, ConnConfig config) {
  if (protocol != "rtmp") return Error("Unknown protocol: " + std::string(protocol));
  auto socket = dialer.Dial(address);
  if (!socket) return socket.error();

  const HandshakeConfig handshake{config.SkipHandshakeVerification};
  const auto handshake_limit = config.Limits.Handshake;
  auto conn = std::make_unique<Conn>(std::move(*socket), std::move(config));
  // The deadline bounds only the handshake's reads. It is cleared right after, so the read task
  // later blocks without one.
  conn->io().SetReadDeadline(std::chrono::steady_clock::now() + handshake_limit);
  Status hs = HandshakeWithServer(conn->io(), conn->io(), handshake);
  conn->io().SetReadDeadline(std::nullopt);
  if (!hs) return Error::WithContext("Failed to handshake", hs.error());  // ~Conn closes

  auto control = conn->streams().Create(0);
  if (!control) return Error::WithContext("Failed to create control stream", control.error());
  (*control)->SetClientControlState(&conn->handler());
  Stream* s0 = control->get();
  // s0 stays owned by the control stream, which the ClientConn keeps until Close has joined the
  // read task that calls this writer.
  conn->streamer().SetControlStreamWriter(
      [s0](uint32_t csid, uint32_t timestamp, Message msg) {
        return s0->Write(csid, timestamp, std::move(msg));
      });
  return std::unique_ptr<ClientConn>(new ClientConn(std::move(conn), std::move(*control)));
}

}  // namespace qb::rtmp
