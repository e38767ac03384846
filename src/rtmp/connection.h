// The RTMP client's connection: dial a server, connect, create a stream,
// publish on it.
//
//   auto conn = DialWithDialer(Dialer{}, "rtmp", "a.rtmp.youtube.com:1935", ConnConfig{});
//   (*conn)->Connect(NetConnectionConnect{...});
//   auto stream = (*conn)->CreateStream({}, 4096);
//   (*stream)->Publish(NetStreamPublish{{}, key, "live"});
//   (*stream)->Write(6, ts, VideoMessage{std::move(payload)});
//   (*conn)->Close();
//
// Tasks per connection: the caller's, the read task (reads and dispatches
// incoming messages, writes acknowledgements) and the write scheduler task
// (the only writer to the socket). Every wait is bounded (ConnLimits, Dialer):
//   TCP connect and name resolution   10 s  (Dialer::Timeout)
//   handshake (S0, S1, S2 arriving)   10 s  (ConnLimits::Handshake)
//   answer to connect / createStream  10 s  (ConnLimits::Answer), and at once
//                                     when the connection is closed or its
//                                     read task ends
//   a write, for the previous message
//   of the same chunk stream           5 s  (ConnLimits::Write), and at once
//                                     once the write scheduler has stopped
//   Close, for messages already queued 3 s in all (ConnLimits::Close)
// Socket writes use MSG_NOSIGNAL: a vanished peer is an error, never SIGPIPE.
//
// Inside, one connection (Conn) owns the socket, the chunk layer over it
// (ChunkStreamer), the registry of its message streams (StreamRegistry), the
// answer waits and the dispatch of incoming messages; ClientConn is the
// caller's handle around it and runs its read task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/command_bodies.h"
#include "rtmp/handshake.h"
#include "rtmp/io.h"
#include "rtmp/message.h"
#include "rtmp/socket.h"
#include "rtmp/stream.h"
#include "rtmp/stream_control_state.h"
#include "rtmp/tls_io.h"

namespace qb::rtmp {

// Settings: the user handler, handshake and stream options, chunk limits,
// the diagnostic logger and the bounded waits.

// Receives incoming messages that no layer below handles. Called on the
// connection's read task (OnClose on the task that closes). Every operation of
// this base does nothing and returns no error.
class ConnHandler {
 public:
  virtual ~ConnHandler() = default;
  virtual Status OnUnknownMessage(uint32_t /*timestamp*/, const Message& /*msg*/) { return Ok(); }
  virtual Status OnUnknownCommandMessage(uint32_t /*timestamp*/, const CommandMessage& /*cmd*/) {
    return Ok();
  }
  virtual Status OnUnknownDataMessage(uint32_t /*timestamp*/, const DataMessage& /*data*/) {
    return Ok();
  }
  virtual void OnClose() {}
};

// The handler a connection uses when none is given.
class DefaultHandler final : public ConnHandler {};

enum class LogLevel { kDebug, kInfo, kWarning };

// The connection's diagnostics. Lines may quote what the server sent; they
// never contain what this client sent. Empty: everything is thrown away.
using ConnLogger = std::function<void(LogLevel level, std::string_view line)>;

// The bounded waits of a connection. Each ends with an error of kind kTimeout
// when it runs out, and at once (kind kClosed, or the read task's error) when
// the connection is closed or its read task ends first.
struct ConnLimits {
  // The whole handshake: S0, S1 and S2 must have arrived within this time.
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  // The answer ("_result" / "_error") to connect and to createStream.
  std::chrono::milliseconds answer{std::chrono::seconds(10)};
  // A write waits this long for the previous message of its chunk stream.
  std::chrono::milliseconds write{std::chrono::seconds(5)};
  // Close waits this long, in all, for messages already queued.
  std::chrono::milliseconds close{std::chrono::seconds(3)};
};

struct ConnConfig {
  // Not owned; must outlive the connection. nullptr: a DefaultHandler.
  ConnHandler* handler = nullptr;
  bool skip_handshake_verification = false;
  // When true, up to the threshold messages for message streams that do not
  // exist are logged and skipped instead of ending the read task.
  bool ignore_messages_on_not_exist_stream = false;
  uint32_t ignore_messages_on_not_exist_stream_threshold = 0;
  // Read-ahead over the socket; 0 gives 4096, anything else at least 16.
  int reader_buffer_size = 0;
  StreamControlStateConfig control_state;
  ConnLogger logger;
  ConnLimits limits;
  // RTMP inside TLS (rtmps): the handshake runs right after the TCP connect,
  // within the handshake limit, and the certificate is checked for
  // `tls_server_name` (TlsIo::Handshake).
  bool tls = false;
  std::string tls_server_name;
};

// The process's general diagnostic log on standard error: one stamped
// line per call, for the few events that must be visible even when a
// connection's own logger discards everything.

// Writes "<local time> INFO <message>\n" to standard error in one write, or
// not at all when standard error cannot take it at once.
void DiagnosticInfo(std::string_view message);

// The chunk layer of one connection: this side's and the peer's control
// state, the write side (ChunkWriter, with its scheduler task) and the read
// side (ChunkReader, used by the connection's read task). Built after the TCP
// connect; the handshake runs on the raw socket before any chunk flows.

class ChunkStreamer {
 public:
  // Writes a message on message stream 0 (the control stream); set by the
  // connection and used for acknowledgements.
  using ControlStreamWriter = std::function<Status(uint32_t csid, uint32_t timestamp, Message)>;

