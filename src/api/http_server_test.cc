#include "api/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "api/raw_http_client.h"

namespace qb {
namespace {

using testing::Exchange;
using testing::RawHttpClient;
using testing::RawReply;

// Lets `n` handlers pass only once all of them have arrived; gives up after
// a while so that a server that serialises requests fails instead of hanging.
class Gate {
 public:
  explicit Gate(int n) : waiting_(n) {}
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (--waiting_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_;
};

// Serves on an ephemeral loopback port. The handler's behaviour is chosen by
// the query: "ignore" leaves the body unread, "gate" waits at the gate, and
// anything else reads the whole body and answers "<method> <query> <body>".
class TestServer {
 public:
  explicit TestServer(HttpServerLimits limits = {}, int gate = 1)
      : gate_(gate), server_([this](const ApiRequest& req, ApiResponse& res) { Handle(req, res); },
                             limits) {
    const Status listening = server_.Listen("127.0.0.1", "0");
    EXPECT_TRUE(listening.ok());
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~TestServer() {
    server_.Stop();
    thread_.join();
    EXPECT_TRUE(served_.ok());
  }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  int handled() const { return handled_; }

 private:
  void Handle(const ApiRequest& req, ApiResponse& res) {
    ++handled_;
    res.SetHeader("Content-Type", "text/plain");
    if (req.raw_query.starts_with("ignore")) {
      res.body = "ignored";
      return;
    }
    if (req.raw_query == "gate") {
      res.body = gate_.ArriveAndWait() ? "passed" : "gate timed out";
      return;
    }
    std::string body;
    char chunk[1000];
    for (;;) {
      Result<size_t> n = req.body->Read(chunk, sizeof chunk);
      if (!n.ok()) {
        res.status = 400;
        res.body = n.error().message();
        return;
      }
      if (*n == 0) break;
      body.append(chunk, *n);
    }
    res.body = req.method + " " + req.raw_query + " " + body;
  }

  Gate gate_;
  std::atomic<int> handled_{0};
  HttpServer server_;
  Status served_;
  std::thread thread_;
};

TEST(HttpServerTest, EveryMethodAndPathReachesTheOneHandler) {
  TestServer server;
  const struct {
    std::string request;
    std::string body;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET  "},
      {"GET /any/deep/path?action=health&x=%41 HTTP/1.1\r\n\r\n", "GET action=health&x=%41 "},
      {"GET http://cam/local/quillbox/api?action=logs HTTP/1.1\r\n\r\n", "GET action=logs "},
      {"POST /p?a=b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "POST a=b hello"},
      {"PUT /?a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi", "PUT a hi"},
      {"DELETE /?a HTTP/1.1\r\n\r\n", "DELETE a "},
      {"PATCH /?a HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "PATCH a x"},
      {"OPTIONS /?a HTTP/1.1\r\n\r\n", "OPTIONS a "},
      {"TRACE /?a HTTP/1.1\r\n\r\n", "TRACE a "},
      {"GET /?x HTTP/1.0\r\n\r\n", "GET x "},
  };
  for (const auto& c : cases) {
    const auto reply = Exchange(server.port(), c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_EQ(reply->status, 200) << c.request;
    EXPECT_EQ(reply->body, c.body) << c.request;
  }
  const auto head = Exchange(server.port(), "HEAD /?a HTTP/1.1\r\n\r\n", /*no_body=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST(HttpServerTest, AnswersExactlyWhatTheHandlerBuilt) {
  TestServer server;
  // No partial content for a Range header, no compression when offered.
  const auto reply = Exchange(server.port(),
                              "POST /?q HTTP/1.1\r\nRange: bytes=0-1\r\n"
                              "Accept-Encoding: gzip, deflate, br\r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST q abc");
  EXPECT_EQ(reply->Header("content-type"), "text/plain");
  EXPECT_EQ(reply->Header("content-encoding"), "(none)");
  EXPECT_EQ(reply->Header("content-length"), "10");
}

TEST(HttpServerTest, ReadsChunkedBodiesAndKeepsTheConnection) {
  TestServer server;
  RawHttpClient client(server.port());
  ASSERT_TRUE(client.Send(
      "POST /?c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
      "GET /?next HTTP/1.1\r\n\r\n"));  // pipelined
  const auto first = client.Read();
  const auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "POST c hello world");
  EXPECT_EQ(second->body, "GET next ");
}

TEST(HttpServerTest, BadBodyFramingFailsTheReadAndClosesTheConnection) {
  TestServer server;
  const std::string cases[] = {
      "POST /?a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
      "POST /?a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
      "POST /?a HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /?a HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
      "POST /?a HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello",
      "POST /?a HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
  };
  for (const auto& request : cases) {
    RawHttpClient client(server.port());
    ASSERT_TRUE(client.Send(request));
    const auto reply = client.Read();
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 400) << request;
    EXPECT_TRUE(reply->body.starts_with("body: ")) << reply->body;
    EXPECT_TRUE(client.WaitForClose()) << request;
    if (request.find("chunked\r\n\r\n") == std::string::npos) {
      EXPECT_EQ(reply->Header("connection"), "close") << request;  // known before answering
    }
  }
}

TEST(HttpServerTest, AnUnreadSmallBodyIsDroppedAndTheConnectionKept) {
  TestServer server;
  RawHttpClient client(server.port());
  const std::string body(100000, 'x');
  ASSERT_TRUE(client.Send("POST /?ignore HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body));
  ASSERT_TRUE(client.Send("GET /?ignore HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(client.Send("GET /?after HTTP/1.1\r\n\r\n"));
  for (const char* want : {"ignored", "ignored", "GET after "}) {
    const auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, want);
  }
}

TEST(HttpServerTest, AnUnreadLargeBodyIsAnsweredThenTheConnectionClosed) {
  TestServer server;
  RawHttpClient client(server.port());
  // Declares 10 MB but sends only the start: the server must neither wait
  // for nor hold the rest.
  ASSERT_TRUE(client.Send("POST /?ignore HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n" +
                          std::string(65536, 'x')));
  const auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "ignored");
  EXPECT_EQ(reply->Header("connection"), "close");
  EXPECT_EQ(client.Read(), std::nullopt);
}

TEST(HttpServerTest, OversizedOrStalledHeadsEndTheConnectionUnhandled) {
  HttpServerLimits limits;
  limits.max_head_bytes = 1024;
  limits.head_timeout = std::chrono::milliseconds(200);
  TestServer server(limits);
  {
    RawHttpClient client(server.port());
    client.Send("GET /" + std::string(5000, 'a'));  // no line end in sight
    EXPECT_TRUE(client.WaitForClose());
  }
  {
    RawHttpClient client(server.port());
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x"));
    EXPECT_TRUE(client.WaitForClose());
  }
  EXPECT_EQ(server.handled(), 0);
}

TEST(HttpServerTest, ABodyThatStallsFailsTheHandlersRead) {
  HttpServerLimits limits;
  limits.body_timeout = std::chrono::milliseconds(200);
  TestServer server(limits);
  RawHttpClient client(server.port());
  ASSERT_TRUE(client.Send("POST /?slow HTTP/1.1\r\nContent-Length: 100\r\n\r\n{"));
  const auto reply = client.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_TRUE(client.WaitForClose());
}

TEST(HttpServerTest, RequestsAreServedSideBySide) {
  constexpr int kClients = 12;
  TestServer server({}, /*gate=*/kClients);
  std::vector<std::string> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const auto reply = Exchange(server.port(), "GET /?gate HTTP/1.1\r\n\r\n");
      bodies[i] = reply ? reply->body : "no reply";
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "passed");
}

TEST(HttpServerTest, SlowAndOversizedClientsDoNotHoldUpOthers) {
  TestServer server;
  std::vector<std::unique_ptr<RawHttpClient>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawHttpClient>(server.port()));
  RawHttpClient head_trickler(server.port());
  ASSERT_TRUE(head_trickler.Send("GET /?x HTTP/1.1\r\nHo"));
  RawHttpClient body_trickler(server.port());
  ASSERT_TRUE(body_trickler.Send("POST /?x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n{\"a"));
  // Uploads of 10 MB each; the senders end when the server closes on them.
  std::vector<std::thread> uploads;
  for (int i = 0; i < 3; ++i) {
    uploads.emplace_back([port = server.port(), i] {
      RawHttpClient up(port, 5000);
      const std::string query = i == 0 ? "ignore" : "read";
      up.Send("POST /?" + query + " HTTP/1.1\r\nContent-Length: 10485760\r\n\r\n");
      const std::string chunk(1 << 20, 'x');
      for (int k = 0; k < 10 && up.Send(chunk); ++k) {
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    const auto reply = Exchange(server.port(), "GET /?health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET health ");
  }
  for (auto& t : uploads) t.join();
}

TEST(HttpServerTest, ListenNamesTheAddressAndTheReason) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  HttpServer server([](const ApiRequest&, ApiResponse&) {});
  const Status busy = server.Listen("127.0.0.1", port);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  const Status bad_port = server.Listen("127.0.0.1", "notaport");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_TRUE(bad_port.error().message().starts_with("listen tcp 127.0.0.1:notaport: "));
  ::close(taken);
  EXPECT_EQ(JoinHostPort("::1", "55001"), "[::1]:55001");
}

TEST(HttpServerTest, StopEndsServingWhileClientsHoldConnections) {
  auto server = std::make_unique<TestServer>();
  RawHttpClient idle(server->port());
  RawHttpClient half(server->port());
  ASSERT_TRUE(half.Send("GET /?x HTTP/1.1\r\n"));
  const auto reply = Exchange(server->port(), "GET /?x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reply);
  server.reset();  // stops and joins
  EXPECT_TRUE(idle.WaitForClose());
  EXPECT_TRUE(half.WaitForClose());
}

}  // namespace
}  // namespace qb
