#include "api/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>

#include "api/http_connection.h"
#include "api/http_request_head.h"
#include "api/worker_pool.h"
#include "core/text_format.h"
#include "core/unique_fd.h"

namespace qb {
namespace {

// An idle connection thread ends after this long.
constexpr auto kThreadIdleExit = std::chrono::seconds(30);
// After the last answer on a connection that we close, what the client still
// sends is read and dropped for this long, so that closing with unread input
// does not reset the connection before the client has read the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

// Drops what the client still sends, within the bounds above, then closes.
void LingeringClose(UniqueFd fd, ConnectionStream& stream) {
  ::shutdown(fd.get(), SHUT_WR);
  if (stream.peer_closed()) return;
  const SteadyTime deadline = std::chrono::steady_clock::now() + kLingerTime;
  char scratch[4096];
  size_t total = 0;
  while (total < kLingerBytes) {
    Result<size_t> n = stream.ReadBody(scratch, sizeof scratch, deadline);
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

struct HttpServer::Impl {
  Impl(Handler h, HttpServerLimits l)
      : handler(std::move(h)), limits(l), pool(l.max_threads, kThreadIdleExit) {
    conn_limits.idle_timeout = limits.idle_timeout;
    conn_limits.head_timeout = limits.head_timeout;
    conn_limits.body_timeout = limits.body_timeout;
    conn_limits.write_timeout = limits.write_timeout;
    conn_limits.max_head_bytes = limits.max_head_bytes;
    stop_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  // The figures every answer's framing announces: the Keep-Alive header
  // tells the client what the loop below enforces.
  AnswerFraming Framing(bool close) const {
    AnswerFraming framing;
    framing.close = close;
    framing.keep_alive_seconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
    framing.keep_alive_max = limits.max_requests_per_connection;
    return framing;
  }

  // Answers a request whose head could not be taken; the connection ends after it.
  void Refuse(ConnectionStream& stream, int status, const HttpRequestHead& head, bool last) {
    stream.Write(
        EncodeAnswerHead(status, {}, 0, Framing(last || head.Field("Connection") == "close")));
  }

  enum class Next { kKeep, kClose };

  // Reads one request's head, has the handler answer it and writes the answer.
  Next ServeRequest(ConnectionStream& stream, bool last) {
    HttpRequestHead head;
    std::string line;
    if (!stream.ReadHeadLine(line)) return Next::kClose;  // nothing to answer
    if (line.size() > kMaxRequestLineBytes) {
      Refuse(stream, 414, head, last);
      return Next::kClose;
    }
    if (!line.ends_with("\r\n") ||
        !ParseRequestLine(std::string_view(line).substr(0, line.size() - 2), head)) {
      Refuse(stream, 400, head, last);
      return Next::kClose;
    }
    for (;;) {
      if (!stream.ReadHeadLine(line)) {
        Refuse(stream, 400, head, last);
        return Next::kClose;
      }
      // Header lines must end in CRLF; any other line is skipped, even one
      // that would have ended the head.
      if (!line.ends_with("\r\n")) continue;
      if (line.size() == 2) break;
      if (line.size() > kMaxHeaderLineBytes) {
        Refuse(stream, 400, head, last);
        return Next::kClose;
      }
      ParseHeaderLine(std::string_view(line).substr(0, line.size() - 2), head);
    }
    const std::string_view connection = head.Field("Connection");
    const bool client_closes = connection == "close" || (head.http10 && connection != "Keep-Alive");
    if (head.Field("Expect") == "100-continue" && !stream.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
      return Next::kClose;
    }

    RequestBody body(stream, head, std::chrono::steady_clock::now() + limits.body_timeout);
    ApiRequest api_req;
    api_req.method = head.method;
    const size_t q = head.target.find('?');
    if (q != std::string::npos) api_req.raw_query = head.target.substr(q + 1);
    api_req.body = &body;
    api_req.fields = head.fields;
    ApiResponse api_res;
    handler(api_req, api_res);
    // A body that cannot be dropped leaves the connection out of step: it
    // closes after this answer, and the answer says so.
    const bool close = last || connection == "close" || !body.Drainable(limits.max_drain_bytes);
    AnswerFraming framing = Framing(close);
    framing.head_request = head.method == "HEAD";
    std::string answer =
        EncodeAnswerHead(api_res.status, api_res.headers, api_res.body.size(), framing);
    if (!framing.head_request) answer += api_res.body;
    if (!stream.Write(answer) || close || client_closes) return Next::kClose;
    return body.Drain(limits.max_drain_bytes) ? Next::kKeep : Next::kClose;
  }

  void ServeConnection(UniqueFd fd) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectionStream stream(fd.get(), stop_fd.get(), conn_limits);
    for (size_t served = 0; served < limits.max_requests_per_connection; ++served) {
      if (!stream.WaitForRequest()) break;
      stream.BeginRequest();
      Next next = Next::kClose;
      try {
        next = ServeRequest(stream, served + 1 == limits.max_requests_per_connection);
      } catch (...) {
        next = Next::kClose;  // e.g. out of memory: this connection ends, the server goes on
      }
      if (next == Next::kClose) break;
    }
    LingeringClose(std::move(fd), stream);
  }

  Handler handler;
  const HttpServerLimits limits;
  ConnectionLimits conn_limits;
  UniqueFd listen_fd;
  UniqueFd stop_fd;
  std::string address;
  int bound_port = 0;
  WorkerPool pool;
};

HttpServer::HttpServer(Handler handler, HttpServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->pool.Shutdown();
}

Status HttpServer::Listen(const std::string& host, const std::string& port) {
  impl_->address = JoinHostPort(host, port);
  const std::string prefix = "listen tcp " + impl_->address + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Error(prefix + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

  UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       found->ai_protocol));
  if (!fd.valid()) return Error(prefix + "socket: " + ErrnoText(errno));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0) {
    return Error(prefix + "bind: " + ErrnoText(errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error(prefix + "listen: " + ErrnoText(errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->bound_port = bound.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  impl_->listen_fd = std::move(fd);
  return Ok();
}

int HttpServer::port() const { return impl_->bound_port; }

Status HttpServer::Serve() {
  Impl& s = *impl_;
  if (!s.listen_fd.valid()) return Error("serve: not listening");
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (backoff.count() > 0) {
      // Out of descriptors or memory: only the stop signal ends the pause.
      pollfd stop = {s.stop_fd.get(), POLLIN, 0};
      if (::poll(&stop, 1, static_cast<int>(backoff.count())) > 0) break;
    } else {
      pollfd fds[2] = {{s.listen_fd.get(), POLLIN, 0}, {s.stop_fd.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Error("accept tcp " + s.address + ": poll: " + ErrnoText(errno));
      }
      if (fds[1].revents != 0) break;
    }
    const int conn = ::accept4(s.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      switch (err) {
        case EAGAIN:
          backoff = std::chrono::milliseconds(0);  // nothing pending after all
          continue;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;  // this one connection failed; the listener is fine
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of resources for now: wait a little longer each time.
          backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                             std::chrono::milliseconds(1000));
          continue;
        default:
          return Error("accept tcp " + s.address + ": " + ErrnoText(err));
      }
    }
    backoff = std::chrono::milliseconds(0);
    s.pool.Submit([&s, conn] { s.ServeConnection(UniqueFd(conn)); });
  }
  s.pool.Shutdown();
  return Ok();
}

void HttpServer::Stop() {
  if (!impl_->stop_fd.valid()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->stop_fd.get(), &one, sizeof one);
}

}  // namespace qb
