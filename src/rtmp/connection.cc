/*
 * Runs a publishing RTMP client over one socket, optionally wrapped in TLS. Dial connects,
 * performs the handshake within one deadline, and starts ReadLoop on its own thread. Connect and
 * CreateStream go through Request, which records a single pending transaction id and waits on cv_
 * until HandleCommand on the read thread stores the matching answer. Publish only writes; its
 * status is later stored by HandleCommand and read through WaitPublishStatus. mu_ guards the
 * shared answer, status, stream and error state, and close_mu_ guards closed_. Break and the end
 * of ReadLoop set broken_, which wakes every wait early.
 */
#include "rtmp/connection.h"

#include <exception>
#include <string>
#include <utility>

#include "rtmp/handshake.h"

namespace qb::rtmp {
namespace {

constexpr uint32_t kControlChunkStreamID = 2;
constexpr uint32_t kCommandChunkStreamID = 3;
constexpr std::string_view kPublishCodePrefix = "NetStream.Publish.";

// A control message of one 32-bit value (Acknowledgement, Set Chunk Size).
Status WriteControl(ChunkWriter& writer, TypeID type, uint32_t v,
                    std::optional<uint32_t> announces_chunk_size = std::nullopt) {
  // Big-endian: 4096 becomes the bytes 00 00 10 00.
  const uint8_t body[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                           static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  // Control messages go on chunk stream 2 with timestamp 0 and message stream 0. For Set Chunk
  // Size, the announced size is passed on to the writer.
  return writer.Write(kControlChunkStreamID, 0, 0, static_cast<uint8_t>(type), body,
                      announces_chunk_size);
}

Error DecodeResultError(Error cause) {
  return Error::WithContext("Failed to decode result", std::move(cause));
}

// The info object of an onStatus or "_error" body (values after the
// transaction id: a null command object, then the info object). Members that
// are missing or not texts stay empty.
PublishStatus StatusOf(std::span<const amf0::Value> values) {
  // Only the first Object among the values is read; the leading null is skipped because it is not
  // an object. When no object is present, every field stays empty and error stays false.
  PublishStatus st;
  for (const amf0::Value& v : values) {
    const auto* obj = v.get_if<amf0::Object>();
    if (obj == nullptr) continue;
    for (const amf0::Member& m : obj->members) {
      const auto* text = m.value.get_if<std::string>();
      if (text == nullptr) continue;
      if (m.key == "level") st.level = *text;
      if (m.key == "code") st.code = *text;
      if (m.key == "description") st.description = *text;
    }
    break;
  }
  st.error = st.level == "error";
  return st;
}

}  // namespace

Connection::Connection(Socket socket, ConnOptions options, std::unique_ptr<TlsIo> tls)
    : options_(std::move(options)),
      socket_(std::move(socket)),
      io_(socket_.fd()),
      tls_(std::move(tls)),
      reader_(source(), 4096, options_.limits),
      writer_(sink()) {
  // The reader calls this with the byte total it has received, and it is sent as an
  // Acknowledgement.
  reader_.SetAckWriter(
      [this](uint32_t total) { return WriteControl(writer_, TypeID::kAck, total); });
}

Connection::~Connection() { (void)Close(); }

Result<std::unique_ptr<Connection>> Connection::Dial(std::string_view address,
                                                     ConnOptions options) {
  // The send timeout bounds every write. A single deadline then covers both the TLS and the RTMP
  // handshake.
  auto socket = DialTcp(address, options.dial);
  if (!socket) return socket.error();
  if (Status s = socket->SetSendTimeout(options.write); !s) return s.error();
  const auto deadline = std::chrono::steady_clock::now() + options.handshake;
  std::unique_ptr<TlsIo> tls;
  if (options.tls) {
    auto session = TlsIo::Handshake(socket->fd(), options.tls_server_name, deadline);
    if (!session) return session.error();  // the socket closes with it
    tls = std::move(*session);
  }
  std::unique_ptr<Connection> conn(
      new Connection(std::move(*socket), std::move(options), std::move(tls)));
  // The read deadline applies only during the handshake and is cleared afterwards, so ReadLoop can
  // block for as long as the server stays silent.
  conn->SetReadDeadline(deadline);
  Status hs = HandshakeWithServer(conn->source(), conn->sink());
  conn->SetReadDeadline(std::nullopt);
  if (!hs) return Error::WithContext("Failed to handshake", hs.error());  // ~Connection closes
  // The read thread starts only after a successful handshake. The raw pointer stays valid because
  // Close, which the destructor runs, joins the thread.
  conn->read_task_ = std::thread([c = conn.get()] { c->ReadLoop(); });
  return conn;
}

// With TLS, reads go through the session, so the deadline must be set there rather than on the
// plain socket.
void Connection::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (tls_) {
    tls_->SetReadDeadline(deadline);
  } else {
    io_.SetReadDeadline(deadline);
  }
}

Status Connection::CheckState() const {
  std::lock_guard lock(mu_);
  if (last_err_) return Error::WithContext("Client is in error state", *last_err_);
  return Ok();
}

Status Connection::Write(uint32_t csid, uint32_t timestamp, uint32_t stream_id, TypeID type,
                         std::span<const uint8_t> payload) {
  {
    // The descriptor may belong to someone else once closed.
    std::lock_guard lock(close_mu_);
    if (closed_) return Error("Connection is closed", ErrorKind::kClosed);
  }
  return writer_.Write(csid, timestamp, stream_id, static_cast<uint8_t>(type), payload);
}

Status Connection::WriteCommand(uint32_t stream_id, std::string_view name, int64_t transaction_id,
                                std::span<const amf0::Value> values) {
  // Commands go on chunk stream 3 with timestamp 0.
  auto body = EncodeCommand(name, transaction_id, values);
  if (!body) return body.error();
  return Write(kCommandChunkStreamID, 0, stream_id, TypeID::kCommandMessageAMF0, *body);
}

Status Connection::WriteData(uint32_t csid, uint32_t timestamp, uint32_t stream_id,
                             std::string_view name, std::span<const amf0::Value> values) {
  auto body = EncodeData(name, values);
  if (!body) return body.error();
  return Write(csid, timestamp, stream_id, TypeID::kDataMessageAMF0, *body);
}

// The caller must hold mu_. ready is checked before broken_, so an answer that arrived just before
// a close is still returned.
Status Connection::WaitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                           const std::string& what,
                           std::chrono::steady_clock::time_point deadline) {
  cv_.wait_until(lock, deadline, [&] { return ready() || broken_.has_value(); });
  if (ready()) return Ok();
  if (broken_) return Error::Wrap("Connection ended before " + what + ": ", *broken_);
  return Error("Timed out waiting for " + what, ErrorKind::kTimeout);
}

