/*
 * Tests the recording upload client (RecordingPresign, PutToS3, PutManifest) against a real HTTP
 * server on the loopback address. Peer runs an httplib server on its own thread. It copies each
 * request into a Seen record under a mutex and answers every POST and PUT with one scripted status
 * and body. Each test sets the answer, calls the client, then checks the result or error text and
 * what the server received. Error cases pin exact messages and their truncation, and check that a
 * token or signature in the URL's query never appears in them.
 */
#include "recording/upload_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "child_process.h"
#include "core/log_buffer.h"

namespace qb {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// One received request, as the server handler copied it. query holds every parameter as "k=v;" in
// the order of req.params, and expect_header records only whether an Expect header came at all.
struct Seen {
  std::string method;
  std::string path;
  std::string query;
  std::string content_type;
  std::string content_length;
  bool expect_header = false;
  std::string body;
};

// A loopback HTTP peer that answers every request with one scripted answer
// and remembers what it received.
class Peer {
 public:
  Peer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server's thread while the test thread calls Answer and seen(), so
      // both sides take mu_.
      std::lock_guard lock(mu_);
      Seen s;
      s.method = req.method;
      s.path = req.path;
      for (const auto& [k, v] : req.params) s.query += k + "=" + v + ";";
      s.content_type = req.get_header_value("Content-Type");
      s.content_length = req.get_header_value("Content-Length");
      s.expect_header = req.has_header("Expect");
      s.body = req.body;
      seen_.push_back(std::move(s));
      res.status = status_;
      res.set_content(body_, "text/plain");
    };
    // The pattern ".*" matches every path, so each POST and PUT is recorded and answered the same
    // way.
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    // Bound and listening from here on: requests wait in the backlog until
    // the server thread accepts them.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() must come before join(): the thread sits in listen_after_bind until the server stops,
  // so joining first would never return.
  ~Peer() {
    server_.stop();
    thread_.join();
  }

  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock, so the test can look at it while the server thread keeps
  // running.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string URL(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path_and_query;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Seen> seen_;
};

std::shared_ptr<const Sender> TestSender() { return MakeSender(); }

std::vector<std::string> LastLog(int n) {
  std::vector<std::string> out;
  // Keeps each of the last n log lines from its 25th character on, so expectations name only the
  // text after the first 24 characters.
  for (const std::string& line : ProcessLog().GetLog(n)) out.push_back(line.substr(24));
  return out;
}

// An address on which nothing listens: connections are refused at once.
std::string DeadURL(const std::string& path_and_query) {
  return "http://127.0.0.1:" + std::to_string(qb::testing::FreeTcpPort()) + path_and_query;
}

// The request body is compact JSON with its keys in alphabetical order, the init timestamp passed
// as 0 and the span as segment_ts. No Expect header is sent, so the body does not wait on a 100
// Continue. The answer's nested init object comes back as r->init.
TEST(RecordingPresign, PostsTheExactBodyAsJSON) {
  Peer peer;
  peer.Answer(200, R"({"bucket":"b","init":{"ts":5,"key":"k","url":"u"}})");
  const int64_t ts[] = {1700000002000};
  auto r = RecordingPresign(*TestSender(), peer.URL("/presign?token=T"), 1700000000000, 0,
                            std::span<const int64_t>(ts));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->init->key, "k");
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/presign");
  EXPECT_EQ(seen[0].query, "token=T;");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_FALSE(seen[0].expect_header);
  EXPECT_EQ(seen[0].body,
            R"({"init_ts":0,"run_start_ms":1700000000000,"segment_ts":[1700000002000]})");
}

