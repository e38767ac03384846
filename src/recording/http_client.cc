#include "recording/http_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "core/text_format.h"
#include "core/url_display.h"

namespace qb {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Idle handles kept per client; more concurrent exchanges than this simply
// create and drop extra handles.
constexpr size_t kMaxIdleHandles = 4;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerASCII(x) == LowerASCII(y);
         });
}

// "Put", "Post", "Get": the method as error texts name the operation.
std::string OperationName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = LowerASCII(op[i]);
  return op;
}

struct BodySink {
  CURL* handle;
  std::string* body;
  size_t limit;
  size_t error_limit;
  bool stop_at_limit;
  bool cut = false;   // reading stopped at the limit
  bool over = false;  // bytes beyond the limit arrived
};

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool error = status != 200;
  const size_t limit = error ? std::min(sink->limit, sink->error_limit) : sink->limit;
  const size_t room = limit - std::min(limit, sink->body->size());
  sink->body->append(data, std::min(n, room));
  if (n > room) sink->over = true;
  if ((error || sink->stop_at_limit) && n > room) {
    sink->cut = true;
    return 0;  // curl ends the exchange with a write error
  }
  return n;  // the rest is read and discarded, so the exchange completes
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const StopSignal*>(user);
  return cancel != nullptr && cancel->stopped() ? 1 : 0;  // 1 aborts
}

// A request body handed to curl at no more than a rate read while it is sent
// (0: no limit), so that a limit set or lifted in the middle of an upload
// takes effect at once. A token bucket of a fifth of a second's bytes.
struct PacedBody {
  std::span<const uint8_t> bytes;
  size_t sent = 0;
  const std::function<int64_t()>* rate;
  const StopSignal* cancel;
  double tokens = 0;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};

constexpr auto kPaceStep = std::chrono::milliseconds(20);

size_t OnReadBody(char* buffer, size_t size, size_t count, void* user) {
  auto* body = static_cast<PacedBody*>(user);
  size_t want = std::min(size * count, body->bytes.size() - body->sent);
  if (want == 0) return 0;
  for (;;) {
    if (body->cancel != nullptr && body->cancel->stopped()) return CURL_READFUNC_ABORT;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - body->last).count();
    body->last = now;
    const int64_t rate = (*body->rate)();
    if (rate <= 0) break;
    const double burst = static_cast<double>(rate) / 5;
    body->tokens = std::min(burst, body->tokens + elapsed * static_cast<double>(rate));
    if (body->tokens >= 1) {
      want = std::min(want, static_cast<size_t>(body->tokens));
      body->tokens -= static_cast<double>(want);
      break;
    }
    std::this_thread::sleep_for(kPaceStep);
  }
  std::memcpy(buffer, body->bytes.data() + body->sent, want);
  body->sent += want;
  return want;
}

// When uploads share the uplink with the live push, what the kernel holds for
// an upload connection is bounded: a limit set on the uploads bites only once
// the bytes already handed to the socket have gone out, and a send buffer
// grown to megabytes is seconds of a camera's uplink that the live push waits
// behind. 256 KiB (the kernel doubles it) still fills a link of 10 Mbit/s at
// 400 ms round trip.
constexpr int kSharedUplinkSendBuffer = 256 * 1024;

int OnSocketCreated(void*, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // Best effort: without it the uploads still yield, only later.
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSharedUplinkSendBuffer,
                     sizeof kSharedUplinkSendBuffer);
  }
  return CURL_SOCKOPT_OK;
}

// curl rewinds the body when a reused connection turns out dead.
int OnSeekBody(void* user, curl_off_t offset, int origin) {
  auto* body = static_cast<PacedBody*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > body->bytes.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  body->sent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

struct HttpClient::HandlePool {
  std::mutex mu;
  std::vector<EasyHandle> idle;

  EasyHandle Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        // Not reset: Send sets every option it uses on every exchange, which
        // costs less than a reset; the live connections stay either way.
        EasyHandle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  void Give(EasyHandle h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

HttpClient::HttpClient(std::chrono::milliseconds time_limit, LowSpeedLimit low_speed,
                       std::function<int64_t()> upload_rate)
    : time_limit_(time_limit),
      low_speed_(low_speed),
      upload_rate_(std::move(upload_rate)),
      pool_(std::make_unique<HandlePool>()) {
  GlobalInitOnce();
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::Send(const HttpRequest& req) const {
  // Error texts only: the URL is not taken apart for an exchange that works.
  auto op = [&req] {
    return OperationName(req.method) + " " + Quote(UrlWithoutSecrets(req.url)) + ": ";
  };

  HeaderList headers;
  bool has_content_type = false;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    if (!headers) headers.reset(next);  // appending to a list keeps its head
    return true;
  };
  for (const auto& [name, value] : req.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return Error(op() + "invalid header " + Quote(name));
    }
    has_content_type = has_content_type || EqualsIgnoreCase(name, "Content-Type");
    // "Name;" is curl's way of sending a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return Error(op() + "out of memory");
    }
  }
  // curl would otherwise wait for "100 Continue" before larger bodies, and
  // give a body a form Content-Type of its own.
  if (!add_header("Expect:")) return Error(op() + "out of memory");
  const bool sends_body = req.method != "GET" && req.method != "HEAD";
  if (sends_body && !has_content_type && !add_header("Content-Type:")) {
    return Error(op() + "out of memory");
  }

  EasyHandle h = pool_->Take();
  if (!h) return Error(op() + "out of memory");
  CURL* c = h.get();

  HttpResponse response;
  BodySink sink{c, &response.body, req.max_response_body, req.max_error_body, req.stop_at_max_body};
  PacedBody paced{req.body, 0, &upload_rate_, req.cancel};
  static const char kEmpty[] = "";

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Only HTTP(S): a URL from a presign answer must never read or write local
  // files or reach other protocols.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, upload_rate_ ? &OnSocketCreated : nullptr);
  // 0 turns a limit off.
  const bool by_progress = req.limit_by_progress;
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, by_progress ? low_speed_.bytes_per_second : 0L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                   by_progress ? static_cast<long>(low_speed_.window.count()) : 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                   by_progress ? 0L : static_cast<long>(time_limit_.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(time_limit_.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<StopSignal*>(req.cancel));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, req.cancel != nullptr ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBodyData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // HTTPGET and POST each also turn NOBODY off; CUSTOMREQUEST stays only
  // where set below.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (by_progress && upload_rate_ && !req.body.empty()) {
    // A large upload: handed over at the rate of the moment.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &OnReadBody);
    curl_easy_setopt(c, CURLOPT_READDATA, &paced);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &OnSeekBody);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &paced);
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    // The body is sent straight from the caller's bytes; curl can rewind it
    // itself if a reused connection turns out dead.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS,
                     req.body.empty() ? kEmpty : reinterpret_cast<const char*>(req.body.data()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  // The handle must not keep pointers into this call's headers and body.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_SEEKDATA, nullptr);
  if (rc == CURLE_WRITE_ERROR && sink.cut) {
    // An answer cut short on purpose: a response all the same, on a
    // connection that cannot be reused.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    response.body_cut = true;
    return response;
  }
  if (rc != CURLE_OK) {
    const ErrorKind kind =
        rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kGeneric;
    // A failed exchange may leave its connection in any state: drop the handle.
    return Error(op() + curl_easy_strerror(rc), kind);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.body_cut = sink.over;
  pool_->Give(std::move(h));
  return response;
}

}  // namespace qb
