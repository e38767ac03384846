// API connections between requests: accepted and still sending their first
// request head, or kept alive after an answer. They wait on the accept loop's
// thread (one epoll set) rather than each on a worker, so hundreds of idle or
// slow clients cost a descriptor and the bytes they sent, never a thread, and
// a request whose head is in goes to a worker at once.
//
// Used by the accept loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.h"

namespace qb {

using SteadyTime = std::chrono::steady_clock::time_point;

struct WaitingConnection {
  UniqueFd fd;
  std::string received;  // the start of its next request
  bool peer_closed = false;
  size_t served = 0;  // requests answered on it so far
  // An idle connection waits for a first byte until then; once one came,
  // for the rest of the head.
  SteadyTime deadline{};
  bool head_started = false;
  uint64_t order = 0;  // when it began waiting, for picking the oldest
};

class WaitingConnections {
 public:
  struct Timing {
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds head_timeout;
    size_t max_head_bytes;
    // Bytes of unfinished heads held over all connections; beyond it, the
    // longest-waiting connections that hold some are closed.
    size_t max_held_bytes;
  };
  // Registers its connections with `epoll_fd` (level-triggered, by descriptor).
  WaitingConnections(int epoll_fd, Timing timing);

  // Takes a connection that needs more bytes for its next head: its deadline
  // starts now. A settled one (see Settled) is handed back instead.
  std::optional<WaitingConnection> Add(WaitingConnection c);

  // Reads what `fd` has. Its connection is handed back once its head is
  // settled (or the client ended with part of one); it is closed when the
  // client ended or the socket failed between requests.
  std::optional<WaitingConnection> OnReadable(int fd);

  // Connections past their deadline: idle ones are closed, those in the
  // middle of a head are handed back, to be answered as a stalled head is.
  std::vector<WaitingConnection> TakeExpired(SteadyTime now);

  // Closes the connection that has waited longest. False when none waits.
  bool CloseOldest();

  // Milliseconds until the earliest deadline (0 when one has passed), or -1
  // when nothing waits.
  int MillisToNextDeadline(SteadyTime now) const;

  size_t size() const { return waiting_.size(); }
  void CloseAll();

 private:
  bool Settled(const WaitingConnection& c) const;
  WaitingConnection Remove(int fd);
  // Closes the longest-waiting connections holding bytes until the held
  // bytes fit the budget again.
  void FitBudget();

  const int epoll_fd_;
  const Timing timing_;
  std::unordered_map<int, WaitingConnection> waiting_;
  uint64_t next_order_ = 0;
  size_t held_bytes_ = 0;
};

}  // namespace qb
