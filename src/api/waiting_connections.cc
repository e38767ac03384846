#include "api/waiting_connections.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "api/http_request_head.h"

namespace qb {

WaitingConnections::WaitingConnections(int epoll_fd, Timing timing)
    : epoll_fd_(epoll_fd), timing_(timing) {}

bool WaitingConnections::Settled(const WaitingConnection& c) const {
  return (c.peer_closed && !c.received.empty()) ||
         HeadIsSettled(c.received, timing_.max_head_bytes);
}

std::optional<WaitingConnection> WaitingConnections::Add(WaitingConnection c) {
  if (Settled(c)) return c;
  if (c.peer_closed) return std::nullopt;  // ended between requests: closed
  c.head_started = !c.received.empty();
  c.deadline = std::chrono::steady_clock::now() +
               (c.head_started ? timing_.head_timeout : timing_.idle_timeout);
  c.order = next_order_++;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.fd = c.fd.get();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) return std::nullopt;
  const int fd = c.fd.get();
  held_bytes_ += c.received.size();
  waiting_.emplace(fd, std::move(c));
  FitBudget();
  return std::nullopt;
}

WaitingConnection WaitingConnections::Remove(int fd) {
  auto it = waiting_.find(fd);
  WaitingConnection c = std::move(it->second);
  waiting_.erase(it);
  held_bytes_ -= c.received.size();
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  return c;
}

std::optional<WaitingConnection> WaitingConnections::OnReadable(int fd) {
  const auto it = waiting_.find(fd);
  if (it == waiting_.end()) return std::nullopt;
  WaitingConnection& c = it->second;
  char scratch[4096];
  while (c.received.size() < timing_.max_head_bytes) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n > 0) {
      if (!c.head_started) {
        c.head_started = true;
        c.deadline = std::chrono::steady_clock::now() + timing_.head_timeout;
      }
      c.received.append(scratch, static_cast<size_t>(n));
      held_bytes_ += static_cast<size_t>(n);
      if (Settled(c)) break;
      continue;
    }
    if (n == 0) {
      c.peer_closed = true;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    Remove(fd);  // a failed socket: closed unanswered
    return std::nullopt;
  }
  if (Settled(c)) return Remove(fd);
  if (c.peer_closed) {
    Remove(fd);  // ended between requests: closed
  } else {
    FitBudget();
  }
  return std::nullopt;
}

void WaitingConnections::FitBudget() {
  while (held_bytes_ > timing_.max_held_bytes) {
    const WaitingConnection* oldest = nullptr;
    for (const auto& [fd, c] : waiting_) {
      if (!c.received.empty() && (oldest == nullptr || c.order < oldest->order)) oldest = &c;
    }
    if (oldest == nullptr) return;
    Remove(oldest->fd.get());
  }
}

std::vector<WaitingConnection> WaitingConnections::TakeExpired(SteadyTime now) {
  std::vector<int> expired;
  for (const auto& [fd, c] : waiting_) {
    if (c.deadline <= now) expired.push_back(fd);
  }
  std::vector<WaitingConnection> stalled;
  for (const int fd : expired) {
    WaitingConnection c = Remove(fd);
    if (c.head_started) stalled.push_back(std::move(c));
  }
  return stalled;
}

bool WaitingConnections::CloseOldest() {
  if (waiting_.empty()) return false;
  const auto oldest = std::min_element(
      waiting_.begin(), waiting_.end(),
      [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
  Remove(oldest->first);
  return true;
}

int WaitingConnections::MillisToNextDeadline(SteadyTime now) const {
  if (waiting_.empty()) return -1;
  SteadyTime earliest = SteadyTime::max();
  for (const auto& [fd, c] : waiting_) earliest = std::min(earliest, c.deadline);
  if (earliest <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
  return static_cast<int>(std::min<int64_t>(left, 60'000));
}

void WaitingConnections::CloseAll() {
  for (auto& [fd, c] : waiting_) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  waiting_.clear();
}

}  // namespace qb
