// A small HTTP(S) client on libcurl with a total time limit per exchange.
// Thread-safe: any number of tasks may call Send on one client at once; each
// exchange runs on its own easy handle taken from a small pool, so connections
// to the same host are reused between exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qb {

struct HttpRequest {
  std::string method = "GET";  // any token: "GET", "POST", "PUT", ...
  std::string url;             // http:// or https:// only
  // Sent as given. A body without a Content-Type header is sent without one.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent without copying: the bytes must stay alive until Send returns.
  std::span<const uint8_t> body;
  // The response body is read to its end, but only this many bytes are kept.
  size_t max_response_body = 64 * 1024;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // at most max_response_body bytes
};

class HttpClient {
 public:
  // `time_limit` bounds each exchange as a whole: connecting, sending the
  // request, receiving the response and reading its body.
  explicit HttpClient(std::chrono::milliseconds time_limit);
  ~HttpClient();
  // A moved-from client may only be destroyed or assigned to.
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange. Any status counts as a response; only a failure to
  // get one is an error, reading `Put "<url without query>": <reason>` (the
  // query, which carries URL signatures, never appears). Running out of time
  // gives ErrorKind::kTimeout. Redirects are not followed. Never sends
  // "Expect: 100-continue".
  Result<HttpResponse> Send(const HttpRequest& request) const;

  std::chrono::milliseconds time_limit() const { return time_limit_; }

 private:
  struct HandlePool;
  std::chrono::milliseconds time_limit_;
  std::unique_ptr<HandlePool> pool_;
};

// `url` as it may appear in an error or log text: without its query (and
// fragment), and with a password in the user part replaced by "xxxxx".
std::string RedactURL(std::string_view url);

}  // namespace qb
