#include "api/http_server.h"

#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "api/http_connection.h"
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

// What one request leaves for the connection loop. The handler reaches it
// through a thread-local pointer: a connection is served on one thread from
// start to end, and the parser's handler interface has no room for it.
struct RequestState {
  ConnectionStream* stream = nullptr;
  httplib::Request* request = nullptr;  // the parser's, from its set-up call
  bool handled = false;
  std::optional<RequestBody> body;
};
thread_local RequestState* current_request = nullptr;

// The parser and writer: cpp-httplib's processing of one request, which it
// offers to subclasses. We drive it connection by connection ourselves, so
// that our limits, bodies and keep-alive decisions apply rather than its own
// thread pool and body handling.
class HttpEngine : public httplib::Server {
 public:
  bool ProcessRequest(httplib::Stream& strm, bool close_connection, bool& connection_closed,
                      const std::function<void(httplib::Request&)>& setup) {
    return process_request(strm, close_connection, connection_closed, setup);
  }
};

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
    // Only for the Keep-Alive header of answers; the loop below enforces them.
    engine.set_keep_alive_max_count(limits.max_requests_per_connection);
    engine.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
    engine.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      Answer(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  void Answer(const httplib::Request& req, httplib::Response& res) {
    RequestState& state = *current_request;
    state.handled = true;
    state.body.emplace(*state.stream, req, std::chrono::steady_clock::now() + limits.body_timeout);
    ApiRequest api_req;
    api_req.method = req.method;
    const size_t q = req.target.find('?');
    if (q != std::string::npos) api_req.raw_query = req.target.substr(q + 1);
    api_req.body = &*state.body;
    ApiResponse api_res;
    handler(api_req, api_res);
    res.status = api_res.status;
    for (const auto& [name, value] : api_res.headers) res.set_header(name, value);
    res.body = std::move(api_res.body);
    if (!state.body->Drainable(limits.max_drain_bytes) && state.request != nullptr) {
      // The connection closes after this answer: the writer says so when the
      // request asked for it.
      state.request->headers.erase("Connection");
      state.request->set_header("Connection", "close");
    }
  }

  void ServeConnection(UniqueFd fd) {
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectionStream stream(fd.get(), stop_fd.get(), conn_limits);
    // Answers are exactly what the handler built: no partial content for a
    // Range header and no compression for an Accept-Encoding header.
    const auto setup = [](httplib::Request& req) {
      req.ranges.clear();
      req.headers.erase("Accept-Encoding");
      current_request->request = &req;
    };
    for (size_t served = 0; served < limits.max_requests_per_connection; ++served) {
      if (!stream.WaitForRequest()) break;
      stream.BeginRequest();
      RequestState state;
      state.stream = &stream;
      current_request = &state;
      const bool last = served + 1 == limits.max_requests_per_connection;
      bool closed = false;
      bool ok = false;
      try {
        ok = engine.ProcessRequest(stream, last, closed, setup);
      } catch (...) {
        ok = false;  // e.g. out of memory: this connection ends, the server goes on
      }
      current_request = nullptr;
      // A request the parser refused, or whose body is left unread beyond
      // the drain limit, leaves the connection out of step: close it.
      if (!ok || closed || last || !state.handled) break;
      if (!state.body->Drain(limits.max_drain_bytes)) break;
    }
    LingeringClose(std::move(fd), stream);
  }

  Handler handler;
  const HttpServerLimits limits;
  ConnectionLimits conn_limits;
  HttpEngine engine;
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

  UniqueFd fd(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol));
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
        case EINTR: case ECONNABORTED: case EPROTO: case EPERM:
        case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET:
        case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH:
          continue;  // this one connection failed; the listener is fine
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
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