// Only one request can be outstanding; pending_ == -1 means none. pending_ is set and answer_
// cleared before writing, so an answer that arrives before the wait begins is still accepted.
Result<Connection::Answer> Connection::Request(std::string_view name, int64_t transaction_id,
                                               std::span<const amf0::Value> values) {
  const std::string ids = std::to_string(transaction_id);
  {
    std::lock_guard lock(mu_);
    if (pending_ != -1) return Error("Transaction already exists: TransactionID = " + ids);
    pending_ = transaction_id;
    answer_.reset();
  }
  Status written = WriteCommand(0, name, transaction_id, values);
  std::unique_lock lock(mu_);
  if (written) {
    written = WaitFor(
        lock, [this] { return answer_.has_value(); }, "the answer: TransactionID = " + ids,
        std::chrono::steady_clock::now() + options_.answer);
  }
  // Cleared on every path. An answer arriving after a timeout then matches no transaction, and
  // HandleCommand's error ends the read loop.
  pending_ = -1;
  if (!written) return written.error();
  return *std::exchange(answer_, std::nullopt);
}

Status Connection::Connect(const NetConnectionConnect& body) {
  if (Status s = CheckState(); !s) return s;
  // The answer body is decoded even for "_error", so the rejection message can include the
  // server's information.
  auto answer = Request("connect", kConnectTransactionID, body.ToValues());
  if (!answer) return answer.error();
  auto result = DecodeBodyConnectResult(answer->body);
  if (!result) return DecodeResultError(result.error());
  if (answer->name == "_error") {
    return Error("Connect is rejected: TransactionID = " + std::to_string(kConnectTransactionID) +
                 ", Result = " + DebugString(*result));
  }
  return Ok();
}