// The first signed URL has a query and is logged without it, which keeps the signature out of the
// log. The second has none and is logged unchanged, one line per segment in answer order.
TEST(RecordingPresign, LogsEachSignedURLWithoutItsQuery) {
  Peer peer;
  peer.Answer(200, R"({"segments":[{"ts":5,"url":"https://s3.test/a/5.m4s?X-Amz-Signature=S1"},)"
                   R"({"ts":6,"url":"https://s3.test/a/6.m4s"}]})");
  auto r = RecordingPresign(*TestSender(), peer.URL("/p"), 1, 0, std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(LastLog(2), ElementsAre("recording: signed url ts=5 https://s3.test/a/5.m4s",
                                      "recording: signed url ts=6 https://s3.test/a/6.m4s"));
}

TEST(RecordingPresign, FailsOnEveryAnswerButAUsable200) {
  const std::string long_body(1000, 'x');
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Any status but 200 fails as "createSignedUrl <status>: <body>", with the body cut to its first
  // 256 bytes, so 1000 'x' become 256. A 200 with an empty body fails as "EOF", and a string where
  // an integer belongs names the field path. The query's token is absent from every one of these
  // exact texts.
  const Case cases[] = {
      {201, "created", "createSignedUrl 201: created"},
      {204, "", "createSignedUrl 204: "},
      {403, "unknown token", "createSignedUrl 403: unknown token"},
      {500, long_body, "createSignedUrl 500: " + long_body.substr(0, 256)},
      {200, "", "EOF"},
      {200, R"({"segments":[{"ts":"5"}]})",
       R"(json: cannot decode string into "segments[].ts" (want 64-bit integer))"},
  };
  for (const Case& c : cases) {
    // A fresh Peer per case, so each request meets only its own answer.
    Peer peer;
    peer.Answer(c.status, c.body);
    auto r = RecordingPresign(*TestSender(), peer.URL("/p?token=SECRET"), 1, 1, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().message(), c.error) << c.status;
  }
}

// An answer is parsed only when it fits the limit; a longer one is refused
// before parsing, however well-formed, and read no further.
TEST(RecordingPresign, AnswersUpToTheLimitAreParsedLongerOnesRefused) {
  const std::string refused = "presign answer longer than 64 KiB — not parsed";
  // {"bucket":"b","pad":"xx…x"} of exactly `size` bytes.
  const auto answer_of = [](size_t size) {
    // The frame with an empty pad is 23 bytes, so answer_of(100) pads with 77 'x'. size must be at
    // least 23, and every case is far above it.
    const std::string frame = R"({"bucket":"b","pad":""})";
    return R"({"bucket":"b","pad":")" + std::string(size - frame.size(), 'x') + R"("})";
  };
  // The sizes straddle kMaxPresignAnswer by one byte each way, plus a 10 MiB answer that must be
  // refused with the same message as the one-byte overflow.
  const struct {
    size_t size;
    bool ok;
  } cases[] = {
      {kMaxPresignAnswer - 1, true},
      {kMaxPresignAnswer, true},
      {kMaxPresignAnswer + 1, false},
      {10 * 1024 * 1024, false},
  };
  for (const auto& c : cases) {
    Peer peer;
    const std::string body = answer_of(c.size);
    ASSERT_EQ(body.size(), c.size);
    peer.Answer(200, body);
    auto r = RecordingPresign(*TestSender(), peer.URL("/p"), 1, 1, std::nullopt);
    ASSERT_EQ(r.ok(), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(r->bucket, "b") << c.size;
    } else {
      EXPECT_EQ(r.error().message(), refused) << c.size;
    }
  }
}

TEST(RecordingPresign, WithoutURLMakesNoRequest) {
  // An empty URL fails before any connection, so no Peer is needed.
  auto r = RecordingPresign(*TestSender(), "", 1, 1, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "recording: no presign_url configured");
}

TEST(RecordingPresign, UnreachableServiceGivesTheClientErrorWithoutTheToken) {
  // DeadURL's port has no listener, so the connection is refused. The resulting error must not
  // contain the query's token, and must not carry the "createSignedUrl" prefix used for answers
  // that have a status.
  auto r = RecordingPresign(*TestSender(), DeadURL("/p?token=SECRET"), 1, 1, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), Not(HasSubstr("SECRET")));
  EXPECT_THAT(r.error().message(), Not(StartsWith("createSignedUrl")));
}

TEST(PutToS3, SendsTheBytesWithTheirTypeAndLength) {
  Peer peer;
  std::vector<uint8_t> body(300'000);
  // i * 7 wraps modulo 256 in the cast, so the bytes vary along the body and a truncated, shifted
  // or reordered upload would differ.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(
      PutToS3(*TestSender(), peer.URL("/dev/5.m4s?X-Amz-Signature=S"), body, "video/mp4").ok());
  ASSERT_TRUE(PutManifest(*TestSender(), peer.URL("/dev/manifest.json"), R"({"v":1})").ok());
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/dev/5.m4s");
  EXPECT_EQ(seen[0].content_type, "video/mp4");
  EXPECT_EQ(seen[0].content_length, "300000");
  EXPECT_FALSE(seen[0].expect_header);
  // Compared with == inside EXPECT_TRUE, so a mismatch does not print two 300,000-byte strings.
  EXPECT_TRUE(seen[0].body == std::string(body.begin(), body.end()));
  EXPECT_EQ(seen[1].content_type, "application/json");
  EXPECT_EQ(seen[1].content_length, "7");
  EXPECT_EQ(seen[1].body, R"({"v":1})");
}

TEST(PutToS3, OnlyStatus200Succeeds) {
  const std::string long_body(1000, 'e');
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
  };
  // As with presign, every status but 200 fails, here as "s3 put <status>: <body>" with the body
  // cut to 512 bytes. Control characters are written as backslash escapes so the message stays on
  // one line.
  const Case cases[] = {
      {200, "fine", ""},
      {201, "", "s3 put 201: "},
      {204, "", "s3 put 204: "},
      {403, "<Error><Code>SignatureDoesNotMatch</Code></Error>",
       "s3 put 403: <Error><Code>SignatureDoesNotMatch</Code></Error>"},
      {500, long_body, "s3 put 500: " + long_body.substr(0, 512)},
      // An error body over several lines must not split the log line.
      {500, "<Error>\r\n<Code>InternalError</Code>\n\t</Error>\n",
       R"(s3 put 500: <Error>\r\n<Code>InternalError</Code>\n\t</Error>\n)"},
  };
  const std::vector<uint8_t> bytes = {1, 2, 3};
  for (const Case& c : cases) {
    Peer peer;
    peer.Answer(c.status, c.body);
    auto st = PutToS3(*TestSender(), peer.URL("/o?X-Amz-Signature=SECRET"), bytes, "video/mp4");
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.status << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.status;
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(PutToS3, UnusableURLOrNoAnswerNamesNoSignature) {
  const std::vector<uint8_t> bytes = {1};
  // An unparseable URL fails while the request is being built, prefixed "create put request: ".
  auto bad = PutToS3(*TestSender(), "not a url?X-Amz-Signature=SECRET", bytes, "video/mp4");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), StartsWith("create put request: "));
  EXPECT_THAT(bad.error().message(), Not(HasSubstr("SECRET")));

  // A refused connection fails as "s3 put: " with no status and keeps the client's error as its
  // cause. Neither message contains the query's signature.
  auto dead = PutToS3(*TestSender(), DeadURL("/o?X-Amz-Signature=SECRET"), bytes, "video/mp4");
  ASSERT_FALSE(dead.ok());
  EXPECT_THAT(dead.error().message(), StartsWith("s3 put: "));
  EXPECT_THAT(dead.error().message(), Not(HasSubstr("SECRET")));
  ASSERT_NE(dead.error().cause(), nullptr);
}

}  // namespace
}  // namespace qb
