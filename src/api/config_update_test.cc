/*
 * Tests the config update path layer by layer: DecodeConfigUpdate on bodies it accepts and
 * refuses, ReadFirstJsonValue's stopping and limit rules with StringBody sources, and
 * ApplyConfigUpdate's overwriting and trimming. HandleConfig is then driven end to end against a
 * FakeApiBackend that counts loads, saves and reloads, including many concurrent POSTs. What an
 * update logs is checked by reading the newest line of the process log before and after a call.
 */
#include "api/config_update.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/testing/fake_api_backend.h"
#include "api/testing/string_body.h"
#include "core/log_buffer.h"

namespace qb {
namespace {

using testing::FakeApiBackend;
using testing::StringBody;

// Empty when the log holds nothing; tests compare the value before and after a call to prove that
// no line was written.
std::string NewestLogLine() {
  const auto lines = ProcessLog().GetLog(1);
  return lines.empty() ? "" : lines.back();
}

// The expected tails begin with a space because a stored log line carries text before the message
// itself.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Null decodes like "{}"; text after the first value is ignored even when malformed; names match
// regardless of case, Unicode case folding included; a later duplicate wins and a later null
// clears an earlier value.
TEST(DecodeConfigUpdateTest, AcceptsObjectsAndNull) {
  const struct {
    std::string body;
    ConfigUpdate want;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {" \n{\"enabled\": true} trailing, not looked at {", {.enabled = true}},
      {"{\"Enabled\":false}", {.enabled = false}},
      {"{\"ENABLED\":true,\"enabled\":false}", {.enabled = false}},  // later wins
      {"{\"enabled\":true,\"enabled\":null}", {}},                   // null resets
      {"{\"segment_seconds\":100}", {.segment_seconds = 100}},
      {"{\"segment_seconds\":-2147483648}", {.segment_seconds = -2147483647 - 1}},
      {"{\"segment_seconds\":2147483647}", {.segment_seconds = 2147483647}},
      {"{\"segment_seconds\":-0}", {.segment_seconds = 0}},
      {"{\"presign_url\":\" https://p \"}", {.presign_url = " https://p "}},
      {"{\"YOUTUBE_STREAM_\xE2\x84\xAA"
       "EY\":\"k\"}",
       {.youtube_stream_key = "k"}},                             // Kelvin sign
      {"{\"pre\xC5\xBFign_url\":\"u\"}", {.presign_url = "u"}},  // long s
      {"{\"youtube_enabled\":true,\"youtube_ingest_url\":\"\"}",
       {.youtube_enabled = true, .youtube_ingest_url = ""}},
      {"{\"spool_enabled\":true,\"Spool_Max_MB\":-4}", {.spool_enabled = true, .spool_max_mb = -4}},
      {"{\"spool_enabled\":false,\"spool_max_mb\":null}", {.spool_enabled = false}},
      {"{\"other\":[1,{\"enabled\":\"x\"}],\"x\":{\"segment_seconds\":1.5},\"enabled\":true}",
       {.enabled = true}},
  };
  for (const auto& c : cases) {
    Result<ConfigUpdate> got = DecodeConfigUpdate(c.body);
    ASSERT_TRUE(got.ok()) << c.body;
    EXPECT_EQ(got->enabled, c.want.enabled) << c.body;
    EXPECT_EQ(got->segment_seconds, c.want.segment_seconds) << c.body;
    EXPECT_EQ(got->presign_url, c.want.presign_url) << c.body;
    EXPECT_EQ(got->youtube_enabled, c.want.youtube_enabled) << c.body;
    EXPECT_EQ(got->youtube_stream_key, c.want.youtube_stream_key) << c.body;
    EXPECT_EQ(got->youtube_ingest_url, c.want.youtube_ingest_url) << c.body;
    EXPECT_EQ(got->spool_enabled, c.want.spool_enabled) << c.body;
    EXPECT_EQ(got->spool_max_mb, c.want.spool_max_mb) << c.body;
  }
}

// Refused: empty or blank bodies, no coercion between strings, numbers and booleans, numbers that
// are not plain integers (10.0 and 1e2 included), values outside 32 bits, top-level values other
// than an object or null, broken syntax, a leading byte order mark, and nesting this deep even
// inside an unknown member.
TEST(DecodeConfigUpdateTest, RefusesEverythingElse) {
  const std::string cases[] = {
      "",
      "  \n",
      "{\"enabled\":\"true\"}",
      "{\"enabled\":1}",
      "{\"segment_seconds\":10.5}",
      "{\"segment_seconds\":10.0}",
      "{\"segment_seconds\":1e2}",
      "{\"segment_seconds\":\"10\"}",
      "{\"segment_seconds\":2147483648}",
      "{\"segment_seconds\":-2147483649}",
      "{\"presign_url\":5}",
      "{\"youtube_stream_key\":true}",
      "{\"enabled\":[true]}",
      "{\"presign_url\":{}}",
      "{\"spool_enabled\":\"true\"}",
      "{\"spool_enabled\":0}",
      "{\"spool_max_mb\":64.5}",
      "{\"spool_max_mb\":\"64\"}",
      "{\"spool_max_mb\":2147483648}",
      "[]",
      "\"text\"",
      "5",
      "true",
      "{\"enabled\":true",
      "{,}",
      "\xEF\xBB\xBF{}",
      "{\"enabled\":true,}",
      std::string("{\"a\":") + std::string(10001, '[') + std::string(10001, ']') + "}",
  };
  for (const auto& body : cases) EXPECT_FALSE(DecodeConfigUpdate(body).ok()) << body;
}

// The value is 23 bytes and StringBody hands out 3 per read, so the eighth read covers bytes 22 to
// 24: it ends the object and also brings the first "g", which is held but ignored by the decoder;
// the escaped quote inside the string must not end it.
TEST(ReadFirstJsonValueTest, StopsReadingOnceTheValueHasEnded) {
  // Brackets and quotes inside strings do not count; a read past the chunk
  // that ends the object would fail.
  const std::string value = "{\"a\":\"}{\\\"\",\"b\":[1,{}]}";
  StringBody body(value + "garbage", 3, /*fail_at=*/value.size() + 1);
  Result<std::string> got = ReadFirstJsonValue(body);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, value + "g");
  EXPECT_TRUE(DecodeConfigUpdate(*got).ok());
}

// A 70006-byte value never ends within the limit: exactly 65536 bytes are read and held, and the
// truncated text fails to decode.
TEST(ReadFirstJsonValueTest, HoldsNoMoreThanTheLimit) {
  const std::string big = "{\"x\":\"" + std::string(70000, 'a') + "\"}";
  StringBody body(big);
  Result<std::string> got = ReadFirstJsonValue(body);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), kConfigBodyLimit);
  EXPECT_EQ(body.consumed(), kConfigBodyLimit);
  EXPECT_FALSE(DecodeConfigUpdate(*got).ok());
}

