#include "rtmp/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/text_format.h"

namespace qb::rtmp {
namespace {

using Clock = std::chrono::steady_clock;

Error Errno(std::string_view op, int err) {
  return Error(std::string(op) + ": " + SystemErrorText(err));
}

int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// getaddrinfo has no time limit of its own, so it runs on a helper thread that
// the caller stops waiting for at the deadline. The state is shared so the
// helper can finish (and free it) after the caller has gone.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// The addresses of a lookup's answer that fit a sockaddr_storage; frees it.
Result<std::vector<sockaddr_storage>> Addresses(const std::string& host, addrinfo* list) {
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage s{};
    std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
    out.push_back(s);
  }
  if (out.empty()) return Error("lookup " + host + ": no addresses");
  return out;
}

Result<std::vector<sockaddr_storage>> Resolve(const std::string& host, const std::string& port,
                                              Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // An address literal needs no lookup, so no helper thread either.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (addrinfo* literal = nullptr; getaddrinfo(host.c_str(), port.c_str(), &hints, &literal) == 0) {
    return Addresses(host, literal);
  }
  hints.ai_flags = 0;

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port, hints] {
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::lock_guard lock(lookup->mu);
    lookup->rc = rc;
    lookup->result = res;
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Error("lookup " + host + ": i/o timeout", ErrorKind::kTimeout);
  }
  if (lookup->rc != 0) return Error("lookup " + host + ": " + gai_strerror(lookup->rc));
  return Addresses(host, std::exchange(lookup->result, nullptr));
}

Result<Socket> ConnectOne(const sockaddr_storage& addr, Clock::time_point deadline) {
  Socket sock(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return Errno("socket", errno);
  const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) return Errno("connect", errno);
    for (;;) {
      pollfd p{sock.fd(), POLLOUT, 0};
      const int rc = ::poll(&p, 1, RemainingMs(deadline));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Errno("poll", errno);
      if (rc == 0) return Error("i/o timeout", ErrorKind::kTimeout);
      break;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    if (getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) {
      return Errno("getsockopt", errno);
    }
    if (err != 0) return Errno("connect", err);
  }
  // Blocking from here on: the read task blocks in recv, a writer in sendmsg
  // (within the send time limit); Socket::Shutdown wakes both.
  const int flags = fcntl(sock.fd(), F_GETFL);
  if (flags < 0 || fcntl(sock.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Errno("fcntl", errno);
  }
  // Nagle's algorithm stays on: a message's chunks leave in one gathered
  // write, and small audio messages riding along with the video cost fewer
  // packets; the price is at most one round trip on the tail of a write,
  // which a live stream's buffering absorbs.
  return sock;
}

}  // namespace

void Socket::Shutdown() {
  if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

Status Socket::Close() {
  if (!fd_.valid()) return Ok();
  if (fd_.Reset() != 0) return Errno("close", errno);
  return Ok();
}

Result<size_t> SocketIo::ReadSome(uint8_t* dst, size_t max) {
  for (;;) {
    if (deadline_) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, RemainingMs(*deadline_));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Errno("read", errno);
      if (rc == 0) return Error("read: i/o timeout", ErrorKind::kTimeout);
    }
    const ssize_t n = ::recv(fd_, dst, max, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", errno);
    return static_cast<size_t>(n);
  }
}

Status SocketIo::WriteV(iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The send time limit (SetSendTimeout) ran out without progress.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Error("write: i/o timeout", ErrorKind::kTimeout);
    }
    if (n < 0) return Errno("write", errno);
    // Skip what was written; a partial write leaves the rest for another call.
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return Ok();
}

Status Socket::SetSendTimeout(std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return Errno("setsockopt", errno);
  }
  return Ok();
}

Result<Socket> DialTcp(std::string_view address, std::chrono::milliseconds timeout) {
  const std::string addr(address);
  auto fail = [&addr](Error cause) {
    const ErrorKind kind =
        cause.Is(ErrorKind::kTimeout) ? ErrorKind::kTimeout : ErrorKind::kGeneric;
    return Error("dial tcp " + addr + ": " + cause.message(), kind);
  };
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return fail(Error("missing port in address"));
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const bool port_ok = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoi(port) <= 65535;
  if (!port_ok) return fail(Error("invalid port " + port));

  const auto deadline = Clock::now() + timeout;
  auto addrs = Resolve(host, port, deadline);
  if (!addrs) return fail(addrs.error());
  std::optional<Error> last;
  for (const sockaddr_storage& a : *addrs) {
    auto sock = ConnectOne(a, deadline);
    if (sock) return sock;
    last = sock.error();
    if (last->Is(ErrorKind::kTimeout)) break;
  }
  return fail(*last);
}

}  // namespace qb::rtmp
