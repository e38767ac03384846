#include "api/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

#include "api/http_connection.h"
#include "api/http_request_head.h"
#include "api/waiting_connections.h"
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
    wake_fd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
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

  // On a worker: serves requests while their heads are in, then hands the
  // connection back to the accept loop to wait for the next one.
  void ServeConnection(WaitingConnection c) {
    ConnectionStream stream(c.fd.get(), stop_fd.get(), conn_limits, std::move(c.received),
                            c.peer_closed);
    SteadyTime head_deadline =
        c.head_started ? c.deadline : std::chrono::steady_clock::now() + limits.head_timeout;
    for (;;) {
      stream.BeginRequest(head_deadline);
      Next next = Next::kClose;
      try {
        next = ServeRequest(stream, c.served + 1 == limits.max_requests_per_connection);
      } catch (...) {
        next = Next::kClose;  // e.g. out of memory: this connection ends, the server goes on
      }
      ++c.served;
      if (next == Next::kClose || c.served >= limits.max_requests_per_connection) break;
      if (stream.unread().empty() && stream.peer_closed()) break;
      // A pipelined head already in (or cut short by the client's end) is served here.
      if (stream.peer_closed() || HeadIsSettled(stream.unread(), limits.max_head_bytes)) {
        head_deadline = std::chrono::steady_clock::now() + limits.head_timeout;
        continue;
      }
      c.received = stream.TakeUnread();
      c.peer_closed = false;
      HandBack(std::move(c));
      return;
    }
    LingeringClose(std::move(c.fd), stream);
    active.fetch_sub(1);
  }

  void HandBack(WaitingConnection c) {
    {
      std::lock_guard lock(handed_back_mu);
      handed_back.push_back(std::move(c));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd.get(), &one, sizeof one);
  }

  void Dispatch(WaitingConnection c) {
    // std::function needs a copyable task: the connection travels in a shared_ptr.
    auto task = std::make_shared<WaitingConnection>(std::move(c));
    pool.Submit([this, task] { ServeConnection(std::move(*task)); });
  }

  // Takes a connection into the waiting set, or to a worker when its next
  // head is already settled.
  void Wait(WaitingConnections& waiting, WaitingConnection c) {
    std::optional<WaitingConnection> settled = waiting.Add(std::move(c));
    if (settled) {
      Dispatch(std::move(*settled));
    } else {
      active.fetch_sub(1);
    }
  }

  Handler handler;
  const HttpServerLimits limits;
  ConnectionLimits conn_limits;
  UniqueFd listen_fd;
  UniqueFd stop_fd;
  UniqueFd wake_fd;  // a worker handed a connection back
  std::string address;
  int bound_port = 0;
  bool loopback_only = false;
  // Connections not in the waiting set: on a worker or queued for one, or
  // handed back and not yet taken.
  std::atomic<size_t> active{0};
  std::mutex handed_back_mu;
  std::vector<WaitingConnection> handed_back;
  WorkerPool pool;
};

namespace {

// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6; a wildcard is not.
bool IsLoopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  }
  if (a.ss_family == AF_INET6) {
    const in6_addr& six = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&six) || (IN6_IS_ADDR_V4MAPPED(&six) && six.s6_addr[12] == 127);
  }
  return false;
}

}  // namespace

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
  impl_->loopback_only = IsLoopback(bound);
  impl_->listen_fd = std::move(fd);
  return Ok();
}

int HttpServer::port() const { return impl_->bound_port; }

bool HttpServer::LoopbackOnly() const { return impl_->loopback_only; }

namespace {

bool Watch(int epoll_fd, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ||
         (errno == EEXIST && ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev) == 0);
}

}  // namespace