Result<uint32_t> Connection::CreateStream(uint32_t chunk_size) {
  if (Status s = CheckState(); !s) return s.error();
  const uint32_t current = writer_.ChunkSize();
  // A chunk size of 0, or one equal to the current size, sends no Set Chunk Size. Otherwise the
  // message is written before createStream, and values with the top bit set are refused.
  if (chunk_size != 0 && chunk_size != current) {
    if (chunk_size > 0x7FFFFFFF) return Error("chunksize > 0x7fffffff");
    if (Status s = WriteControl(writer_, TypeID::kSetChunkSize, chunk_size, chunk_size); !s) {
      return s.error();
    }
  }
  auto answer =
      Request("createStream", kCreateStreamTransactionID, NetConnectionCreateStream{}.ToValues());
  if (!answer) return answer.error();
  auto result = DecodeBodyCreateStreamResult(answer->body);
  if (!result) return DecodeResultError(result.error());
  if (answer->name == "_error") {
    return Error("CreateStream is rejected: TransactionID = " +
                 std::to_string(kCreateStreamTransactionID) + ", Result = " + DebugString(*result));
  }
  // Stream 0 is the control stream, so it cannot be the new stream.
  if (result->stream_id == 0) return Error("Stream already exists: StreamID = 0");
  return result->stream_id;
}

Status Connection::Publish(uint32_t stream_id, const NetStreamPublish& body) {
  // Only writes the command; the status is awaited separately through WaitPublishStatus.
  return WriteCommand(stream_id, "publish", kPublishTransactionID, body.ToValues());
}

Result<PublishStatus> Connection::WaitPublishStatus(
    std::chrono::steady_clock::time_point deadline) {
  // Only the first publish status is stored (see HandleCommand), and it stays available for later
  // calls.
  std::unique_lock lock(mu_);
  if (Status s = WaitFor(
          lock, [this] { return publish_status_.has_value(); }, "the publish status", deadline);
      !s) {
    return s.error();
  }
  return *publish_status_;
}

std::optional<Error> Connection::LastError() const {
  std::lock_guard lock(mu_);
  return last_err_;
}

std::optional<Error> Connection::WaitLastError(
    std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // Waits only for last_err_, which is set when ReadLoop ends. If the read task is still running
  // at the deadline, this returns nullopt.
  cv_.wait_until(lock, deadline, [this] { return last_err_.has_value(); });
  return last_err_;
}

void Connection::Break(Error cause) {
  std::lock_guard lock(mu_);
  // The first cause is kept and later ones are dropped, so waiters see why the connection first
  // broke.
  if (!broken_) broken_ = std::move(cause);
  cv_.notify_all();
}

// closed_ is set under close_mu_, so a later Write fails instead of using a descriptor that may be
// reused. The descriptor is closed only after the read thread is joined.
Status Connection::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return Ok();
  closed_ = true;
  Break(Error("Connection is closed", ErrorKind::kClosed));
  socket_.Shutdown();  // ends the read task's read and any write blocked in the socket
  if (read_task_.joinable()) read_task_.join();
  return socket_.Close();
}

