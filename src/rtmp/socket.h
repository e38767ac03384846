// TCP sockets for the RTMP client: an owner for the descriptor, the byte
// streams over it, and the dialer with its time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/unique_fd.h"
#include "rtmp/io.h"

namespace qb::rtmp {

// Owns one socket descriptor; closes it on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Ends both directions: wakes a task blocked reading or writing this socket
  // without giving up the descriptor, so no other task can see it reused.
  void Shutdown();
  // Closes the descriptor now; later calls do nothing.
  Status Close();
  // A blocking send that makes no progress for `limit` fails ("write: i/o
  // timeout", kind kTimeout) instead of waiting on.
  Status SetSendTimeout(std::chrono::milliseconds limit);

 private:
  UniqueFd fd_;
};

// Reads and writes one socket. Writes use MSG_NOSIGNAL, so a vanished peer
// gives an error, never SIGPIPE, and block within the socket's send time
// limit (Socket::SetSendTimeout). Reads honour an optional deadline (used
// during the handshake); without one they block until data or the end.
class SocketIo : public ByteSource, public ByteSink {
 public:
  explicit SocketIo(int fd) : fd_(fd) {}

  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
  }

  Result<size_t> ReadSome(uint8_t* dst, size_t max) override;
  Status WriteV(iovec* iov, int count) override;

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Opens a TCP connection to "host:port" ("[v6]:port" for IPv6 literals);
// `timeout` bounds name resolution and connecting together. Errors read
// "dial tcp <address>: <cause>"; running out of time gives kind kTimeout.
Result<Socket> DialTcp(std::string_view address, std::chrono::milliseconds timeout);

}  // namespace qb::rtmp