  // Starts the write scheduler task.
  ChunkStreamer(ByteSource& source, ByteSink& sink, size_t reader_buffer_size,
                const StreamControlStateConfig& config);

  // Queues one message (see ChunkWriter::Write).
  Status Write(std::chrono::nanoseconds limit, uint32_t csid, uint32_t timestamp,
               ChunkMessage msg) {
    return writer_.Write(limit, csid, timestamp, std::move(msg));
  }
  // Reads until one message is complete (see ChunkReader::Read). Read task only.
  Result<ReceivedMessage> Read() { return reader_.Read(); }

  void SetControlStreamWriter(ControlStreamWriter w);

  bool Done() const { return writer_.done(); }
  std::optional<Error> Err() const { return writer_.err(); }
  bool WaitDone(std::chrono::steady_clock::time_point deadline) const {
    return writer_.WaitDone(deadline);
  }
  // Stops the write scheduler; Join waits for its task to end.
  void Close() { writer_.Stop(); }
  void Join() { writer_.Join(); }
  void WaitWriters(std::chrono::steady_clock::time_point deadline,
                   const std::function<void(uint32_t csid)>& on_fail) {
    writer_.WaitWriters(deadline, on_fail);
  }

  StreamControlState& SelfState() { return self_; }
  StreamControlState& PeerState() { return peer_; }
  const ChunkReader& reader() const { return reader_; }

 private:
  StreamControlStateConfig config_;
  StreamControlState self_;
  StreamControlState peer_;
  ChunkReader reader_;
  ChunkWriter writer_;  // last: its task starts in its constructor
};

// The message streams of a connection by id. Streams are shared between
// the registry, the read task that dispatches to them and the callers that
// write on them; a stream lives as long as its connection.

class StreamRegistry {
 public:
  StreamRegistry(Conn& conn, int64_t max_streams) : conn_(conn), max_streams_(max_streams) {}

  // "Stream already exists: StreamID = <n>"; "Creating message streams limit
  // exceeded: Limit = <n>".
  Result<std::shared_ptr<Stream>> Create(uint32_t id);
  // "Stream is not found: StreamID = <n>".
  Result<std::shared_ptr<Stream>> At(uint32_t id) const;
  // "Stream not exists: StreamID = <n>".
  Status Delete(uint32_t id);

