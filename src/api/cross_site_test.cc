/*
 * Checks CrossSiteRefusal against a table of header sets. Then, through HandleApi and a fake
 * backend, it checks that a refused change is answered before its body is touched and that a read
 * from a foreign page still succeeds. Every table row is the same POST to action=config, so only
 * the header fields differ from row to row.
 */
#include "api/cross_site.h"

#include <gtest/gtest.h>

#include "api/api_router.h"
#include "api/testing/fake_api_backend.h"
#include "api/testing/string_body.h"

namespace qb {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each row names its case, lists header fields in the order they are sent (a name may repeat) and
// says whether a refusal is expected; only whether one comes back is compared, not its text.
TEST(CrossSiteTest, RefusesWhatTheBrowserMarksAsComingFromElsewhere) {
  const struct {
    const char* what;
    Fields fields;
    bool refused;
  } cases[] = {
      {"curl: no marks", {{"Host", "127.0.0.1:55001"}}, false},
      {"no header at all", {}, false},
      {"same origin",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://cam:8080"}, {"Host", "cam:8080"}},
       false},
      {"typed by the user", {{"Sec-Fetch-Site", "none"}}, false},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"same-site, another port", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"marks in other case", {{"sec-fetch-site", "Cross-Site"}}, true},
      {"one of two marks",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
      {"foreign origin", {{"Origin", "http://evil.example"}, {"Host", "cam"}}, true},
      {"origin on another port", {{"Origin", "http://cam:8081"}, {"Host", "cam:8080"}}, true},
      {"origin with another scheme's default",
       {{"Origin", "https://cam"}, {"Host", "cam:80"}},
       true},
      {"default port written out", {{"Origin", "http://cam"}, {"Host", "cam:80"}}, false},
      {"https default port", {{"Origin", "https://cam:443"}, {"Host", "cam"}}, false},
      {"host names ignore case", {{"Origin", "http://CAM.local"}, {"Host", "cam.LOCAL"}}, false},
      {"IPv6 literal", {{"Origin", "http://[::1]:8080"}, {"Host", "[::1]:8080"}}, false},
      {"IPv6 against its port", {{"Origin", "http://[::1]"}, {"Host", "[::1]:8080"}}, true},
      {"host name is a prefix", {{"Origin", "http://cam.evil"}, {"Host", "cam"}}, true},
      {"opaque origin", {{"Origin", "null"}, {"Host", "cam"}}, true},
      {"origin without host", {{"Origin", "http://"}, {"Host", "cam"}}, true},
      {"origin without request host", {{"Origin", "http://cam"}}, true},
      {"forwarded host wins",
       {{"Origin", "http://cam:8080"},
        {"Host", "127.0.0.1:55001"},
        {"X-Forwarded-Host", "cam:8080"}},
       false},
      {"forwarded host refuses what Host would allow",
       {{"Origin", "http://127.0.0.1:55001"},
        {"Host", "127.0.0.1:55001"},
        {"X-Forwarded-Host", "cam"}},
       true},
      {"first of a forwarding chain",
       {{"Origin", "https://cam"}, {"Host", "inner"}, {"X-Forwarded-Host", "cam, inner:8080"}},
       false},
      {"a second origin that differs",
       {{"Origin", "http://cam"}, {"Origin", "http://evil"}, {"Host", "cam"}},
       true},
      {"port with letters", {{"Origin", "http://cam:80x"}, {"Host", "cam:80"}}, true},
  };
  for (const auto& c : cases) {
    // The body is null, so each row is decided from the method, query and fields alone; a failing
    // row prints its name.
    ApiRequest req{"POST", "action=config", nullptr, c.fields};
    EXPECT_EQ(CrossSiteRefusal(req).has_value(), c.refused) << c.what;
  }
}

TEST(CrossSiteTest, ARefusedChangeAnswers403AndChangesNothing) {
  testing::FakeApiBackend backend;
  // All three changing methods are tried, each with a fresh body carrying a new stream key,
  // against one backend whose counters add up across the loop.
  for (const std::string method : {"POST", "PUT", "DELETE"}) {
    testing::StringBody body("{\"enabled\":true,\"youtube_stream_key\":\"stolen\"}");
    ApiResponse res;
    HandleApi(ApiRequest{method, "action=config", &body, {{"Sec-Fetch-Site", "cross-site"}}}, res,
              backend.Context());
    EXPECT_EQ(res.status, 403) << method;
    // The refusal text quotes the header and the value the request sent, followed by a newline.
    EXPECT_EQ(res.body, "cross-site request refused (Sec-Fetch-Site: cross-site)\n");
    EXPECT_EQ(*res.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(*res.Header("X-Content-Type-Options"), "nosniff");
    // A consumed count of 0 shows the refusal came before any byte of the body was read.
    EXPECT_EQ(body.consumed(), 0u) << method;
  }
  // No save and no reload on the backend means none of the three requests reached the config
  // change.
  EXPECT_EQ(backend.saves, 0);
  EXPECT_EQ(backend.reloads, 0);

  // Reading stays open to every page; only changes are refused.
  testing::StringBody body("");
  ApiResponse res;
  HandleApi(ApiRequest{"GET", "action=config", &body, {{"Origin", "http://evil.example"}}}, res,
            backend.Context());
  EXPECT_EQ(res.status, 200);
}

}  // namespace
}  // namespace qb
