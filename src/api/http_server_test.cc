/*
 * Tests HttpServer from outside, over real sockets. Each test starts a TestServer, which listens
 * on an ephemeral loopback port and runs Serve on its own thread. The test then talks to it
 * through RawHttpClient or Exchange and checks the status, the body, the exact answer bytes and
 * whether the connection stays open. The query of each request picks the handler's branch, so one
 * handler covers echoing, unread bodies, chosen statuses and the concurrency gate. Tests shrink
 * the limits so that timeouts and budgets fire within milliseconds, and TestServer's destructor
 * stops the server and checks that Serve returned ok.
 */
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

#include "api/http_request_head.h"
#include "core/text_format.h"
#include "raw_http_client.h"

namespace qb {
namespace {

using testing::Exchange;
using testing::RawHttpClient;
using testing::RawReply;

// Lets `n` handlers pass only once all of them have arrived; gives up after
// a while so that a server that serialises requests fails instead of hanging.
class Gate {
 public:
  // waiting_ counts the arrivals still due. With the default of 1, the first caller passes at
  // once.
  explicit Gate(int n) : waiting_(n) {}
  // Returns false if 10 seconds pass before all n arrive. The handler turns that into the body
  // "gate timed out", so a test fails by comparison rather than hanging.
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    // The last arrival takes the count to 0 and wakes every earlier waiter. Any later caller takes
    // it below 0 and passes straight through the predicate.
    if (--waiting_ == 0) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return waiting_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and read only through the wait predicate and the decrement above.
  int waiting_;
};

// Serves on an ephemeral loopback port. The handler's behaviour is chosen by
// the query: "ignore" leaves the body unread, "gate" waits at the gate,
// "bare" sets nothing, "status=<code>" answers that status, "many" sets three
// headers, and anything else reads the whole body and answers
// "<method> <query> <body>".
class TestServer {
 public:
  // gate sets how many "gate" requests must be inside the handler together before any of them
  // passes.
  explicit TestServer(HttpServerLimits limits = {}, int gate = 1)
      : gate_(gate),
        server_([this](const ApiRequest& req, ApiResponse& res) { Handle(req, res); }, limits) {
    // Port "0" lets the system choose a free port, which tests read back through port().
    const Status listening = server_.Listen("127.0.0.1", "0");
    EXPECT_TRUE(listening.ok());
    // Only the serving thread writes served_, and the destructor reads it after join, which orders
    // the two.
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~TestServer() {
    // Stop must come first: Serve returns only after Stop, so joining first would block forever.
    server_.Stop();
    thread_.join();
    EXPECT_TRUE(served_.ok());
  }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  // Counts handler calls, so a test can show that a refused or stalled head never reached the
  // handler.
  int handled() const { return handled_; }

 private:
  // Runs on worker threads, several at once. The branch order matters: "bare" returns before any
  // header is set, so its answer carries only what the server adds. "ignore" and "gate" come after
  // Content-Type is set, so their answers say text/plain.
  void Handle(const ApiRequest& req, ApiResponse& res) {
    ++handled_;
    if (req.raw_query == "bare") return;  // no header, no body
    if (req.raw_query.starts_with("status=")) {
      // Skips the 7 characters of "status=", so "status=204" gives 204. The body "s" is one byte,
      // which is why those expectations show Content-Length: 1.
      res.status = std::stoi(req.raw_query.substr(7));
      res.body = "s";
      return;
    }
    if (req.raw_query == "many") {
      res.SetHeader("X-Content-Type-Options", "nosniff");
      res.SetHeader("cache-control", "no-store");
      res.SetHeader("Content-Type", "application/json");
      res.body = "{}\n";
      return;
    }
    res.SetHeader("Content-Type", "text/plain");
    // Returns without touching req.body, which leaves the server to drain or refuse whatever body
    // was sent.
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
    // Reads until a zero-length read marks the body's end. A request with no body ends on the
    // first read.
    for (;;) {
      Result<size_t> n = req.body->Read(chunk, sizeof chunk);
      // Framing errors and stalled bodies surface here. The 400 carries the error's own text,
      // which is how tests match the "body: " prefix.
      if (!n.ok()) {
        res.status = 400;
        res.body = n.error().message();
        return;
      }
      if (*n == 0) break;
      body.append(chunk, *n);
    }
    // For GET with query x and no body this gives "GET x ", six bytes, the Content-Length most
    // exact-byte cases expect.
    res.body = req.method + " " + req.raw_query + " " + body;
  }

  // gate_ and handled_ are declared before server_, so they are built before its handler can run
  // and destroyed after the server.
  Gate gate_;
  // Atomic because handlers on different worker threads increment it at the same time.
  std::atomic<int> handled_{0};
  HttpServer server_;
  Status served_;
  std::thread thread_;
};

// Every method HTTP/1.1 defines, any path, an absolute-form target and HTTP/1.0 all reach the one
// handler. The echo shows only method and query, so a deep path and a bare "/" look the same.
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
  // A HEAD answer has no body, so the reply is read as a head alone.
  const auto head = Exchange(server.port(), "HEAD /?a HTTP/1.1\r\n\r\n", /*no_body=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

TEST(HttpServerTest, AnswersExactlyWhatTheHandlerBuilt) {
  // A Range header and offered encodings change nothing: the whole echo "POST q abc" comes back,
  // 10 bytes, matching the Content-Length checked below.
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

// The exact bytes of answers, and whether the connection carries another
// request afterwards, for requests well- and ill-formed.
TEST(HttpServerTest, AnswersWithExactBytes) {
  // Each case opens a fresh connection. Heads that can never end, such as one whose header line
  // ends in a bare LF, wait out head_timeout before their 400, so a short timeout keeps the loop
  // quick.
  HttpServerLimits limits;
  limits.head_timeout = std::chrono::milliseconds(500);  // for heads that never end
  TestServer server(limits);
  // A 9000-byte target gets 414 and a 9000-byte header line gets 400. The later table rows pin the
  // limits. A request line of 8192 bytes with its CRLF ("GET /" + 8176 + " HTTP/1.1") is served,
  // and one more byte gets 414. A header line of "X: " + 8187 bytes, also 8192 with CRLF, is
  // accepted, and 8188 gets 400.
  const std::string long_target = "/" + std::string(9000, 'a');
  const std::string long_header = "X: " + std::string(9000, 'a');
  std::string many_headers;
  // 200 short header lines; the table expects them all to be accepted.
  for (int i = 0; i < 200; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  // In every expected answer the headers appear ordered by name regardless of case, with the
  // handler's own spelling kept ("cache-control" before "Content-Length"). HTTP/1.0 requests are
  // answered as HTTP/1.1. Statuses with no known reason, like 299 or 600, get "Internal Server
  // Error". Refused heads still carry Keep-Alive, yet the connection ends.
  const struct {
    std::string request;
    std::string answer;  // "(none)" when the connection ends without one
    // The table fixes the close rules. HTTP/1.1 stays open unless the first Connection header's
    // trimmed value is exactly lowercase "close". HTTP/1.0 stays open only for exactly
    // "Keep-Alive". Only the first Expect header counts, and only an exact lowercase
    // "100-continue", after trimming, gets the interim answer.
    bool kept;           // the connection answers a next request
    // Set for HEAD, whose answer has no body to read after the head.
    bool no_body = false;
  } cases[] = {
      {"GET /?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nHost: cam\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       false},
      {"GET /?x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       false},
      {"GET /?x HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\nContent-Type: "
       "text/plain\r\n\r\nGET x ",
       false},
      {"GET /?x HTTP/1.1\r\nconnection: CLOSE\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"HEAD /?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 7\r\nContent-Type: "
       "text/plain\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       true, true},
      {"GET /?bare HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n", true},
      {"HEAD /?bare HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\n",
       true, true},
      {"GET /?many HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncache-control: no-store\r\nContent-Length: 3\r\nContent-Type: "
       "application/json\r\nKeep-Alive: timeout=5, max=1000\r\nX-Content-Type-Options: "
       "nosniff\r\n\r\n{}\n",
       true},
      {"GET /?status=204 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nKeep-Alive: "
       "timeout=5, max=1000\r\n\r\ns",
       true},
      {"GET /?status=400 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nKeep-Alive: "
       "timeout=5, max=1000\r\n\r\ns",
       true},
      {"GET /?status=404 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\nContent-Type: text/plain\r\nKeep-Alive: "
       "timeout=5, max=1000\r\n\r\ns",
       true},
      {"GET /?status=405 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 1\r\nContent-Type: "
       "text/plain\r\nKeep-Alive: timeout=5, max=1000\r\n\r\ns",
       true},
      {"GET /?status=500 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 1\r\nContent-Type: "
       "text/plain\r\nKeep-Alive: timeout=5, max=1000\r\n\r\ns",
       true},
      {"GET /?status=503 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1\r\nContent-Type: "
       "text/plain\r\nKeep-Alive: timeout=5, max=1000\r\n\r\ns",
       true},
      {"GET /?status=299 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 299 Internal Server Error\r\nContent-Length: 1\r\nContent-Type: "
       "text/plain\r\nKeep-Alive: timeout=5, max=1000\r\n\r\ns",
       true},
      {"GET /?status=600 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 600 Internal Server Error\r\nContent-Length: 1\r\nContent-Type: "
       "text/plain\r\nKeep-Alive: timeout=5, max=1000\r\n\r\ns",
       true},
      {"POST /?x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\n", true},
      {"POST /?x HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nPOST x hi",
       true},
      {"POST /?x HTTP/1.1\r\nExpect: fancy\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nPOST x hi",
       true},
      {"POST /?x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\n", true},
      {"GARBAGE\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"FOO /?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"get /?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"CONNECT h:1 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nCONNECT  ",
       true},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"OPTIONS * HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nOPTIONS  ",
       true},
      {"GET x?y HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET y ",
       true},
      {"GET /?x HTTP/2.0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.2\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x http/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1 \r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET  /?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /a b?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?a#b HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET a ",
       true},
      {"GET /?a\tb HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET a\tb ",
       true},
      {std::string("GET /?a\0b HTTP/1.1\r\n\r\n", 22),
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?\xC3\xA9 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET \xC3\xA9 ",
       true},
      {"GET /?x HTTP/1.1\n\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1\r\nHost: x\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nNoColon\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nHost : x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\n: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nA: b\r\n c\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nA:b\r\nB:\r\nC: \t c \t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nA: \xC3\xA9\x01\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"\r\nGET /?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET " + long_target + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1\r\n" + long_header + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1\r\n" + many_headers + "\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x abc",
       true},
      {"GET /?x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nConnection: Close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nConnection:close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\nContent-Type: "
       "text/plain\r\n\r\nGET x ",
       false},
      {"GET /?x HTTP/1.1\r\nConnection: close \r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\nContent-Type: "
       "text/plain\r\n\r\nGET x ",
       false},
      {"GET /?x HTTP/1.1\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\nContent-Type: "
       "text/plain\r\n\r\nGET x ",
       false},
      {"HEAD /?x HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nConnection: close\r\nContent-Length: "
       "7\r\nContent-Type: text/plain\r\n\r\n",
       false, true},
      {"POST /?x HTTP/1.1\r\nExpect:  100-continue \r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\n", true},
      {"POST /?x HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n", true},
      {std::string("GET /?x HTTP/1.1\r\nA\0B: v\r\n\r\n", 28),
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?a\x7f HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET a\x7F ",
       true},
      {"GET /?x HTTP/1.1\rHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1\r\nHost: x\r\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /" + std::string(8176, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET  ",
       true},
      {"GET /" + std::string(8177, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1\r\nX: " + std::string(8187, 'a') + "\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nX: " + std::string(8188, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1\r\n\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1\r\nHost: x\r\n\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x HTTP/1.1\r\nA: b\r\n\tc: d\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET\t/?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n",
       false},
      {"GET /?x  HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {" GET /?x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked, gzip\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 35\r\nContent-Type: "
       "text/plain\r\n\r\nbody: unsupported transfer encoding",
       false},
      {"GET /?x HTTP/1.1\r\nContent-Length: 3\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\n Content-Length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\ncontent-length:3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x abc",
       true},
      {"GET /?x HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.1\r\nExpect: 100-continue\r\nExpect: x\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n", true},
      {"GET /?x HTTP/1.1\r\nExpect: x\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       true},
      {"GET /?x HTTP/1.0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\nContent-Type: "
       "text/plain\r\n\r\nGET x ",
       false},
      {"GET /?x HTTP/1.0\r\nConnection: Keep-Alive, x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: timeout=5, "
       "max=1000\r\n\r\nGET x ",
       false},
  };
  // After each answer a plain GET goes out on the same connection. kept is true only if that GET
  // is both sent and answered, so a closed connection reads as false.
  for (const auto& c : cases) {
    RawHttpClient client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    // value_or turns an answer that never came into "(none)", the marker the table uses.
    const std::string answer = client.ReadRaw(c.no_body).value_or("(none)");
    // Quote keeps failure output readable, since many requests hold CR, bare LF, tabs or NUL
    // bytes.
    EXPECT_EQ(answer, c.answer) << Quote(c.request);
    const bool kept = client.Send("GET /?next HTTP/1.1\r\n\r\n") && client.Read().has_value();
    EXPECT_EQ(kept, c.kept) << Quote(c.request);
  }
}

TEST(HttpServerTest, TheLastRequestOfAConnectionIsAnsweredWithClose) {
  // A limit of 2 requests and 3500 ms idle show up in Keep-Alive as max=2 and timeout=3. The
  // second, last answer drops Keep-Alive for Connection: close, and the server then closes.
  HttpServerLimits limits;
  limits.max_requests_per_connection = 2;
  limits.idle_timeout = std::chrono::milliseconds(3500);
  TestServer server(limits);
  RawHttpClient client(server.port());
  // Both requests go in one write, so the second is already buffered when the first is answered.
  ASSERT_TRUE(client.Send("GET /?x HTTP/1.1\r\n\r\nGET /?y HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.ReadRaw().value_or("(none)"),
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nContent-Type: text/plain\r\nKeep-Alive: "
            "timeout=3, max=2\r\n\r\nGET x ");
  EXPECT_EQ(client.ReadRaw().value_or("(none)"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\nContent-Type: "
            "text/plain\r\n\r\nGET y ");
  EXPECT_TRUE(client.WaitForClose());
}

// Once the request line is in, a head that stalls or outgrows its budget is
// answered 400; before that the connection just ends.
TEST(HttpServerTest, AHeadCutShortAfterItsRequestLineIsAnswered) {
  // With a 1024-byte budget and a 200 ms timeout, both stalls and overruns happen quickly.
  HttpServerLimits limits;
  limits.max_head_bytes = 1024;
  limits.head_timeout = std::chrono::milliseconds(200);
  TestServer server(limits);
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nKeep-Alive: timeout=5, max=1000\r\n\r\n";
  // The first four cases have a complete request line, so they are answered 400: a stall, a line
  // that passes the budget, a full head one byte over, and headers that never start. The last two
  // never complete a request line, so the connection just ends.
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /?x HTTP/1.1\r\nHo", refused},
      {"GET /?x HTTP/1.1\r\nX: " + std::string(2000, 'a'), refused},
      {"GET /?x HTTP/1.1\r\nX: " + std::string(1000, 'a') + "\r\n\r\n", refused},  // 1025 bytes
      {"GET /?x HTTP/1.1\r\n", refused},
      {"GET /?x HTT", "(none)"},
      {std::string(2000, 'a'), "(none)"},
  };
  for (const auto& c : cases) {
    RawHttpClient client(server.port());
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_EQ(client.ReadRaw().value_or("(none)"), c.answer) << c.request.size();
    EXPECT_TRUE(client.WaitForClose());
  }
  // None of the six reached the handler.
  EXPECT_EQ(server.handled(), 0);
}

// The chunk extension after a size and the trailer after the last chunk are skipped. 5 plus 6
// bytes give "hello world", and the GET in the same write is answered next.
TEST(HttpServerTest, ReadsChunkedBodiesAndKeepsTheConnection) {
  TestServer server;
  RawHttpClient client(server.port());
  ASSERT_TRUE(
      client.Send("POST /?c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"
                  "GET /?next HTTP/1.1\r\n\r\n"));  // pipelined
  const auto first = client.Read();
  const auto second = client.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "POST c hello world");
  EXPECT_EQ(second->body, "GET next ");
}

// Each framing fault shows up as a failed body read in the handler. The answer is that handler's
// 400 with the error's text, and the connection then closes.
TEST(HttpServerTest, BadBodyFramingFailsTheReadAndClosesTheConnection) {
  TestServer server;
  // In order: a size that is not hex, a size of 2 followed by five bytes, gzip alone, chunked
  // together with Content-Length, a non-numeric length, and two different lengths.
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
    // Only requests whose head ends right after "chunked" are exempt. The fourth case names
    // chunked and then Content-Length, so it is checked too.
    if (request.find("chunked\r\n\r\n") == std::string::npos) {
      EXPECT_EQ(reply->Header("connection"), "close") << request;  // known before answering
    }
  }
}

// 100000 bytes lie under the default max_drain_bytes of 256 KiB, so the server reads and drops
// them, then does the same for the 3-byte body of the second request, and answers the third.
TEST(HttpServerTest, AnUnreadSmallBodyIsDroppedAndTheConnectionKept) {
  TestServer server;
  RawHttpClient client(server.port());
  const std::string body(100000, 'x');
  // All three requests go out before any answer is read, so the dropped body must end exactly
  // where the next head starts.
  ASSERT_TRUE(client.Send("POST /?ignore HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + body));
  ASSERT_TRUE(client.Send("GET /?ignore HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(client.Send("GET /?after HTTP/1.1\r\n\r\n"));
  for (const char* want : {"ignored", "ignored", "GET after "}) {
    const auto reply = client.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, want);
  }
}

// 10485760 bytes is 40 times the default max_drain_bytes of 262144. The handler's answer is
// therefore sent with Connection: close instead of draining the rest.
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
  // After that answer the server closes, so no second reply arrives.
  EXPECT_EQ(client.Read(), std::nullopt);
}

// A 5000-byte line with no line end overruns the 1024-byte budget, and a head that stops in its
// headers waits out the 200 ms. Both end with the connection closed and the handler never called.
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

// Only 1 of the 100 announced bytes arrives. body_timeout runs from the handler's start, so the
// read fails after 200 ms, the handler answers 400, and the connection is closed.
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
  // Each of the 12 handlers waits at a gate that opens only when all 12 are inside. Every body is
  // "passed" only if 12 requests are served at once, which the default of 64 workers allows.
  TestServer server({}, /*gate=*/kClients);
  std::vector<std::string> bodies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    // i is copied so each thread writes its own slot. bodies is sized up front, so no write moves
    // it.
    clients.emplace_back([&, i] {
      const auto reply = Exchange(server.port(), "GET /?gate HTTP/1.1\r\n\r\n");
      bodies[i] = reply ? reply->body : "no reply";
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "passed");
}

// 20 silent connections, a head and a body that stop part way, and three 10 MiB uploads run
// together. One upload is left unread and two are read in full, and five health requests must
// still be answered meanwhile.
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
      // Ten chunks of 1 MiB make up the 10485760 bytes announced. The loop stops at the first
      // failed send, once the server has closed on the sender.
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

// Clients that hold connections, idle or in the middle of a head, wait
// without workers: with far more of them than workers, a request is answered
// while they are all still open, and each of them is answered once it ends
// its head.
TEST(HttpServerTest, HundredsOfHeldConnectionsDoNotHoldUpOthers) {
  // 8 workers face 200 held connections, 100 idle and 100 mid-head. The health answers show that
  // connections waiting for a head take no worker.
  HttpServerLimits limits;
  limits.max_threads = 8;
  limits.idle_timeout = std::chrono::seconds(120);  // held for the whole test
  limits.head_timeout = std::chrono::seconds(120);
  TestServer server(limits);
  constexpr int kHeld = 200;
  std::vector<std::unique_ptr<RawHttpClient>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<RawHttpClient>(server.port()));
    // Odd-numbered connections stop inside "Host"; even ones send nothing.
    if (i % 2 == 1) {
      ASSERT_TRUE(held.back()->Send("GET /?held HTTP/1.1\r\nHo"));
    }
  }
  for (int i = 0; i < 3; ++i) {
    const auto reply = Exchange(server.port(), "GET /?health HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "GET health ");
  }
  for (int i = 0; i < kHeld; ++i) {
    // "Ho" plus "st: x" completes a Host header, and the blank line ends the head. Even ones send
    // a whole request. Each must then be answered, so none was dropped while held.
    ASSERT_TRUE(held[i]->Send(i % 2 == 1 ? "st: x\r\n\r\n" : "GET /?held HTTP/1.1\r\n\r\n"));
    const auto reply = held[i]->Read();
    ASSERT_TRUE(reply) << "held connection " << i;
    EXPECT_EQ(reply->body, "GET held ") << i;
  }
}

// At the cap on open connections, a new one is served and the one that has
// waited longest for a request is closed for it.
TEST(HttpServerTest, AtTheConnectionCapTheLongestWaitingOneMakesRoom) {
  // Each of the 4 is served once, so they enter the waiting set in order. The fifth connection is
  // over the cap, so held[0], the longest waiting, is closed, and the other three still serve.
  HttpServerLimits limits;
  limits.max_connections = 4;
  limits.idle_timeout = std::chrono::seconds(120);
  limits.head_timeout = std::chrono::seconds(120);
  TestServer server(limits);
  std::vector<std::unique_ptr<RawHttpClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawHttpClient>(server.port()));
    // Served once, so that each has reached the waiting set before the next.
    ASSERT_TRUE(held.back()->Send("GET /?held HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(held.back()->Read());
  }
  const auto reply = Exchange(server.port(), "GET /?new HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET new ");
  EXPECT_TRUE(held[0]->WaitForClose());
  for (int i = 1; i < 4; ++i) {
    ASSERT_TRUE(held[i]->Send("GET /?again HTTP/1.1\r\n\r\n"));
    const auto again = held[i]->Read();
    ASSERT_TRUE(again) << i;
    EXPECT_EQ(again->body, "GET again ");
  }
}

// Unfinished heads together hold at most their budget: beyond it, the
// longest-waiting connection that holds some is closed.
TEST(HttpServerTest, UnfinishedHeadsTogetherStayWithinTheirBudget) {
  // half_head is 21 + 3 + 600 = 624 bytes. One fits the 1000-byte budget, but two make 1248. When
  // second's bytes arrive, first, the longer waiting of the two, is closed.
  HttpServerLimits limits;
  limits.max_held_head_bytes = 1000;
  limits.head_timeout = std::chrono::seconds(120);
  TestServer server(limits);
  const std::string half_head = "GET /?held HTTP/1.1\r\nX: " + std::string(600, 'a');
  RawHttpClient first(server.port());
  ASSERT_TRUE(first.Send(half_head));
  // Once `idle` has been answered, the loop has read `first` too.
  RawHttpClient idle(server.port());
  ASSERT_TRUE(idle.Send("GET /?x HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(idle.Read());
  RawHttpClient second(server.port());
  ASSERT_TRUE(second.Send(half_head));
  EXPECT_TRUE(first.WaitForClose());
  // second then completes its head and is answered, so only first was closed.
  ASSERT_TRUE(second.Send("\r\n\r\n"));
  const auto reply = second.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET held ");
}

// HeadIsSettled tells whether the bytes so far already fix the head's outcome. A finished head, a
// refused request line, an over-long line and a spent budget settle it. An unfinished line or
// header lines ending in a bare LF leave it open.
TEST(HttpServerTest, AHeadIsSettledOnceNoMoreBytesCanChangeHowItIsTaken) {
  const std::string long_line(kMaxRequestLineBytes, 'a');
  constexpr size_t kBudget = 64 * 1024;
  const struct {
    std::string bytes;
    size_t budget;
    bool settled;
  } cases[] = {
      {"", kBudget, false},
      {"GET / HTTP/1.1", kBudget, false},
      {"GET / HTTP/1.1\r\n", kBudget, false},
      {"GET / HTTP/1.1\r\nHost: x\r\n", kBudget, false},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", kBudget, false},
      {"GET / HTTP/1.1\r\nHost: x\n\n", kBudget, false},  // bare LF lines never end a head
      {"GET / HTTP/1.1\r\n\r\n", kBudget, true},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST", kBudget, true},
      {"GET / HTTP/1.1\n", kBudget, true},     // refused: the request line must end in CRLF
      {"BREW / HTTP/1.1\r\n", kBudget, true},  // refused: not a request line
      {"GET /" + long_line + " HTTP/1.1\r\n", kBudget, true},         // 414
      {"GET / HTTP/1.1\r\nX: " + long_line + "\r\n", kBudget, true},  // 400
      {"GET / HTTP/1.1\r\nX: " + long_line, kBudget, false},
      {std::string(1023, 'a'), 1024, false},
      {std::string(1024, 'a'), 1024, true},  // the head's budget is spent
  };
  for (const auto& c : cases) {
    // substr keeps failure output short for the long cases.
    EXPECT_EQ(HeadIsSettled(c.bytes, c.budget), c.settled) << Quote(c.bytes.substr(0, 40));
  }
}

TEST(HttpServerTest, ListenNamesTheAddressAndTheReason) {
  // A socket bound to loopback port 0 gets a free port and listens on it, so Listen then finds
  // that port taken.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel fills sin_port in network byte order, hence ntohs.
  const std::string port = std::to_string(ntohs(addr.sin_port));

  HttpServer server([](const ApiRequest&, ApiResponse&) {});
  const Status busy = server.Listen("127.0.0.1", port);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(),
            "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  // A non-numeric port fails too. Only the part naming the address is checked, not the reason
  // after it.
  const Status bad_port = server.Listen("127.0.0.1", "notaport");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_TRUE(bad_port.error().message().starts_with("listen tcp 127.0.0.1:notaport: "));
  ::close(taken);
  // The IPv6 host is bracketed so its colons stay apart from the port's.
  EXPECT_EQ(JoinHostPort("::1", "55001"), "[::1]:55001");
}

// An idle connection and one with only its request line are open when the server is destroyed.
// Stop must still let Serve return, and both clients then see their connection closed.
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
