#include "api/status_views.h"

#include <gtest/gtest.h>

#include "api/testing/fake_api_backend.h"

namespace qb {
namespace {

TEST(StatusViewsTest, HealthShowsTheDefaultsInKeyOrder) {
  testing::FakeApiBackend backend;
  Config c;
  c.device_mac = "0a1b2c3d4e5f";
  backend.SetConfig(c);
  EXPECT_EQ(StatusJson(backend.Context()).Encode(),
            "{\"enabled\":false,\"mac\":\"0a1b2c3d4e5f\",\"running\":false,"
            "\"segment_seconds\":30,\"status\":\"ok\",\"url_source\":\"unset\","
            "\"urls_set\":false,\"youtube_enabled\":false,\"youtube_running\":false}");
}

TEST(StatusViewsTest, ConfigShowsTheEffectiveValuesAndTheStoredPresignURL) {
  testing::FakeApiBackend backend;
  Config c;
  c.enabled = true;
  c.segment_seconds = 60;
  c.presign_url = "https://env.example/presign?token=device-token&b=2";
  c.url_source = "env";
  c.youtube_enabled = true;
  c.youtube_stream_key = "sk-secret-key";
  c.device_mac = "AA:BB";
  backend.SetConfig(c);
  AppConfig stored;
  stored.presign_url = "https://file.example/p?token=file-token";
  stored.youtube_stream_key = "sk-secret-key";
  backend.SetStored(stored);
  backend.recording = true;

  const std::string json = ConfigJson(backend.Context()).Encode();
  EXPECT_EQ(json,
            "{\"enabled\":true,\"mac\":\"AA:BB\",\"presign_config\":\"https://file.example/p\","
            "\"presign_url\":\"https://env.example/presign\",\"running\":true,"
            "\"segment_seconds\":60,\"url_source\":\"env\",\"youtube_enabled\":true,"
            "\"youtube_has_key\":true,\"youtube_ingest\":\"rtmps://a.rtmps.youtube.com/live2\","
            "\"youtube_running\":false}");
  EXPECT_EQ(json.find("sk-secret-key"), std::string::npos);
  EXPECT_EQ(json.find("token"), std::string::npos);
  EXPECT_EQ(StatusJson(backend.Context()).Encode().find("sk-secret-key"), std::string::npos);
}

TEST(StatusViewsTest, URLsAreShownWithoutUserInformationAndQuery) {
  testing::FakeApiBackend backend;
  Config c;
  c.youtube_ingest_url = "rtmps://op:pa55@live.example:443/app?auth=t0ken";
  c.presign_url = "https://dev:pa55@presign.example/p?token=t0ken";
  c.url_source = "config";
  backend.SetConfig(c);
  AppConfig stored;
  stored.presign_url = c.presign_url;
  backend.SetStored(stored);
  const std::string json = ConfigJson(backend.Context()).Encode();
  EXPECT_NE(json.find("\"youtube_ingest\":\"rtmps://live.example:443/app\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"presign_url\":\"https://presign.example/p\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"presign_config\":\"https://presign.example/p\""), std::string::npos)
      << json;
  EXPECT_EQ(json.find("pa55"), std::string::npos);
  EXPECT_EQ(json.find("dev"), std::string::npos);
  EXPECT_EQ(json.find("t0ken"), std::string::npos);
}

TEST(StatusViewsTest, EachViewTakesOneSnapshotAndConfigReadsTheFileEveryTime) {
  testing::FakeApiBackend backend;
  const ApiContext ctx = backend.Context();
  (void)StatusJson(ctx);
  EXPECT_EQ(backend.config_reads, 1);
  (void)ConfigJson(ctx);
  (void)ConfigJson(ctx);
  EXPECT_EQ(backend.config_reads, 3);
  EXPECT_EQ(backend.loads, 2);
}

TEST(StatusViewsTest, UnsetRunningFlagsReadFalse) {
  testing::FakeApiBackend backend;
  ApiContext ctx = backend.Context();
  ctx.status = {};
  const JsonTable t = StatusJson(ctx);
  EXPECT_EQ(std::get<bool>(*t.Find("running")), false);
  EXPECT_EQ(std::get<bool>(*t.Find("youtube_running")), false);
}

}  // namespace
}  // namespace qb
