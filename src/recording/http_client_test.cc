#include "recording/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/stop_signal.h"
#include "core/unique_fd.h"

namespace qb {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A loopback HTTP server that records what it receives.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req) {
      std::lock_guard lock(mu_);
      seen_method_ = req.method;
      seen_headers_ = req.headers;
      seen_body_ = req.body;
    };
    auto echo = [record](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 201;
      res.set_content(req.body, "application/octet-stream");
    };
    server_.Put("/echo", echo);
    server_.Post("/echo", echo);
    server_.Get("/echo", echo);
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'b'), "text/plain");
    });
    server_.Post("/stall", [this](const httplib::Request&, httplib::Response& res) {
      release_.WaitFor(std::chrono::seconds(30));
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    release_.Stop();
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Read under the lock the server's thread writes them under: without it
  // ThreadSanitizer sees a race on every byte of a 2 MiB body, and sorting
  // those out takes it minutes.
  std::string SeenMethod() {
    std::lock_guard lock(mu_);
    return seen_method_;
  }
  std::string SeenBody() {
    std::lock_guard lock(mu_);
    return seen_body_;
  }
  std::optional<std::string> SeenHeader(const std::string& name) {
    std::lock_guard lock(mu_);
    const auto it = seen_headers_.find(name);
    if (it == seen_headers_.end()) return std::nullopt;
    return it->second;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  StopSignal release_;
  std::mutex mu_;
  std::string seen_method_;
  httplib::Headers seen_headers_;
  std::string seen_body_;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsStatusAndBody) {
  HttpClient client(std::chrono::seconds(15));
  // Large enough that curl would otherwise ask for "100 Continue" first.
  std::string body(2 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  HttpRequest req;
  req.method = "PUT";
  req.url = URL("/echo");
  req.headers = {{"Content-Type", "video/mp4"}, {"X-Custom", "v 1"}};
  req.body = Bytes(body);
  req.max_response_body = body.size();
  const auto res = client.Send(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, body);
  EXPECT_EQ(SeenMethod(), "PUT");
  EXPECT_EQ(SeenBody(), body);
  EXPECT_EQ(SeenHeader("Content-Type"), "video/mp4");
  EXPECT_EQ(SeenHeader("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(SeenHeader("X-Custom"), "v 1");
  EXPECT_EQ(SeenHeader("Expect"), std::nullopt);
}

// The upload rate is read while the body goes: held low for the first reads,
// then lifted; the body arrives whole and unchanged either way.
TEST_F(HttpClientTest, APacedUploadFollowsTheRateOfTheMomentAndArrivesWhole) {
  std::atomic<int> reads{0};
  HttpClient client(std::chrono::seconds(15), LowSpeedLimit{},
                    [&reads] { return ++reads <= 20 ? int64_t{256 * 1024} : int64_t{0}; });
  std::string body(1 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  HttpRequest req;
  req.method = "PUT";
  req.url = URL("/echo");
  req.body = Bytes(body);
  req.limit_by_progress = true;
  const auto res = client.Send(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(SeenBody(), body);
  EXPECT_GT(reads.load(), 20);  // asked again and again, not once per exchange
  // Exchanges that are not progress-limited (presign, manifest) are not paced.
  reads = 0;
  req.limit_by_progress = false;
  ASSERT_TRUE(client.Send(req).ok());
  EXPECT_EQ(reads.load(), 0);
}

TEST_F(HttpClientTest, BodyWithoutContentTypeGoesWithoutOne) {
  HttpClient client(std::chrono::seconds(15));
  const std::string body = R"({"a":1})";
  for (const char* method : {"POST", "PUT"}) {
    HttpRequest req;
    req.method = method;
    req.url = URL("/echo");
    req.body = Bytes(body);
    const auto res = client.Send(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(SeenMethod(), method);
    EXPECT_EQ(SeenBody(), body);
    EXPECT_EQ(SeenHeader("Content-Type"), std::nullopt) << method;
  }
  HttpRequest empty_put;
  empty_put.method = "PUT";
  empty_put.url = URL("/echo");
  ASSERT_TRUE(client.Send(empty_put).ok());
  EXPECT_EQ(SeenHeader("Content-Length"), "0");
}

// Handles are used again without a reset: nothing of one exchange may carry
// over to the next (method, body, limits; the time limit after an exchange
// limited by progress: TimeLimitGivesTimeoutErrorWithoutQuery).
TEST_F(HttpClientTest, AnExchangeTakesNothingFromTheOneBefore) {
  HttpClient client(std::chrono::seconds(15));
  StopSignal cancel;
  const std::string body = "abc";
  struct Step {
    const char* method;
    bool with_body;
    bool by_progress;
    bool cancelable;
  };
  const Step steps[] = {{"PUT", true, true, true},
                        {"GET", false, false, false},
                        {"POST", true, false, false},
                        {"GET", false, true, true},
                        {"PUT", false, false, false}};
  for (const Step& step : steps) {
    HttpRequest req;
    req.method = step.method;
    req.url = URL("/echo");
    if (step.with_body) req.body = Bytes(body);
    req.limit_by_progress = step.by_progress;
    req.cancel = step.cancelable ? &cancel : nullptr;
    const auto res = client.Send(req);
    ASSERT_TRUE(res.ok()) << step.method << ": " << res.error().message();
    EXPECT_EQ(seen_method_, step.method);
    EXPECT_EQ(seen_body_, step.with_body ? body : "") << step.method;
  }
}

TEST_F(HttpClientTest, KeepsOnlyTheFirstBytesOfALongResponse) {
  HttpClient client(std::chrono::seconds(15));
  HttpRequest req;
  req.url = URL("/big");
  for (size_t cap : {size_t{0}, size_t{256}, size_t{1000}, size_t{5000}}) {
    req.max_response_body = cap;
    const auto res = client.Send(req);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(std::min<size_t>(cap, 1000), 'b'));
  }
  // The connection is still usable after a body was cut short.
  req.url = URL("/nowhere");
  const auto res = client.Send(req);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->status, 404);
}

TEST_F(HttpClientTest, TimeLimitGivesTimeoutErrorWithoutQuery) {
  HttpClient client(std::chrono::milliseconds(300));
  // Also on a handle whose last exchange was limited by progress instead.
  HttpRequest upload;
  upload.method = "PUT";
  upload.url = URL("/echo");
  upload.limit_by_progress = true;
  ASSERT_TRUE(client.Send(upload).ok());
  HttpRequest req;
  req.method = "POST";
  req.url = URL("/stall?X-Amz-Signature=SECRET");
  const auto res = client.Send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(res.error().message(), "Post \"" + URL("/stall") + "\": Timeout was reached");
}

TEST_F(HttpClientTest, ManyTasksShareOneClient) {
  HttpClient client(std::chrono::seconds(15));
  std::vector<std::thread> tasks;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string body = "task " + std::to_string(t) + " request " + std::to_string(i);
        HttpRequest req;
        req.method = "POST";
        req.url = URL("/echo");
        req.body = Bytes(body);
        const auto res = client.Send(req);
        if (res.ok() && res->status == 201 && res->body == body) ++good;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(good.load(), 100);
}

TEST(HttpClientErrorTest, RefusedConnectionNamesMethodAndURLWithoutQuery) {
  // A bound socket that does not listen: connecting to it is refused.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  HttpClient client(std::chrono::seconds(15));
  HttpRequest req;
  req.method = "PUT";
  req.url = base + "?X-Amz-Signature=SECRET";
  const auto res = client.Send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Put \"" + base + "\": Couldn't connect to server");
  EXPECT_FALSE(res.error().Is(ErrorKind::kTimeout));
}

TEST(HttpClientErrorTest, RefusesSchemesOtherThanHTTP) {
  HttpClient client(std::chrono::seconds(15));
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    HttpRequest req;
    req.method = "PUT";
    req.url = url;
    const auto res = client.Send(req);
    ASSERT_FALSE(res.ok()) << url;
    EXPECT_EQ(res.error().message(), std::string("Put \"") + url + "\": Unsupported protocol");
  }
}

TEST(HttpClientErrorTest, RefusesHeadersThatWouldSplitTheRequest) {
  HttpClient client(std::chrono::seconds(15));
  HttpRequest req;
  req.url = "http://127.0.0.1:9/x";
  req.headers = {{"Content-Type", "text/plain\r\nX-Injected: 1"}};
  const auto res = client.Send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().message(), "Get \"http://127.0.0.1:9/x\": invalid header \"Content-Type\"");
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// A loopback server for one connection, driven by a script that gets the
// accepted socket. Its receive buffer is kept small (but above a segment, so
// that the window keeps opening), so a script that reads slowly slows the
// client down soon.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, const StopSignal& done)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 256 * 1024;
    setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_.get(), 4);
    thread_ = std::thread([this] {
      UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.valid()) script_(conn.get(), done_);
    });
  }
  ~ScriptedServer() {
    done_.Stop();
    shutdown(listener_.get(), SHUT_RDWR);  // ends an accept that got no client
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/obj?sig=S"; }

 private:
  Script script_;
  UniqueFd listener_;
  int port_ = 0;
  StopSignal done_;
  std::thread thread_;
};

// Reads the request head; returns its Content-Length (0 when absent).
size_t ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  const size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

void SendAll(int fd, const std::string& s) {
  for (size_t sent = 0; sent < s.size();) {
    const ssize_t n = send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

HttpRequest Put(const std::string& url, const std::string& body) {
  HttpRequest req;
  req.method = "PUT";
  req.url = url;
  req.body = Bytes(body);
  req.limit_by_progress = true;
  return req;
}
// The request only points at its body: a temporary would be gone before
// the request is sent.
HttpRequest Put(const std::string& url, std::string&& body) = delete;

TEST(HttpClientProgressTest, SlowButSteadyUploadOutlastsTheTimeLimit) {
  const std::string body(8 << 20, 'v');
  size_t received = 0;
  // At most 64 KiB every 10 ms, about 6.5 MB/s: 8 MiB take well over the
  // time limit, and progress never pauses for long.
  std::optional<ScriptedServer> server;
  server.emplace([&received](int fd, const StopSignal& done) {
    size_t left = ReadHead(fd);
    std::vector<char> buf(64 * 1024);
    while (left > 0 && !done.WaitFor(std::chrono::milliseconds(10))) {
      const ssize_t n = recv(fd, buf.data(), std::min(left, buf.size()), 0);
      if (n <= 0) return;
      left -= static_cast<size_t>(n);
      received += static_cast<size_t>(n);
    }
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  HttpClient client(std::chrono::milliseconds(500),
                    LowSpeedLimit{8 * 1024, std::chrono::seconds(1)});
  const auto res = client.Send(Put(server->URL(), body));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  server.reset();  // its thread has ended: `received` is final
  EXPECT_EQ(received, body.size());
}

TEST(HttpClientProgressTest, StalledUploadFailsAfterTheLowSpeedWindow) {
  const std::string body(16 << 20, 'v');
  // Reads the head, then nothing until the test is over.
  ScriptedServer server([](int fd, const StopSignal& done) {
    ReadHead(fd);
    done.WaitFor(std::chrono::minutes(5));
  });
  // Without the low-speed limit this would hang for the minute.
  HttpClient client(std::chrono::minutes(1), LowSpeedLimit{8 * 1024, std::chrono::seconds(1)});
  const auto res = client.Send(Put(server.URL(), body));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(res.error().message().find("sig=S"), std::string::npos);
}

TEST(HttpClientProgressTest, CancelEndsAnUploadInProgress) {
  const std::string body(16 << 20, 'v');
  StopSignal cancel;
  // Reads the head, gives the cancel, then nothing until the test is over.
  ScriptedServer server([&cancel](int fd, const StopSignal& done) {
    ReadHead(fd);
    cancel.Stop();
    done.WaitFor(std::chrono::minutes(5));
  });
  // Neither limit would end it within the minute.
  HttpClient client(std::chrono::minutes(1), LowSpeedLimit{1, std::chrono::seconds(60)});
  HttpRequest req = Put(server.URL(), body);
  req.cancel = &cancel;
  const auto res = client.Send(req);
  ASSERT_FALSE(res.ok());
  EXPECT_FALSE(res.error().Is(ErrorKind::kTimeout));
}

TEST(HttpClientProgressTest, ErrorBodyIsReadOnlyUpToTheKeptBytes) {
  struct Case {
    const char* name;
    std::string status_line;
    size_t announced;  // Content-Length
    size_t sent;       // then nothing until the test is over
    size_t kept;
  };
  // Only a client that stops reading early returns before its one-minute
  // limit when the server sends less than it announced.
  const Case cases[] = {
      {"an error answer is cut at the kept bytes", "HTTP/1.1 500 Internal Server Error",
       100'000'000, 2000, 16},
      {"2xx but not 200 counts as an error", "HTTP/1.1 201 Created", 100'000'000, 2000, 16},
      {"a short error answer is read whole", "HTTP/1.1 404 Not Found", 10, 10, 10},
  };
  for (const Case& c : cases) {
    ScriptedServer server([&c](int fd, const StopSignal& done) {
      ReadHead(fd);
      SendAll(fd, c.status_line + "\r\nContent-Length: " + std::to_string(c.announced) +
                      "\r\n\r\n" + std::string(c.sent, 'e'));
      done.WaitFor(std::chrono::minutes(5));
    });
    HttpClient client(std::chrono::minutes(1));
    const std::string one_byte = "x";  // the request only points at its body
    HttpRequest req = Put(server.URL(), one_byte);
    req.limit_by_progress = false;
    req.max_error_body = 16;
    const auto res = client.Send(req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->body, std::string(c.kept, 'e')) << c.name;
  }
  // A 200 answer is read whole, whatever the error limit.
  ScriptedServer server([](int fd, const StopSignal&) {
    ReadHead(fd);
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'o'));
  });
  HttpClient client(std::chrono::minutes(1));
  const std::string one_byte = "x";
  HttpRequest req = Put(server.URL(), one_byte);
  req.max_error_body = 16;
  const auto res = client.Send(req);
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->body, std::string(2000, 'o'));
}

}  // namespace
}  // namespace qb
