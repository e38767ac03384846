/*
 * Reads and writes one accepted connection and frames the body of the request on it.
 * ConnectionStream keeps a single receive buffer, refilled by non-blocking recv only once it is
 * spent, and every wait polls the socket together with the stop descriptor. Head lines come under
 * a byte budget and deadline that BeginRequest resets, so it goes before each request's head.
 * RequestBody picks its framing once from the head and pulls bytes through ReadBody only as a
 * handler asks; Drain reads what is left so the next head starts at its first byte.
 */
#include "api/http_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace qb {
namespace {

// Caps on one chunk-size or trailer line and on the number of trailer lines, so a chunked body
// cannot hold the thread with an endless line or trailer.
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kReadChunk = 4096;
constexpr int kMaxTrailerLines = 64;

// Rounds up so poll never wakes just before the deadline: 1.2 ms left gives 2. A passed deadline
// gives 0, and one poll waits at most 60 s, after which WaitFor's loop checks the clock again.
int MillisUntil(SteadyTime deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 60'000));
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsLowerCase(std::string_view s, std::string_view lower) {
  return s.size() == lower.size() &&
         std::equal(s.begin(), s.end(), lower.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// A run of digits of the given base as a number; empty on anything else.
std::optional<uint64_t> ParseNumber(std::string_view s, int base) {
  // The length cap keeps v inside uint64_t: 15 hex digits reach at most 2^60, and 19 decimal
  // digits stay below 10^19, under 2^64. Leading zeros count toward the cap; signs and blanks are
  // not digits.
  if (s.empty() || s.size() > (base == 16 ? 15u : 19u)) return std::nullopt;
  uint64_t v = 0;
  for (const char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, int stop_fd, const ConnectionLimits& limits,
                                   std::string unread, bool peer_closed)
    : fd_(fd),
      stop_fd_(stop_fd),
      limits_(limits),
      buf_(std::move(unread)),
      end_(buf_.size()),
      peer_closed_(peer_closed) {}

// A readable stop descriptor wins over a ready socket when both fire. An interrupted poll retries,
// and a poll that comes back empty before the deadline, as the 60 s cap allows, waits again.
ConnectionStream::Wait ConnectionStream::WaitFor(short events, SteadyTime deadline) const {
  for (;;) {
    pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, MillisUntil(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    if (fds[1].revents != 0) return Wait::kStopped;
    if (fds[0].revents != 0) return Wait::kReady;  // errors show at the next recv/send
    if (std::chrono::steady_clock::now() >= deadline) return Wait::kTimeout;
  }
}

ssize_t ConnectionStream::Fill(SteadyTime deadline) {
  // A larger buffer handed over with the head shrinks back once it is spent.
  if (buf_.size() != kReadChunk) {
    buf_.resize(kReadChunk);
    buf_.shrink_to_fit();
  }
  // Every caller checks that the buffer is spent before calling, so receiving from offset 0 loses
  // nothing. A timeout, a stop and a socket error all come back as -1.
  for (;;) {
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n > 0) {
      begin_ = 0;
      end_ = static_cast<size_t>(n);
      return n;
    }
    if (n == 0) {
      peer_closed_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (WaitFor(POLLIN, deadline) != Wait::kReady) return -1;
  }
}

size_t ConnectionStream::TakeBuffered(char* out, size_t n) {
  const size_t k = std::min(n, end_ - begin_);
  std::memcpy(out, buf_.data() + begin_, k);
  begin_ += k;
  return k;
}

void ConnectionStream::BeginRequest(SteadyTime head_deadline) {
  head_bytes_ = 0;
  head_deadline_ = head_deadline;
}

std::string ConnectionStream::TakeUnread() {
  std::string rest = buf_.substr(begin_, end_ - begin_);
  buf_.clear();
  buf_.shrink_to_fit();
  begin_ = end_ = 0;
  return rest;
}

// Buffered bytes go first and the socket is read only when none are left, so one call returns at
// most what one recv delivered. Once the client's end has been seen, an empty buffer gives 0
// without a recv.
Result<size_t> ConnectionStream::ReadBody(char* buf, size_t n, SteadyTime deadline) {
  if (n == 0) return size_t{0};
  if (begin_ == end_) {
    if (peer_closed_) return size_t{0};
    const ssize_t r = Fill(deadline);
    if (r < 0) return Error("body: read failed or timed out");
    if (r == 0) return size_t{0};
  }
  return TakeBuffered(buf, n);
}

bool ConnectionStream::ReadHeadLine(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_) {
      if (head_bytes_ >= limits_.max_head_bytes) return false;
      if (peer_closed_) return !line.empty();
      const ssize_t r = Fill(head_deadline_);
      if (r < 0) return false;
      if (r == 0) return !line.empty();
    }
    // Only as much as the budget allows is taken, so that a spent budget
    // fails the line whatever else the client has sent.
    const size_t room = limits_.max_head_bytes - head_bytes_;
    const std::string_view avail(buf_.data() + begin_, std::min(end_ - begin_, room));
    const size_t nl = avail.find('\n');
    const size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
    line.append(avail.substr(0, take));
    begin_ += take;
    head_bytes_ += take;
    if (nl != std::string_view::npos) return true;
    if (head_bytes_ >= limits_.max_head_bytes) return false;
  }
}

// The deadline is set anew before each send, so a slow client that keeps taking bytes is not cut
// off; only a send blocked for the whole write timeout fails. MSG_NOSIGNAL keeps a vanished client
// from raising SIGPIPE.
bool ConnectionStream::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const SteadyTime deadline = std::chrono::steady_clock::now() + limits_.write_timeout;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (WaitFor(POLLOUT, deadline) != Wait::kReady) return false;
  }
  return true;
}

RequestBody::RequestBody(ConnectionStream& stream, const HttpRequestHead& head, SteadyTime deadline)
    : stream_(stream), deadline_(deadline) {
  const size_t te_count = head.FieldCount("Transfer-Encoding");
  const size_t cl_count = head.FieldCount("Content-Length");
  if (te_count > 0) {
    // Only "chunked" alone is understood; a length beside it would leave two
    // readings of where the body ends.
    if (te_count == 1 && cl_count == 0 &&
        EqualsLowerCase(TrimBlanks(head.Field("Transfer-Encoding")), "chunked")) {
      mode_ = Mode::kChunked;
    } else {
      mode_ = Mode::kBroken;
      broken_reason_ = "body: unsupported transfer encoding";
    }
    return;
  }
  // Every Content-Length must parse and agree with the first: 5 and 5 give 5, while 5 and 6 are
  // broken. With no length and no transfer coding, remaining_ stays 0 and the body is empty.
  for (size_t i = 0; i < cl_count; ++i) {
    const auto length = ParseNumber(TrimBlanks(head.Field("Content-Length", i)), 10);
    if (!length || (i > 0 && *length != remaining_)) {
      mode_ = Mode::kBroken;
      broken_reason_ = "body: bad Content-Length";
      return;
    }
    remaining_ = *length;
  }
}

// Takes one byte at a time so no byte past the line's LF is consumed. The line comes back without
// its LF and one trailing CR; the 4096-byte cap counts the CR but not the LF.
Result<std::string> RequestBody::ReadLine() {
  std::string line;
  for (;;) {
    char c;
    Result<size_t> n = stream_.ReadBody(&c, 1, deadline_);
    if (!n.ok()) return n.error();
    if (*n == 0) return Error("body: unexpected EOF");
    if (c == '\n') break;
    if (line.size() >= kMaxChunkLine) return Error("body: chunk line too long");
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// remaining_ is what is left of the current chunk, and chunk_started_ says its CRLF must come
// before the next size line; extensions after ';' are ignored. E.g. "5\r\nhello\r\n0\r\n\r\n": the
// first call reads size 5 and returns up to 5 bytes. A later call reads the empty line after
// "hello", the size 0 and the blank trailer end, then returns 0.
Result<size_t> RequestBody::ReadChunked(char* buf, size_t n) {
  if (remaining_ == 0) {
    if (chunk_started_) {
      Result<std::string> end = ReadLine();  // the line break after a chunk's data
      if (!end.ok()) return end.error();
      if (!end->empty()) return Error("body: malformed chunk");
    }
    Result<std::string> line = ReadLine();
    if (!line.ok()) return line.error();
    const std::string_view text(*line);
    const auto size = ParseNumber(TrimBlanks(text.substr(0, text.find(';'))), 16);
    if (!size) return Error("body: malformed chunk size");
    chunk_started_ = true;
    if (*size == 0) {
      for (int i = 0;; ++i) {
        if (i == kMaxTrailerLines) return Error("body: too many trailer lines");
        Result<std::string> trailer = ReadLine();
        if (!trailer.ok()) return trailer.error();
        if (trailer->empty()) break;
      }
      done_ = true;
      return size_t{0};
    }
    remaining_ = *size;
  }
  Result<size_t> got =
      stream_.ReadBody(buf, static_cast<size_t>(std::min<uint64_t>(n, remaining_)), deadline_);
  if (!got.ok()) return got.error();
  if (*got == 0) return Error("body: unexpected EOF");
  remaining_ -= *got;
  return got;
}

Result<size_t> RequestBody::Read(char* buf, size_t n) {
  if (mode_ == Mode::kBroken) return Error(broken_reason_);
  if (done_ || n == 0) return size_t{0};
  if (mode_ == Mode::kChunked) return ReadChunked(buf, n);
  if (remaining_ == 0) {
    done_ = true;
    return size_t{0};
  }
  Result<size_t> got =
      stream_.ReadBody(buf, static_cast<size_t>(std::min<uint64_t>(n, remaining_)), deadline_);
  if (!got.ok()) return got.error();
  if (*got == 0) return Error("body: unexpected EOF");
  remaining_ -= *got;
  return got;
}

// A chunked body's length is not known ahead, so it counts as drainable and Drain enforces
// max_bytes while it reads.
bool RequestBody::Drainable(size_t max_bytes) const {
  if (mode_ == Mode::kBroken) return false;
  return !(mode_ == Mode::kLength && !done_ && remaining_ > max_bytes);
}

bool RequestBody::Drain(size_t max_bytes) {
  if (!Drainable(max_bytes)) return false;
  char scratch[4096];
  size_t total = 0;
  for (;;) {
    Result<size_t> n = Read(scratch, sizeof scratch);
    if (!n.ok()) return false;
    if (*n == 0) return true;
    total += *n;
    // The bound is on bytes actually read, so a chunked body longer than max_bytes fails partway
    // through.
    if (total > max_bytes) return false;
  }
}

}  // namespace qb
