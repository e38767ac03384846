// The RTMP client of a publisher: dial a server, connect, create a stream,
// publish on it and write the stream's messages.
//
//   auto conn = Connection::Dial("a.rtmp.youtube.com:1935", ConnOptions{});
//   (*conn)->Connect(NetConnectionConnect{...});
//   auto id = (*conn)->CreateStream(4096);
//   (*conn)->Publish(*id, NetStreamPublish{{}, key, "live"});
//   (*conn)->Write(6, ts, *id, TypeID::kVideoMessage, payload);
//   (*conn)->Close();
//
// Tasks: the caller's, which writes its messages straight to the socket
// (ChunkWriter), and the read task, which reads what the server sends, hands
// the answers to the waiting caller and writes acknowledgements through the
// same writer. Every wait is bounded (ConnOptions):
//   TCP connect and name resolution   10 s  (dial)
//   TLS and RTMP handshakes           10 s  (handshake)
//   answer to connect / createStream  10 s  (answer), and at once when the
//                                     connection is closed or its read task ends
//   a socket write without progress    5 s  (write)
// Socket writes use MSG_NOSIGNAL: a vanished peer is an error, never SIGPIPE.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "rtmp/amf0.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/command_bodies.h"
#include "rtmp/message.h"
#include "rtmp/socket.h"
#include "rtmp/tls_io.h"

namespace qb::rtmp {

// Transaction ids this client uses.
inline constexpr int64_t kConnectTransactionID = 1;
inline constexpr int64_t kCreateStreamTransactionID = 2;
inline constexpr int64_t kPublishTransactionID = 0;

struct ConnOptions {
  std::chrono::milliseconds dial{std::chrono::seconds(10)};
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};
  std::chrono::milliseconds answer{std::chrono::seconds(10)};
  std::chrono::milliseconds write{std::chrono::seconds(5)};
  // RTMP inside TLS (rtmps): the TLS handshake runs right after the TCP
  // connect, within the handshake limit, and the certificate is checked for
  // `tls_server_name` (TlsIo::Handshake).
  bool tls = false;
  std::string tls_server_name;
  // What the server may make the reader hold.
  StreamControlStateConfig limits;
};

// The server's answer to publish: the info object of the first "onStatus"
// whose code begins with "NetStream.Publish.", or of an "_error" with
// publish's transaction id 0. Texts are as the server sent them (they may
// quote the publishing name).
struct PublishStatus {
  std::string level;  // "status", "error", "warning"
  std::string code;   // "NetStream.Publish.Start", "NetStream.Publish.BadName", ...
  std::string description;
  bool error = false;  // an "_error" answer, or level "error"
};

class Connection {
 public:
  // Dials `address` ("host:port", "[v6]:port") over TCP, runs the TLS
  // handshake when `options.tls` is set ("tls: ..." errors), performs the
  // RTMP handshake and starts the read task. Errors: the dialer's, unchanged
  // ("dial tcp <address>: <cause>"); "Failed to handshake: ..." around the
  // handshake's. Nothing is left open on failure.
  static Result<std::unique_ptr<Connection>> Dial(std::string_view address, ConnOptions options);

  // Closes the connection and waits for the read task.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "connect" with transaction id 1 on chunk stream 3, and waits for the
  // answer. Errors: "Client is in error state: <read task error>" once the
  // read task has ended; the write's; the wait's ("Connection ended before
  // the answer: TransactionID = 1: <cause>", "Timed out waiting for the
  // answer: TransactionID = 1", kTimeout); "Failed to decode result: ..."
  // around the answer decoder's error; for an "_error" answer "Connect is
  // rejected: TransactionID = 1, Result = <answer>".
  Status Connect(const NetConnectionConnect& body);

