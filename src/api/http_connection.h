// One accepted API connection as the server reads and writes it, and the
// body of the request being served on it. Everything here runs on the connection's
// own worker thread.
//
// Limits keep a slow or oversized client from holding a thread or memory for
// long: the request line and headers must arrive within a byte budget and a
// deadline, every wait also ends when the server stops, and a body is read
// only as far as a handler asks for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "api/api_message.h"
#include "api/http_request_head.h"
#include "core/error.h"

namespace qb {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ConnectionLimits {
  std::chrono::milliseconds idle_timeout{5000};   // wait for the next request
  std::chrono::milliseconds head_timeout{10000};  // request line and headers, whole
  std::chrono::milliseconds body_timeout{10000};  // body, whole, from the handler's start
  std::chrono::milliseconds write_timeout{5000};  // each write must make progress
  size_t max_head_bytes = 64 * 1024;
};

class ConnectionStream final {
 public:
  // Does not own `fd`; `stop_fd` turns readable when the server stops.
  // `unread` is what was received before (and not yet taken), `peer_closed`
  // whether the client's end had been seen already.
  ConnectionStream(int fd, int stop_fd, const ConnectionLimits& limits, std::string unread = {},
                   bool peer_closed = false);

  // Starts the byte budget of a request's line and headers, which must have
  // arrived by `head_deadline`.
  void BeginRequest(SteadyTime head_deadline);
  // What was received and not yet taken; the stream keeps none of it after.
  std::string TakeUnread();
  std::string_view unread() const { return std::string_view(buf_).substr(begin_, end_ - begin_); }
  // Reads one line of the request head into `line`, its "\n" included; at
  // the client's end, what came before it without one. False when nothing
  // more came, the head's byte budget is spent, its deadline passed, the
  // server stops or the socket failed.
  bool ReadHeadLine(std::string& line);
  // Reads body bytes, waiting until `deadline`. 0 only when the client ended
  // its side of the connection.
  Result<size_t> ReadBody(char* buf, size_t n, SteadyTime deadline);
  // Sends all of `bytes`; every send must make progress within the write
  // timeout. False when it did not, the server stops or the socket failed.
  bool Write(std::string_view bytes);
  // True once the client's end of the connection has been seen.
  bool peer_closed() const { return peer_closed_; }

 private:
  enum class Wait { kReady, kTimeout, kStopped, kFailed };
  Wait WaitFor(short events, SteadyTime deadline) const;
  // Receives into the empty buffer. >0 bytes, 0 at end, -1 on failure.
  ssize_t Fill(SteadyTime deadline);
  size_t TakeBuffered(char* out, size_t n);

  const int fd_;
  const int stop_fd_;
  const ConnectionLimits limits_;
  std::string buf_;  // [begin_, end_) not yet taken
  size_t begin_ = 0;
  size_t end_ = 0;
  bool peer_closed_ = false;
  size_t head_bytes_ = 0;
  SteadyTime head_deadline_{};
};

// The body of one request, framed by Content-Length or chunked transfer
// coding. A request that declares no body has an empty one.
class RequestBody final : public BodySource {
 public:
  RequestBody(ConnectionStream& stream, const HttpRequestHead& head, SteadyTime deadline);

  Result<size_t> Read(char* buf, size_t n) override;

  // Reads and discards the rest of the body, at most `max_bytes` of it.
  // True when the body has been read to its end, so that the connection can
  // carry another request.
  bool Drain(size_t max_bytes);

  // False when Drain(max_bytes) is already known to fail: bad framing, or a
  // declared rest longer than `max_bytes`.
  bool Drainable(size_t max_bytes) const;

 private:
  enum class Mode { kLength, kChunked, kBroken };
  Result<std::string> ReadLine();
  Status ReadExact(char* buf, size_t n);
  Result<size_t> ReadChunked(char* buf, size_t n);

  ConnectionStream& stream_;
  const SteadyTime deadline_;
  Mode mode_ = Mode::kLength;
  std::string broken_reason_;
  uint64_t remaining_ = 0;  // bytes left of the body (kLength) or of the chunk (kChunked)
  bool chunk_started_ = false;
  bool done_ = false;
};

}  // namespace qb
