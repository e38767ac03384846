#include "recording/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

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
  EXPECT_EQ(seen_method_, "PUT");
  EXPECT_EQ(seen_body_, body);
  EXPECT_EQ(SeenHeader("Content-Type"), "video/mp4");
  EXPECT_EQ(SeenHeader("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(SeenHeader("X-Custom"), "v 1");
  EXPECT_EQ(SeenHeader("Expect"), std::nullopt);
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
    EXPECT_EQ(seen_method_, method);
    EXPECT_EQ(seen_body_, body);
    EXPECT_EQ(SeenHeader("Content-Type"), std::nullopt) << method;
  }
  HttpRequest empty_put;
  empty_put.method = "PUT";
  empty_put.url = URL("/echo");
  ASSERT_TRUE(client.Send(empty_put).ok());
  EXPECT_EQ(SeenHeader("Content-Length"), "0");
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

TEST(RedactURLTest, DropsQueryAndFragmentAndMasksPassword) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://s3.example/b/k.m4s?X-Amz-Signature=abc", "https://s3.example/b/k.m4s"},
      {"https://s3.example/b/k.m4s#frag", "https://s3.example/b/k.m4s"},
      {"https://user:pw@host:8443/p?q", "https://user:xxxxx@host:8443/p"},
      {"https://user@host/p", "https://user@host/p"},
      {"http://host:80/p@x:y", "http://host:80/p@x:y"},
      {"http://host", "http://host"},
      {"not a url?q", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qb