// Eight bytes of object plus 65528 letters between the quotes fill the limit exactly, so reading
// stops with the whole value held and the following object unread.
TEST(ReadFirstJsonValueTest, AValueEndingAtTheLimitIsWhole) {
  std::string value = "{\"x\":\"\"}";
  value.insert(6, kConfigBodyLimit - value.size(), 'a');
  ASSERT_EQ(value.size(), kConfigBodyLimit);
  StringBody body(value + "{\"more\":1}");
  Result<std::string> got = ReadFirstJsonValue(body);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(DecodeConfigUpdate(*got).ok());
}

// The read fails at byte 11, right after the member name, and the error is passed on instead of
// the partial text.
TEST(ReadFirstJsonValueTest, PassesOnAReadFailure) {
  StringBody body("{\"enabled\":", 4096, /*fail_at=*/11);
  EXPECT_FALSE(ReadFirstJsonValue(body).ok());
}

// Only present members overwrite; surrounding white space, ASCII or not, is trimmed from texts, so
// a blank text becomes empty; absent spool members stay unset and a zero spool limit is stored
// unchanged.
TEST(ApplyConfigUpdateTest, OverwritesPresentMembersAndTrimsTexts) {
  AppConfig s;
  s.enabled = true;
  s.segment_seconds = 10;
  s.presign_url = "keep";
  s.youtube_stream_key = "old";
  ConfigUpdate u;
  u.enabled = false;
  u.youtube_stream_key = "\xE3\x80\x80 new\t\xC2\xA0";
  u.youtube_ingest_url = " \n";
  ApplyConfigUpdate(u, s);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.segment_seconds, 10);
  EXPECT_EQ(s.presign_url, "keep");
  EXPECT_EQ(s.youtube_stream_key, "new");
  EXPECT_EQ(s.youtube_ingest_url, "");
  EXPECT_EQ(s.spool_enabled, std::nullopt) << "an absent member leaves the file without it";
  EXPECT_EQ(s.spool_max_mb, std::nullopt);
  u = ConfigUpdate{.spool_enabled = true, .spool_max_mb = 0};
  ApplyConfigUpdate(u, s);
  EXPECT_EQ(s.spool_enabled, true);
  EXPECT_EQ(s.spool_max_mb, 0) << "stored as entered; the limit is worked out when loading";
}

