/*
 * Tests HandleApi through a FakeApiBackend: each case builds a request whose body is always the
 * same small object, routes it, and checks the status, the headers and the exact body. The cases
 * pin down that the first exact "action" value picks the answer, that unknown, empty or
 * differently cased values fall back to the endpoint index, that only "config" reads the body or
 * saves, and how "logs" turns "n" into a line count.
 */
#include "api/api_router.h"

#include <gtest/gtest.h>

#include "api/testing/fake_api_backend.h"
#include "api/testing/string_body.h"
#include "core/log_buffer.h"

namespace qb {
namespace {

using testing::FakeApiBackend;
using testing::StringBody;

// The exact index the router must answer, trailing newline included; the ampersand in the logs
// description appears as a JSON Unicode escape.
constexpr char kEndpoints[] =
    "{\"app\":\"quillbox\",\"base\":\"/local/quillbox/api\",\"endpoints\":["
    "{\"action\":\"config\",\"methods\":\"GET, POST\",\"desc\":\"enabled + segment_seconds + "
    "presign_url + youtube_enabled/youtube_stream_key\"},"
    "{\"action\":\"health\",\"methods\":\"GET\",\"desc\":\"Liveness + recording + youtube "
    "status\"},"
    "{\"action\":\"logs\",\"methods\":\"GET\",\"desc\":\"App log lines (\\u0026n=)\"},"
    "{\"action\":\"stats\",\"methods\":\"GET\",\"desc\":\"Live CPU / memory / network load "
    "(sampled from /proc)\"},"
    "{\"action\":\"status\",\"methods\":\"GET\",\"desc\":\"Recording + live push counters of "
    "this process\"},"
    "{\"action\":\"metrics\",\"methods\":\"GET\",\"desc\":\"Prometheus metrics of both jobs "
    "and the process (text format 0.0.4)\"},"
    "{\"action\":\"endpoints\",\"methods\":\"GET\",\"desc\":\"This index (also the default with no "
    "action)\"}]}\n";

// A fresh body per call, so `body_read` reports only what this one request consumed; zero means
// the handler never touched the body.
ApiResponse Route(FakeApiBackend& backend, const std::string& query,
                  const std::string& method = "GET", size_t* body_read = nullptr) {
  StringBody body("{\"enabled\":true}");
  ApiRequest req{method, query, &body};
  ApiResponse res;
  HandleApi(req, res, backend.Context());
  if (body_read) *body_read = body.consumed();
  return res;
}

// Turns an absent header into the text "(none)", so the case table can expect absence as an
// ordinary string.
std::string HeaderOr(const ApiResponse& res, const char* name) {
  const std::string* v = res.Header(name);
  return v ? *v : "(none)";
}

// The health and config bodies are captured from the same backend first, so those cases compare
// against the handler's own output; "action=health&action=stats" must still answer health because
// only the first value counts.
TEST(HandleApiTest, RoutesByTheFirstExactActionValue) {
  FakeApiBackend backend;
  const std::string health = Route(backend, "action=health").body;
  const std::string config = Route(backend, "action=config").body;
  const struct {
    std::string query;
    std::string type;
    std::string cache;
    std::string body;
  } cases[] = {
      {"", "application/json", "no-store", kEndpoints},
      {"action=endpoints", "application/json", "no-store", kEndpoints},
      {"action=Stats", "application/json", "no-store", kEndpoints},
      {"action=stats%20", "application/json", "no-store", kEndpoints},
      {"action=", "application/json", "no-store", kEndpoints},
      {"action=stats", "application/json", "no-store", "{\"cores\":2}\n"},
      {"action=health", "application/json", "(none)", health},
      {"action=health&action=stats", "application/json", "(none)", health},
      {"n=1&action=config", "application/json", "(none)", config},
  };
  for (const auto& c : cases) {
    const ApiResponse res = Route(backend, c.query);
    EXPECT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(HeaderOr(res, "Content-Type"), c.type) << c.query;
    EXPECT_EQ(HeaderOr(res, "Cache-Control"), c.cache) << c.query;
    EXPECT_EQ(res.body, c.body) << c.query;
    // One header means Content-Type alone and two means Content-Type plus Cache-Control, so no
    // case may add any other header.
    EXPECT_EQ(res.headers.size(), c.cache == "(none)" ? 1u : 2u) << c.query;
  }
  EXPECT_EQ(health.back(), '\n');
}

// For every non-config action and the index, a write method must answer exactly as GET does and
// leave the body unread; `read` starts at 1 so that a zero proves Route stored the count.
TEST(HandleApiTest, OnlyConfigLooksAtTheMethodAndBody) {
  FakeApiBackend backend;
  for (const std::string query :
       {"action=health", "action=stats", "action=status", "action=logs&n=1", ""}) {
    const std::string get = Route(backend, query).body;
    for (const std::string method : {"POST", "PUT", "DELETE"}) {
      size_t read = 1;
      const ApiResponse res = Route(backend, query, method, &read);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(read, 0u) << query << " " << method;
      // The logs answer is left out of the body comparison; only its status and the unread body
      // are checked.
      if (query != "action=logs&n=1") {
        EXPECT_EQ(res.body, get) << query << " " << method;
      }
    }
  }
  // Nothing was saved by the loop; the single config POST afterwards both reads the body and saves
  // once.
  EXPECT_EQ(backend.saves, 0);
  size_t read = 0;
  Route(backend, "action=config", "POST", &read);
  EXPECT_GT(read, 0u);
  EXPECT_EQ(backend.saves, 1);
}

// Ten known lines are logged, then the whole buffer is snapshotted; `newest(k)` rebuilds the last
// k lines, one per newline, as the expected body.
TEST(HandleApiTest, LogsAnswersTheNewestLinesByAPercentDCount) {
  FakeApiBackend backend;
  for (int i = 0; i < 10; ++i) Log("router test line " + std::to_string(i));
  const std::vector<std::string> all = ProcessLog().GetLog(2000);
  const auto newest = [&](size_t k) {
    std::string out;
    for (size_t i = all.size() - k; i < all.size(); ++i) out += all[i] + "\n";
    return out;
  };
  // Worked counts: "%2B3" decodes to "+3" and means 3, "7x" reads its leading 7, zero or negative
  // gives nothing, while non-numeric, empty, missing or overflowing values give every line.
  const struct {
    std::string query;
    std::string body;
  } cases[] = {
      {"action=logs&n=5", newest(5)},
      {"action=logs&n=0", ""},
      {"action=logs&n=-3", ""},
      {"action=logs&n=%2B3", newest(3)},
      {"action=logs&n=7x", newest(7)},
      {"action=logs&n=abc", newest(all.size())},
      {"action=logs&n=", newest(all.size())},
      {"action=logs", newest(all.size())},
      {"action=logs&n=99999999999", newest(all.size())},
  };
  for (const auto& c : cases) {
    const ApiResponse res = Route(backend, c.query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(HeaderOr(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(HeaderOr(res, "Cache-Control"), "(none)");
    EXPECT_EQ(res.body, c.body) << c.query;
  }
  // The newest line is the last one written, so the answer lists lines oldest first.
  EXPECT_TRUE(newest(5).ends_with("router test line 9\n"));
}

}  // namespace
}  // namespace qb
