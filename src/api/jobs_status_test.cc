/*
 * Checks the status answer three ways: JobsStatusJson encoded directly, the status action through
 * HandleApi with no job counters bound, and the status action with the configured stream key
 * removed from both error texts. The expected strings fix the key order, the escaping of <, > and
 * &, and the null written for unset times.
 */
#include "api/jobs_status.h"

#include <gtest/gtest.h>

#include "api/api_router.h"
#include "api/testing/fake_api_backend.h"
#include "api/testing/string_body.h"

namespace qb {
namespace {

TEST(JobsStatusTest, AnswersBothJobsInKeyOrderWithNullForUnsetTimes) {
  JobsStatus s;
  s.live.running = true;
  s.live.connected = true;
  s.live.connected_since_ms = 1765880400123;
  s.live.bitrate_kbps = 1830;
  s.live.frames_sent = 9000;
  s.live.reconnects = 2;
  s.live.last_error = "connect: <refused> & gone";
  s.live.frames_skipped = 45;
  s.live.congested = true;
  s.live.send_lag_ms = 1250;
  s.live.ingest_warnings = {"key frame every 8 s; YouTube Live needs 4 s or less", "b"};
  s.recording.running = true;
  s.recording.run_start_ms = 1765880400000;
  s.recording.segments_uploaded = 12;
  s.recording.segments_dropped = 1;
  s.recording.queue_bytes = 65536;
  s.recording.spool_bytes = 0;
  s.recording.spool_enabled = false;
  s.recording.memory_warning = "60 s segments at 6.0 Mbit/s are 42.9 MiB each";
  s.recording.settings_applied = 7;
  // Live is one generation behind the published 7, so by the header's rule this settings change
  // has not yet taken effect on it.
  s.live.settings_applied = 6;
  s.settings_generation = 7;
  // The metrics action's figures are not shown here.
  s.recording.bytes_uploaded = 99;
  // Set only to show that metrics-only fields stay out of the status answer.
  s.recording.oldest_waiting_age_ms = 98;
  // clang-format off
  EXPECT_EQ(JobsStatusJson(s, "").Encode(),
            "{\"live\":{"
              "\"bitrate_kbps\":1830,\"congested\":true,\"connected\":true,"
              "\"connected_since_ms\":1765880400123,"
              "\"frames_sent\":9000,\"frames_skipped\":45,"
              "\"ingest_warnings\":[\"key frame every 8 s; YouTube Live needs 4 s or less\",\"b\"],"
              "\"last_error\":\"connect: \\u003crefused\\u003e \\u0026 gone\","
              "\"reconnects\":2,\"running\":true,\"send_lag_ms\":1250,\"settings_applied\":6},"
            "\"recording\":{"
              "\"last_error\":\"\",\"last_upload_ms\":null,"
              "\"memory_warning\":\"60 s segments at 6.0 Mbit/s are 42.9 MiB each\","
              "\"queue_bytes\":65536,"
              "\"run_start_ms\":1765880400000,\"running\":true,\"segments_dropped\":1,"
              "\"segments_uploaded\":12,\"settings_applied\":7,\"spool_bytes\":0,"
              "\"spool_enabled\":false,\"waiting_for_clock\":false},"
            "\"settings_generation\":7}");
  // clang-format on
}

TEST(JobsStatusTest, TheStatusActionAnswersNothingRunningWhenNoOneCounts) {
  testing::FakeApiBackend backend;
  ApiContext ctx = backend.Context();
  // With no counters bound, the action still answers with every field at its default: false, 0,
  // empty text, null or an empty array.
  ctx.jobs_status = nullptr;
  testing::StringBody body("");
  ApiResponse res;
  HandleApi(ApiRequest{"GET", "action=status", &body}, res, ctx);
  // The body expected below ends in "\n", which the first test shows JobsStatusJson does not add
  // itself.
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(*res.Header("Content-Type"), "application/json");
  EXPECT_EQ(*res.Header("Cache-Control"), "no-store");
  // clang-format off
  EXPECT_EQ(res.body,
            "{\"live\":{\"bitrate_kbps\":0,\"congested\":false,\"connected\":false,"
            "\"connected_since_ms\":null,\"frames_sent\":0,\"frames_skipped\":0,"
            "\"ingest_warnings\":[],\"last_error\":\"\",\"reconnects\":0,\"running\":false,"
            "\"send_lag_ms\":0,\"settings_applied\":0},"
            "\"recording\":{\"last_error\":\"\",\"last_upload_ms\":null,"
            "\"memory_warning\":\"\",\"queue_bytes\":0,"
            "\"run_start_ms\":null,\"running\":false,\"segments_dropped\":0,"
            "\"segments_uploaded\":0,\"settings_applied\":0,\"spool_bytes\":0,"
            "\"spool_enabled\":false,\"waiting_for_clock\":false},"
            "\"settings_generation\":0}\n");
  // clang-format on
}

TEST(JobsStatusTest, TheStreamKeyNeverReachesTheAnswer) {
  testing::FakeApiBackend backend;
  Config c;
  // The key comes from the configuration, and the action hands it on so that it is replaced in the
  // error texts.
  c.youtube_stream_key = "sk-1";
  backend.SetConfig(c);
  ApiContext ctx = backend.Context();
  ctx.jobs_status = [] {
    JobsStatus s;
    // Covers a key inside a sentence and two copies back to back; each one is replaced.
    s.live.last_error = "publish sk-1 refused; sk-1sk-1";
    s.recording.last_error = "sk-1";
    return s;
  };
  testing::StringBody body("");
  ApiResponse res;
  HandleApi(ApiRequest{"GET", "action=status", &body}, res, ctx);
  // No copy of the key may survive anywhere in the body.
  EXPECT_EQ(res.body.find("sk-1"), std::string::npos) << res.body;
  // The inserted "<stream key>" goes through JSON escaping like any other text.
  EXPECT_NE(res.body.find("publish \\u003cstream key\\u003e refused; "
                          "\\u003cstream key\\u003e\\u003cstream key\\u003e"),
            std::string::npos)
      << res.body;
}

}  // namespace
}  // namespace qb