  // When `chunk_size` is not 0 and differs from the outgoing chunk size:
  // sends Set Chunk Size (chunk stream 2), which takes effect for every
  // chunk after it. Then
  // "createStream" with transaction id 2 on chunk stream 3, a null command
  // object, and waits. Returns the stream id the server chose. Errors as
  // Connect, "CreateStream is rejected: TransactionID = 2, Result =
  // <answer>" for "_error", "Stream already exists: StreamID = 0" when the
  // server returned the control stream's id.
  Result<uint32_t> CreateStream(uint32_t chunk_size);

  // "publish" with transaction id 0 on chunk stream 3 of `stream_id`; no
  // answer is awaited here (WaitPublishStatus).
  Status Publish(uint32_t stream_id, const NetStreamPublish& body);

  // Waits for the server's answer to publish, which the read task keeps from
  // the moment the stream exists, so it may already be there. Errors:
  // "Connection ended before the publish status: <cause>"; "Timed out
  // waiting for the publish status" (kTimeout).
  Result<PublishStatus> WaitPublishStatus(std::chrono::steady_clock::time_point deadline);

  // One message on chunk stream `csid` of message stream `stream_id`,
  // written before this returns (ChunkWriter::Write). Audio and video
  // payloads go to the socket from where they lie.
  Status Write(uint32_t csid, uint32_t timestamp, uint32_t stream_id, TypeID type,
               std::span<const uint8_t> payload);
  // A data message (AMF0): `name`, then `values`.
  Status WriteData(uint32_t csid, uint32_t timestamp, uint32_t stream_id, std::string_view name,
                   std::span<const amf0::Value> values);

  // The read task's error, once it has ended.
  std::optional<Error> LastError() const;
  // Waits until the read task has ended or `deadline` passed; LastError().
  std::optional<Error> WaitLastError(std::chrono::steady_clock::time_point deadline) const;

  // Ends every wait, shuts the socket down (which also ends a write blocked
  // in it), waits for the read task and closes the socket, returning that
  // close's error. Sends no RTMP message. Later calls do nothing and return
  // no error. Not from the read task.
  Status Close();

 private:
  struct Answer {
    std::string name;  // "_result" or "_error"
    std::vector<uint8_t> body;
  };

  Connection(Socket socket, ConnOptions options, std::unique_ptr<TlsIo> tls);
  ByteSource& source() { return tls_ ? static_cast<ByteSource&>(*tls_) : io_; }
  ByteSink& sink() { return tls_ ? static_cast<ByteSink&>(*tls_) : io_; }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  Status CheckState() const;
  // Writes command `name` with `transaction_id` and waits for its answer.
  Result<Answer> Request(std::string_view name, int64_t transaction_id,
                         std::span<const amf0::Value> values);
  Status WriteCommand(uint32_t stream_id, std::string_view name, int64_t transaction_id,
                      std::span<const amf0::Value> values);
  // Waits under `lock` until `ready` holds, the connection broke or the
  // deadline passed. Errors: "Connection ended before <what>: <cause>",
  // "Timed out waiting for <what>" (kTimeout).
  Status WaitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready,
                 const std::string& what, std::chrono::steady_clock::time_point deadline);

  void ReadLoop();
  // Read task: one incoming message. Errors end the read task, except those
  // of kind kUnknownBody (names nobody here answers), which are skipped.
  Status Handle(ReceivedMessage msg);
  Status HandleCommand(uint32_t stream_id, const CommandMessage& cmd);
  void Break(Error cause);

  const ConnOptions options_;
  Socket socket_;
  SocketIo io_;
  std::unique_ptr<TlsIo> tls_;  // before the reader and writer, which use it
  ChunkReader reader_;
  ChunkWriter writer_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_: what the read task hands to waiters, and why waits end.
  int64_t pending_ = -1;  // the transaction awaited, or -1
  std::optional<Answer> answer_;
  std::optional<uint32_t> publishing_stream_;
  std::optional<PublishStatus> publish_status_;
  std::optional<Error> broken_;    // closed, or the read task ended
  std::optional<Error> last_err_;  // the read task's end
  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  std::thread read_task_;
};

}  // namespace qb::rtmp
