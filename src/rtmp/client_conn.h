// The RTMP client: dial a server, connect, create a stream, publish on it.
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
#pragma once

#include <memory>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "rtmp/command_bodies.h"
#include "rtmp/handshake.h"
#include "rtmp/conn.h"
#include "rtmp/conn_config.h"
#include "rtmp/socket.h"
#include "rtmp/stream.h"

namespace qb::rtmp {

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

// Dials `address` ("host:port") over TCP with `dialer`, performs the handshake
// and starts the connection's tasks. `protocol` must be "rtmp" ("Unknown
// protocol: %s"). Errors: the dialer's, unchanged; "Failed to handshake: ..."
// around the handshake's; "Failed to create control stream: ...". Nothing is
// left open on failure.
Result<std::unique_ptr<ClientConn>> DialWithDialer(const Dialer& dialer, std::string_view protocol,
                                                   std::string_view address, ConnConfig config);

}  // namespace qb::rtmp