Status HttpServer::Serve() {
  Impl& s = *impl_;
  if (!s.listen_fd.valid()) return Error("serve: not listening");
  const std::string failed = "accept tcp " + s.address + ": ";
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll.valid()) return Error(failed + "epoll: " + ErrnoText(errno));
  if (!Watch(epoll.get(), s.listen_fd.get(), EPOLLIN) ||
      !Watch(epoll.get(), s.stop_fd.get(), EPOLLIN) ||
      !Watch(epoll.get(), s.wake_fd.get(), EPOLLIN)) {
    return Error(failed + "epoll: " + ErrnoText(errno));
  }
  WaitingConnections waiting(epoll.get(), {s.limits.idle_timeout, s.limits.head_timeout,
                                           s.limits.max_head_bytes, s.limits.max_held_head_bytes});
  const size_t max_connections = std::max<size_t>(s.limits.max_connections, 1);
  auto backoff = std::chrono::milliseconds(0);
  SteadyTime accept_again{};  // while out of resources, the listener rests until then
  Status result = Ok();
  epoll_event events[64];
  for (bool stopping = false; !stopping;) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (backoff.count() > 0 && now >= accept_again) {
      Watch(epoll.get(), s.listen_fd.get(), EPOLLIN);
      accept_again = {};
    }
    int timeout = waiting.MillisToNextDeadline(now);
    if (accept_again != SteadyTime{}) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(accept_again - now).count();
      const int rest_ms = static_cast<int>(std::max<int64_t>(rest, 0));
      timeout = timeout < 0 ? rest_ms : std::min(timeout, rest_ms);
    }
    const int n = ::epoll_wait(epoll.get(), events, 64, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Error(failed + "epoll: " + ErrnoText(errno));
      break;
    }
    for (int i = 0; i < n && !stopping; ++i) {
      const int fd = events[i].data.fd;
      if (fd == s.stop_fd.get()) {
        stopping = true;
      } else if (fd == s.wake_fd.get()) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t r = ::read(s.wake_fd.get(), &count, sizeof count);
        std::vector<WaitingConnection> back;
        {
          std::lock_guard lock(s.handed_back_mu);
          back.swap(s.handed_back);
        }
        for (WaitingConnection& c : back) s.Wait(waiting, std::move(c));
      } else if (fd == s.listen_fd.get()) {
        // A bounded batch per wake-up, so that waiting connections are read in between.
        for (int k = 0; k < 64; ++k) {
          const int conn =
              ::accept4(s.listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (conn < 0) {
            const int err = errno;
            bool again = false;
            switch (err) {
              case EAGAIN:
                backoff = std::chrono::milliseconds(0);  // nothing pending after all
                break;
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
                again = true;  // this one connection failed; the listener is fine
                break;
              case EMFILE:
              case ENFILE:
                // Out of descriptors: the longest-waiting connection makes room.
                if (waiting.CloseOldest()) {
                  again = true;
                  break;
                }
                [[fallthrough]];
              case ENOBUFS:
              case ENOMEM:
                // Out of resources for now: the listener rests a little longer each time.
                backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                                   std::chrono::milliseconds(1000));
                accept_again = std::chrono::steady_clock::now() + backoff;
                ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, s.listen_fd.get(), nullptr);
                break;
              default:
                result = Error(failed + ErrnoText(err));
                stopping = true;
                break;
            }
            if (again) continue;
            break;
          }
          backoff = std::chrono::milliseconds(0);
          const int one = 1;
          ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // At the cap, the connection that has waited longest for a request
          // makes room; when every one is being served, the newcomer is turned away.
          if (waiting.size() + s.active.load() >= max_connections && !waiting.CloseOldest()) {
            ::close(conn);
            continue;
          }
          s.active.fetch_add(1);
          WaitingConnection c;
          c.fd = UniqueFd(conn);
          s.Wait(waiting, std::move(c));
        }
      } else if (std::optional<WaitingConnection> settled = waiting.OnReadable(fd)) {
        s.active.fetch_add(1);
        s.Dispatch(std::move(*settled));
      }
    }
    if (stopping) break;
    for (WaitingConnection& c : waiting.TakeExpired(std::chrono::steady_clock::now())) {
      s.active.fetch_add(1);
      s.Dispatch(std::move(c));
    }
  }
  waiting.CloseAll();
  s.pool.Shutdown();
  {
    // Handed back while the workers ended: closed.
    std::lock_guard lock(s.handed_back_mu);
    s.handed_back.clear();
  }
  return result;
}

void HttpServer::Stop() {
  if (!impl_->stop_fd.valid()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(impl_->stop_fd.get(), &one, sizeof one);
}

}  // namespace qb