 private:
  Conn& conn_;
  const int64_t max_streams_;
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
};

// One RTMP connection: the socket, the chunk layer over it, the registry
// of message streams, the answer waits and the dispatch of incoming messages.

class Conn {
 public:
  // Takes the connected socket (and its TLS session, when given, through
  // which every byte then goes) and starts the write scheduler.
  Conn(Socket socket, ConnConfig config, std::unique_ptr<TlsIo> tls = nullptr);
  // Closes the connection (Close, then CloseSocket) if that has not happened.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ChunkStreamer& streamer() { return streamer_; }
  StreamRegistry& streams() { return streams_; }
  AnswerSignal& answers() { return answers_; }
  ByteSource& source() { return tls_ ? static_cast<ByteSource&>(*tls_) : io_; }
  ByteSink& sink() { return tls_ ? static_cast<ByteSink&>(*tls_) : io_; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  ConnHandler& handler() { return *handler_; }
  const ConnConfig& config() const { return config_; }
  void Log(LogLevel level, std::string_view line) const;

  // Read task: dispatches one incoming message to its stream. Errors end the
  // read task, except those of kind kUnknownBody (unknown command or data
  // names), which the read task logs and skips.
  Status HandleMessage(ReceivedMessage msg);

  // Marks the connection closed (a second call returns at once), wakes answer
  // waiters, tells the handler, waits up to the close limit (3 s) in all for
  // queued messages, stops the write scheduler and shuts the socket down,
  // which ends a blocked read. The descriptor stays open until CloseSocket, so
  // that a read task still using it never sees it reused.
  void Close();
  // Closes the descriptor; call once no task uses the socket any more.
  Status CloseSocket();

 private:
  ConnConfig config_;
  DefaultHandler default_handler_;
  ConnHandler* handler_;
  Socket socket_;
  SocketIo io_;
  std::unique_ptr<TlsIo> tls_;  // before streamer_, which uses it until it is gone
  ChunkStreamer streamer_;
  StreamRegistry streams_;
  AnswerSignal answers_;
  std::mutex mu_;
  bool closed_ = false;   // guarded by mu_
  uint32_t ignored_ = 0;  // read task only
};

// The caller's handle.

class ClientConn {
 public:
  // Closes the connection and waits for its tasks.
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  // connect on the control stream (Stream::Connect), result dropped. Fails
  // first with "Client is in error state: <read task error>" once the read
  // task has ended.
  Status Connect(const NetConnectionConnect& body = {});

  // createStream on the control stream (Stream::CreateStream), which
  // registers the stream with the id the server returned ("Stream already
  // exists: StreamID = 0" when it returned 0), and returns that stream. It
  // lives as long as this ClientConn. Fails first with "Client is in error
  // state: ..." as Connect.
  Result<Stream*> CreateStream(const NetConnectionCreateStream& body, uint32_t chunk_size);

  // The read task's error, once it has ended.
  std::optional<Error> LastError() const;
  // Waits until the read task has ended or `deadline` passed; LastError().
  std::optional<Error> WaitLastError(std::chrono::steady_clock::time_point deadline) const;

  // Closes the connection (Conn::Close), waits for the read task and closes
  // the socket, returning that close's error. Sends no RTMP message. Later
  // calls do nothing and return no error. Not from the read task.
  Status Close();

  // True once the write scheduler has stopped (a socket write failed, or
  // Close); waits at most until `deadline`.
  bool WaitWriterStopped(std::chrono::steady_clock::time_point deadline) const {
    return conn_->streamer().WaitDone(deadline);
  }

 private:
  friend Result<std::unique_ptr<ClientConn>> DialWithDialer(const Dialer&, std::string_view,
                                                            std::string_view, ConnConfig);
  explicit ClientConn(std::unique_ptr<Conn> conn, std::shared_ptr<Stream> control);
  void ReadLoop();
  Status CheckState() const;

  std::unique_ptr<Conn> conn_;
  std::shared_ptr<Stream> control_;
  mutable std::mutex mu_;
  mutable std::condition_variable read_task_ended_;
  std::optional<Error> last_err_;  // guarded by mu_
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  std::thread read_task_;
};

// Dials `address` ("host:port") over TCP with `dialer`, runs the TLS handshake
// when `config.tls` is set ("tls: ..." errors, TlsIo::Handshake), performs the
// RTMP handshake and starts the connection's tasks. `protocol` must be "rtmp" ("Unknown
// protocol: <text>"). Errors: the dialer's, unchanged; "Failed to handshake: ..."
// around the handshake's; "Failed to create control stream: ...". Nothing is
// left open on failure.
Result<std::unique_ptr<ClientConn>> DialWithDialer(const Dialer& dialer, std::string_view protocol,
                                                   std::string_view address, ConnConfig config);

}  // namespace qb::rtmp
