/*
 * Reads HTTP/1.1 answers from a loopback socket by collecting received bytes in buf_ until a head
 * ending in a blank line has arrived, and then until the body that its Content-Length announces
 * has arrived. Bytes beyond one answer stay in buf_ for the next Read, so pipelined answers come
 * out one by one and in order. Send loops over partial writes, Fill adds what a single recv
 * returns, and ParseHead turns a head into a status and lower-cased headers.
 */
#include "raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qb::testing {

namespace {

// The status and headers of an answer's head (without its blank line).
std::optional<RawReply> ParseHead(const std::string& head) {
  RawReply reply;
  size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  // The status code sits at offset 9 of the status line: "HTTP/1.1 404 Not Found" gives "404". A
  // line shorter than 12 characters cannot hold it and is rejected.
  if (status_line.size() < 12) return std::nullopt;
  reply.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const size_t colon = line.find(':');
    // Lines without a colon are skipped, not treated as errors.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A header that appears more than once keeps only its last value.
    reply.headers[name] = value;
  }
  return reply;
}

}  // namespace

RawHttpClient::RawHttpClient(int port, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Whole seconds go in the first field and the remainder in microseconds: 1500 ms becomes {1,
  // 500000}.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // A failed connect leaves fd_ at -1, which connected() reports.
    fd_ = -1;
  }
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail here rather than raise SIGPIPE in the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawHttpClient::Fill() {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // 0 means the peer closed; a negative result also covers the receive timeout.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> RawHttpClient::ReadRaw(bool no_body) {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return std::nullopt;
  }
  const std::optional<RawReply> head = ParseHead(buf_.substr(0, end));
  if (!head) return std::nullopt;
  // Example: the blank line found at 40 with "Content-Length: 5" gives want = 40 + 4 + 5 = 49.
  size_t want = end + 4;
  const auto length = head->headers.find("content-length");
  // For an answer to HEAD, Content-Length gives the size without any body following, so it must be
  // ignored. Without the header the body is empty.
  if (!no_body && length != head->headers.end()) want += std::stoul(length->second);
  while (buf_.size() < want) {
    if (!Fill()) return std::nullopt;
  }
  std::string raw = buf_.substr(0, want);
  buf_.erase(0, want);
  return raw;
}

std::optional<RawReply> RawHttpClient::Read(bool no_body) {
  const std::optional<std::string> raw = ReadRaw(no_body);
  if (!raw) return std::nullopt;
  const size_t end = raw->find("\r\n\r\n");
  // The same head has already parsed successfully in ReadRaw, so reply has a value here.
  std::optional<RawReply> reply = ParseHead(raw->substr(0, end));
  reply->body = raw->substr(end + 4);
  return reply;
}

bool RawHttpClient::WaitForClose() {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset counts as an end; a timeout or any other error gives false.
      return errno == ECONNRESET;
    }
  }
}

std::optional<RawReply> Exchange(int port, std::string_view request, bool no_body) {
  RawHttpClient client(port);
  if (!client.Send(request)) return std::nullopt;
  return client.Read(no_body);
}

}  // namespace qb::testing