void Connection::ReadLoop() {
  // Exceptions are turned into an error so that none escapes the thread function, which would call
  // std::terminate.
  auto run = [this]() -> Error {
    try {
      for (;;) {
        auto m = reader_.Read();
        if (!m) return m.error();
        Status s = Handle(std::move(*m));
        // Commands or data without a decoder are skipped; any other error ends the loop.
        if (s || s.error().kind() == ErrorKind::kUnknownBody) continue;
        return s.error();
      }
    } catch (const std::exception& e) {
      return Error::Wrap("Panic: ", Error(e.what()));
    }
  };
  Error end = run();
  std::lock_guard lock(mu_);
  // last_err_ always records how the loop ended. broken_ keeps an earlier cause, such as Close's
  // kClosed error.
  last_err_ = end;
  if (!broken_) broken_ = std::move(end);
  cv_.notify_all();
}

Status Connection::Handle(ReceivedMessage msg) {
  {
    std::lock_guard lock(mu_);
    // Only the control stream 0 and the stream created by CreateStream are accepted; anything else
    // ends the read loop.
    if (msg.stream_id != 0 && msg.stream_id != publishing_stream_) {
      return Error("Specified stream is not created yet: StreamID = " +
                   std::to_string(msg.stream_id));
    }
  }
  if (const auto* c = std::get_if<SetChunkSize>(&msg.message)) {
    return reader_.SetChunkSize(c->chunk_size);
  }
  if (const auto* w = std::get_if<WinAckSize>(&msg.message)) {
    return reader_.SetAckWindowSize(w->size);
  }
  if (const auto* cmd = std::get_if<CommandMessage>(&msg.message)) {
    return HandleCommand(msg.stream_id, *cmd);
  }
  if (const auto* data = std::get_if<DataMessage>(&msg.message)) {
    return DecodeDataBody(data->name, data->body);
  }
  // User control events, acknowledgements, bandwidth and media: a publisher
  // answers none of them.
  return Ok();
}

Status Connection::HandleCommand(uint32_t stream_id, const CommandMessage& cmd) {
  // Publish has no transaction: its refusal is an "_error" with its id.
  const bool publish_refused =
      cmd.command_name == "_error" && cmd.transaction_id == kPublishTransactionID;
  if (publish_refused || cmd.command_name == "onStatus") {
    auto values = amf0::DecodeAll(cmd.body);
    // A refusal whose body does not decode still counts, as an empty status with error set.
    if (!values && !publish_refused) return values.error();
    PublishStatus st = values ? StatusOf(*values) : PublishStatus{};
    if (publish_refused) st.error = true;
    // Another onStatus (play, unpublish notices) is not publish's answer.
    if (publish_refused || st.code.starts_with(kPublishCodePrefix)) {
      std::lock_guard lock(mu_);
      // Only the first matching status is kept; later ones still wake waiters.
      if (!publish_status_) publish_status_ = std::move(st);
      cv_.notify_all();
    }
    if (publish_refused) return Ok();
    // A handled onStatus still returns kUnknownBody, which ReadLoop skips.
    return UnknownCommandBodyError(cmd.command_name, cmd.transaction_id, *values);
  }
  if (cmd.command_name == "_result" || cmd.command_name == "_error") {
    std::lock_guard lock(mu_);
    // Answers come on the control stream, to the one command awaited.
    if (stream_id != 0 || cmd.transaction_id != pending_ || answer_) {
      return Error::WithContext(
          "Got response to the unexpected transaction",
          Error("Transaction is not found: TransactionID = " + std::to_string(cmd.transaction_id)));
    }
    // The new stream is known before anything the server sends on it next.
    if (pending_ == kCreateStreamTransactionID && cmd.command_name == "_result") {
      // If decoding fails or gives stream 0, publishing_stream_ is left unchanged, and
      // CreateStream reports the problem when it decodes the same body.
      if (auto r = DecodeBodyCreateStreamResult(cmd.body); r && r->stream_id != 0) {
        publishing_stream_ = r->stream_id;
      }
    }
    answer_ = Answer{cmd.command_name, cmd.body};
    cv_.notify_all();
    return Ok();
  }
  // Any other command name ends as kUnknownBody, or as a decoding error if its body is malformed.
  return DecodeCommandBody(cmd.command_name, cmd.transaction_id, cmd.body);
}

}  // namespace qb::rtmp
