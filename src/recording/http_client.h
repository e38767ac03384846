// A small HTTP(S) client on libcurl with a total time limit per exchange.
// Thread-safe: any number of tasks may call Send on one client at once; each
// exchange runs on its own easy handle taken from a small pool, so connections
// to the same host are reused between exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/stop_signal.h"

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
  // For any status but 200, reading stops after this many bytes (of those
  // kept) and the connection is dropped: an error text quotes no more, and a
  // long error answer costs no time.
  size_t max_error_body = std::numeric_limits<size_t>::max();
  // For status 200 as well: reading stops once the body outgrows
  // max_response_body, and the response comes back with `body_cut` set. For
  // answers that are parsed whole, where a cut one is of no use.
  bool stop_at_max_body = false;
  // Instead of the total time limit, which then bounds only the connecting,
  // the exchange fails once it stops making progress: less than the client's
  // low-speed rate over its low-speed window. For large uploads, whose
  // duration follows their size and the uplink.
  bool limit_by_progress = false;
  // When given, ends the exchange at once (an error); may be null. Must
  // outlive Send.
  const StopSignal* cancel = nullptr;
};

// The least progress that a progress-limited exchange must make.
struct LowSpeedLimit {
  long bytes_per_second = 8 * 1024;
  std::chrono::seconds window{15};
};

struct HttpResponse {
  long status = 0;
  std::string body;       // at most max_response_body bytes
  bool body_cut = false;  // more body came than was kept
};

class HttpClient {
 public:
  // `time_limit` bounds each exchange as a whole: connecting, sending the
  // request, receiving the response and reading its body; for an exchange
  // limited by progress, only its connecting, and `low_speed` the rest.
  // `upload_rate`, when given, is read while the body of a progress-limited
  // exchange is sent: bytes per second it may go at, 0 for no limit (the
  // live push's share of the uplink, core/uplink_share.h). It should stay
  // above the low-speed rate.
  explicit HttpClient(std::chrono::milliseconds time_limit, LowSpeedLimit low_speed = {},
                      std::function<int64_t()> upload_rate = nullptr);
  ~HttpClient();
  // A moved-from client may only be destroyed or assigned to.
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one exchange. Any status counts as a response; only a failure to
  // get one is an error, reading `Put "<url>": <reason>` with the URL
  // without user information and query (UrlWithoutSecrets): passwords and
  // URL signatures never appear. Running out of time
  // gives ErrorKind::kTimeout, and so does too little progress. Redirects are not followed. Never
  // sends "Expect: 100-continue".
  Result<HttpResponse> Send(const HttpRequest& request) const;

  std::chrono::milliseconds time_limit() const { return time_limit_; }

 private:
  struct HandlePool;
  std::chrono::milliseconds time_limit_;
  LowSpeedLimit low_speed_;
  std::function<int64_t()> upload_rate_;
  std::unique_ptr<HandlePool> pool_;
};

}  // namespace qb