struct Answer {
  ApiResponse res;
  size_t body_consumed;
};

// Presets Content-Type as the router does, so a test can see whether HandleConfig kept or replaced
// it, and records how much of the body was read.
Answer Call(FakeApiBackend& backend, const std::string& method, const std::string& body) {
  StringBody source(body);
  ApiRequest req{method, "action=config", &source};
  Answer a;
  a.res.SetHeader("Content-Type", "application/json");
  HandleConfig(req, a.res, backend.Context());
  a.body_consumed = source.consumed();
  return a;
}

// Lowercase "post" and PATCH are not POST; PUT and DELETE pass the cross-site check because these
// requests carry no header fields at all, and none of them reads the body, saves, reloads or logs.
TEST(HandleConfigTest, OnlyPostChangesAnything) {
  for (const std::string method : {"GET", "PUT", "DELETE", "PATCH", "post"}) {
    FakeApiBackend backend;
    const std::string before = NewestLogLine();
    const Answer a = Call(backend, method, "{\"enabled\":true}");
    EXPECT_EQ(a.res.status, 200) << method;
    EXPECT_EQ(a.body_consumed, 0u) << method;
    EXPECT_EQ(backend.saves + backend.reloads, 0) << method;
    EXPECT_EQ(NewestLogLine(), before) << method;
    EXPECT_EQ(*a.res.Header("Content-Type"), "application/json");
    EXPECT_EQ(a.res.body.back(), '\n');
  }
}

// The stored youtube_enabled is not in the update yet survives, showing that the update is applied
// onto the loaded settings; the texts arrive with white space that must be gone once saved.
TEST(HandleConfigTest, PostSavesLogsReloadsAndShowsTheNewView) {
  FakeApiBackend backend;
  AppConfig stored;
  stored.youtube_enabled = true;
  backend.SetStored(stored);
  const Answer a = Call(backend, "POST",
                        "{\"enabled\":true,\"segment_seconds\":100,"
                        "\"presign_url\":\"  https://p.example/x?sig=1 \xE3\x80\x80\","
                        "\"youtube_stream_key\":\" the-key\\t\"}");
  EXPECT_EQ(a.res.status, 200);
  const AppConfig saved = backend.Stored();
  EXPECT_TRUE(saved.enabled);
  EXPECT_EQ(saved.segment_seconds, 100);
  EXPECT_EQ(saved.presign_url, "https://p.example/x?sig=1");
  EXPECT_TRUE(saved.youtube_enabled);
  EXPECT_EQ(saved.youtube_stream_key, "the-key");
  EXPECT_EQ(backend.reloads, 1);
  const std::string line = NewestLogLine();
  EXPECT_TRUE(EndsWith(
      line, " API config: enabled=true segment=100 presign_set=true youtube=true key_set=true"))
      << line;
  // The view is built after the reload: it shows the new configuration.
  EXPECT_NE(a.res.body.find("\"presign_config\":\"https://p.example/x\""), std::string::npos);
  EXPECT_NE(a.res.body.find("\"enabled\":true"), std::string::npos);
  EXPECT_EQ(a.res.body.find("the-key"), std::string::npos);
}

