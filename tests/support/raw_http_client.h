// Test client that speaks HTTP/1.1 over a plain socket, so tests control
// every byte: bodies that never end, trickled headers, pipelined requests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qb::testing {

struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string Header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? "(none)" : it->second;
  }
};

class RawHttpClient {
 public:
  // Connects to 127.0.0.1:port. Every read gives up after `timeout_ms`, so a
  // broken server fails the test instead of hanging it.
  explicit RawHttpClient(int port, int timeout_ms = 10000);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the server has closed or reset the connection.
  bool Send(std::string_view bytes);
  // The next answer; `no_body` for answers to HEAD. Empty on end or error.
  std::optional<RawReply> Read(bool no_body = false);
  // The next answer's bytes as received: status line, headers and the body
  // its Content-Length announces. Empty on end or error.
  std::optional<std::string> ReadRaw(bool no_body = false);
  // Reads until the server ends the connection: true on an orderly end or a
  // reset, false when the server kept it open beyond the timeout.
  bool WaitForClose();

 private:
  bool Fill();

  int fd_ = -1;
  std::string buf_;
};

// Sends one request on a new connection and reads its answer.
std::optional<RawReply> Exchange(int port, std::string_view request, bool no_body = false);

}  // namespace qb::testing
