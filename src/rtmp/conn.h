// One RTMP connection: the socket, the chunk layer over it, the registry of
// message streams, the answer waits and the dispatch of incoming messages.
// The client's handle around it is ClientConn (rtmp/client_conn.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "core/error.h"
#include "rtmp/chunk_streamer.h"
#include "rtmp/conn_config.h"
#include "rtmp/socket.h"
#include "rtmp/streams.h"
#include "rtmp/transactions.h"

namespace qb::rtmp {

class Conn {
 public:
  // Takes the connected socket and starts the write scheduler.
  Conn(Socket socket, ConnConfig config);
  // Closes the connection (Close, then CloseSocket) if that has not happened.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ChunkStreamer& streamer() { return streamer_; }
  StreamRegistry& streams() { return streams_; }
  AnswerSignal& answers() { return answers_; }
  SocketIo& io() { return io_; }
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
  ChunkStreamer streamer_;
  StreamRegistry streams_;
  AnswerSignal answers_;
  std::mutex mu_;
  bool closed_ = false;       // guarded by mu_
  uint32_t ignored_ = 0;      // read task only
};

}  // namespace qb::rtmp