// An empty object is still a full update: it saves, reloads and logs the settings as loaded, here
// all defaults.
TEST(HandleConfigTest, AnEmptyObjectStillSavesAndReloads) {
  FakeApiBackend backend;
  Call(backend, "POST", "{}");
  EXPECT_EQ(backend.saves, 1);
  EXPECT_EQ(backend.reloads, 1);
  EXPECT_TRUE(EndsWith(
      NewestLogLine(),
      " API config: enabled=false segment=0 presign_set=false youtube=false key_set=false"));
}

// Decoding fails before the lock is taken, so the settings are not even loaded; the plain text
// headers replace the preset JSON type.
TEST(HandleConfigTest, ABadBodyIsRefusedAndChangesNothing) {
  FakeApiBackend backend;
  const std::string before = NewestLogLine();
  const Answer a = Call(backend, "POST", "{\"segment_seconds\":10.5}");
  EXPECT_EQ(a.res.status, 400);
  EXPECT_EQ(a.res.body, "bad json\n");
  EXPECT_EQ(*a.res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*a.res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(backend.saves + backend.reloads + backend.loads, 0);
  EXPECT_EQ(NewestLogLine(), before);
}

// The save error's text becomes the 500 body; there is no reload and no log line, since both come
// only after a successful save.
TEST(HandleConfigTest, ASaveFailureAnswersItsTextAndKeepsTheConfiguration) {
  FakeApiBackend backend;
  backend.save_error = "write: open /ro/config.json.tmp: permission denied";
  const std::string before = NewestLogLine();
  const Answer a = Call(backend, "POST", "{\"enabled\":true}");
  EXPECT_EQ(a.res.status, 500);
  EXPECT_EQ(a.res.body, "write: open /ro/config.json.tmp: permission denied\n");
  EXPECT_EQ(*a.res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*a.res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(backend.reloads, 0);
  EXPECT_EQ(NewestLogLine(), before);
}

// Forty-eight threads, eight rounds of six bodies, each POST one different field; `inside` counts
// updates between saving and finishing the reload, and `most` keeps the highest count seen, so 1
// proves no two overlapped.
TEST(HandleConfigTest, ConcurrentUpdatesNeitherOverlapNorLoseChanges) {
  FakeApiBackend backend;
  ApiContext ctx = backend.Context();
  // Watch for two updates between saving and publishing; lost changes show
  // in the final settings.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  const auto save = ctx.save_settings;
  // The wrappers hold copies of the original callbacks, so replacing the fields in `ctx` does not
  // make them call themselves.
  ctx.save_settings = [&, save](const AppConfig& s) {
    const int now = ++inside;
    int seen = most.load();
    // On failure compare_exchange_weak loads the current maximum into `seen`, so the loop ends
    // once `now` is stored or a larger count already stands.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    return save(s);
  };
  const auto reload = ctx.reload_config;
  ctx.reload_config = [&, reload] {
    reload();
    --inside;
  };
  const std::string bodies[] = {
      "{\"enabled\":true}",
      "{\"segment_seconds\":7}",
      "{\"presign_url\":\"u\"}",
      "{\"youtube_enabled\":true}",
      "{\"youtube_stream_key\":\"k\"}",
      "{\"youtube_ingest_url\":\"i\"}",
  };
  std::vector<std::thread> threads;
  for (int round = 0; round < 8; ++round) {
    for (const auto& b : bodies) {
      threads.emplace_back([&ctx, b] {
        StringBody source(b);
        ApiRequest req{"POST", "action=config", &source};
        ApiResponse res;
        HandleConfig(req, res, ctx);
      });
    }
  }
  // Every thread holds `ctx` by reference, so all are joined before it goes out of scope; any lost
  // update would leave its field at its default below.
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  const AppConfig s = backend.Stored();
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.segment_seconds, 7);
  EXPECT_EQ(s.presign_url, "u");
  EXPECT_TRUE(s.youtube_enabled);
  EXPECT_EQ(s.youtube_stream_key, "k");
  EXPECT_EQ(s.youtube_ingest_url, "i");
}

}  // namespace
}  // namespace qb
