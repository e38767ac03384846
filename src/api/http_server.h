// The API's HTTP/1.1 server: one listener, one handler for every path and
// method. Connections wait for their next request head on the accept loop's
// thread; a request whose head is in is served on a worker thread, up to a
// bound. Request heads and answer heads are api/http_request_head.h's; the
// connection loop, the limits and request bodies are api/http_connection.h's.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/api_message.h"
#include "core/error.h"

namespace qb {

struct HttpServerLimits {
  size_t max_threads = 64;  // requests served at once
  // Connections open at once; at the cap, the one that has waited longest
  // for its next request is closed to make room.
  size_t max_connections = 256;
  std::chrono::milliseconds idle_timeout{5000};   // between requests on a connection
  std::chrono::milliseconds head_timeout{10000};  // request line and headers
  std::chrono::milliseconds body_timeout{10000};  // a request body, from the handler's start
  std::chrono::milliseconds write_timeout{5000};  // each write must make progress
  size_t max_head_bytes = 64 * 1024;
  // Bytes of unfinished request heads held over all waiting connections (as
  // much as 64 full heads); beyond it the longest-waiting of those connections
  // are closed.
  size_t max_held_head_bytes = 4 * 1024 * 1024;
  // A body the handler left unread is read and dropped up to this size so
  // the connection can carry another request; a larger one closes it.
  size_t max_drain_bytes = 256 * 1024;
  size_t max_requests_per_connection = 1000;
};

class HttpServer {
 public:
  // Runs on connection threads, several at once; must not throw.
  using Handler = std::function<void(const ApiRequest&, ApiResponse&)>;

  explicit HttpServer(Handler handler, HttpServerLimits limits = {});
  // Stops; the caller must have let Serve return first.
  ~HttpServer();

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host`:`port` (an empty host means every local address). Errors
  // read like "listen tcp 127.0.0.1:55001: bind: address already in use".
  Status Listen(const std::string& host, const std::string& port);
  // The bound port, after Listen.
  int port() const;
  // After Listen: whether only this machine can reach the listener (a
  // loopback address, not a wildcard or another interface's address).
  bool LoopbackOnly() const;

  // Accepts and serves connections until Stop. Fails only when accepting
  // fails for good ("accept tcp ...: ...").
  Status Serve();

  // From any thread: Serve returns once every connection has finished, which
  // is bounded by the limits (a handler that is running completes first).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace qb
