// Every setting through the whole path an operator's change takes: POSTed to
// the "config" action, stored in the real settings file, rebuilt into the
// effective configuration (with its "config: " line) and shown by the
// configuration view. The four must agree.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <variant>

#include "api/config_update.h"
#include "api/testing/string_body.h"
#include "child_process.h"
#include "core/config.h"
#include "core/log_buffer.h"
#include "core/settings_table.h"
#include "scoped_env.h"

namespace qb {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::StringBody;
using testing::TempDir;

struct Row {
  SettingsField field;
  std::string body;      // the POST
  json stored;           // the member's value in the settings file
  json effective;        // the value in effect (Config), as JSON
  json shown;            // the configuration view's member
  std::string log_part;  // what the "config: " line says of it
};

json Effective(const Config& c, const SettingDef& def) {
  return std::visit([&c](auto member) { return json(c.*member); }, def.effective);
}

TEST(SettingsRoundTripTest, FileEffectiveConfigurationViewAndLogLineAgree) {
  // Secrets and tokens are chosen so that any leak is found by name.
  const Row rows[] = {
      {SettingsField::kEnabled, R"({"enabled":true})", true, true, true, " enabled=true "},
      {SettingsField::kSegmentSeconds, R"({"segment_seconds":75})", 75, 60, 60, " segment=60s "},
      {SettingsField::kSegmentSeconds, R"({"segment_seconds":-3})", -3, 30, 30, " segment=30s "},
      {SettingsField::kPresignURL, R"({"presign_url":" https://p.example/s?token=T0KEN "})",
       "https://p.example/s?token=T0KEN", "https://p.example/s?token=T0KEN", "https://p.example/s",
       " urls=set(config) "},
      {SettingsField::kYouTubeEnabled, R"({"youtube_enabled":true})", true, true, true,
       " youtube=true("},
      {SettingsField::kYouTubeStreamKey, R"({"youtube_stream_key":"SECRETKEY"})", "SECRETKEY",
       "SECRETKEY", true, "(key=set)"},
      {SettingsField::kYouTubeIngestURL,
       R"({"youtube_ingest_url":"rtmps://u:PASS@in.example/live2?auth=T0KEN"})",
       "rtmps://u:PASS@in.example/live2?auth=T0KEN", "rtmps://u:PASS@in.example/live2?auth=T0KEN",
       "rtmps://in.example/live2", ""},
      {SettingsField::kYouTubeIngestURL, R"({"youtube_ingest_url":""})", "", kDefaultIngestURL,
       kDefaultIngestURL, ""},
      {SettingsField::kSpoolEnabled, R"({"spool_enabled":true})", true, true, true,
       " spool=true(max=1024MB)"},
      {SettingsField::kSpoolMaxMB, R"({"spool_max_mb":8})", 8, 16, 16, " spool=false(max=16MB)"},
      {SettingsField::kSpoolMaxMB, R"({"spool_max_mb":300})", 300, 300, 300,
       " spool=false(max=300MB)"},
  };
  std::set<SettingsField> covered;
  for (const Row& row : rows) covered.insert(row.field);
  for (const SettingDef& def : kSettings) {
    EXPECT_TRUE(covered.count(def.field)) << def.key << " has no row";
  }

  for (const Row& row : rows) {
    const SettingDef& def = SettingOf(row.field);
    SCOPED_TRACE(row.body);
    TempDir dir;
    ScopedEnv data("QUILLBOX_DATA_DIR", dir.path());
    ScopedEnv mac("DEVICE_MAC", "0a1b2c3d4e5f");
    ScopedEnv presign("PRESIGN_URL", std::nullopt);
    ScopedEnv key("YOUTUBE_STREAM_KEY", std::nullopt);
    ScopedEnv ingest("YOUTUBE_INGEST_URL", std::nullopt);

    auto published = std::make_shared<std::shared_ptr<const Config>>(
        std::make_shared<const Config>(LoadConfig()));
    ApiContext ctx;
    ctx.current_config = [published] { return *published; };
    ctx.load_settings = LoadAppConfig;
    ctx.save_settings = SaveAppConfig;
    ctx.reload_config = [published] { *published = std::make_shared<const Config>(LoadConfig()); };

    StringBody body(row.body);
    ApiRequest req{"POST", "action=config", &body};
    ApiResponse res;
    HandleConfig(req, res, ctx);
    ASSERT_EQ(res.status, 200) << res.body;

    std::ifstream file(dir.path() + "/config.json");
    std::stringstream text;
    text << file.rdbuf();
    const json stored = json::parse(text.str());
    EXPECT_EQ(stored.at(std::string(def.key)), row.stored);

    EXPECT_EQ(Effective(**published, def), row.effective);

    const json view = json::parse(res.body);
    EXPECT_EQ(view.at(std::string(def.view_key)), row.shown);

    // The newest "config: " line is the reload's.
    std::string config_line;
    for (const std::string& line : ProcessLog().GetLog(5)) {
      if (line.find(" config: mac=") != std::string::npos) config_line = line;
    }
    EXPECT_NE(config_line.find(row.log_part), std::string::npos) << config_line;
    EXPECT_EQ(config_line, std::string(config_line.substr(0, config_line.find(" config: "))) + " " +
                               ConfigLogLine(**published));

    for (const char* secret : {"SECRETKEY", "T0KEN", "PASS"}) {
      EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
      EXPECT_EQ(config_line.find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(QUILLBOX_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's row of a setting, as the table defines it.
std::string ReadmeRow(const SettingDef& def) {
  const auto code = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  std::string type = def.type == SettingType::kFlag          ? "flag"
                     : def.type == SettingType::kWholeNumber ? "whole number"
                                                             : "text";
  if (def.secret) type += ", secret";
  std::string fallback = def.type == SettingType::kFlag ? "false"
                         : def.type == SettingType::kWholeNumber
                             ? std::to_string(def.fallback) + " (for 0 or less)"
                         : def.fallback_text.empty() ? "none"
                                                     : code(def.fallback_text);
  const std::string limits = def.type == SettingType::kWholeNumber
                                 ? std::to_string(def.min) + "…" + std::to_string(def.max)
                                 : "";
  std::string shown = code(def.view_key);
  if (def.shown == SettingShown::kUrlWithoutSecrets)
    shown += ", without user information and query";
  if (def.shown == SettingShown::kWhetherSet) shown += ": only whether it is set";
  if (def.once_set) shown += ", once stored";
  return "| " + code(def.key) + " | " + type + " | " + fallback + " | " + limits + " | " +
         (def.env.empty() ? "" : code(def.env)) + " | " + shown + " |";
}

TEST(SettingsTableTest, ThePageAndTheReadmeFollowTheTable) {
  const std::string page = SourceFile("packaging/html/index.html");
  const std::string readme = SourceFile("README.md");
  ASSERT_FALSE(page.empty());
  for (const SettingDef& def : kSettings) {
    SCOPED_TRACE(def.key);
    const std::string input = "id=\"" + std::string(def.key) + "\"";
    const size_t at = page.find(input);
    ASSERT_NE(at, std::string::npos) << "the page has no field for it";
    EXPECT_NE(page.find(">" + std::string(def.label)), std::string::npos) << def.label;
    if (def.type == SettingType::kWholeNumber) {
      const std::string field = page.substr(at, page.find('>', at) - at);
      EXPECT_NE(field.find("min=\"" + std::to_string(def.min) + "\""), std::string::npos) << field;
      EXPECT_NE(field.find("max=\"" + std::to_string(def.max) + "\""), std::string::npos) << field;
      EXPECT_NE(field.find("data-default=\"" + std::to_string(def.fallback) + "\""),
                std::string::npos)
          << field;
    }
    EXPECT_NE(readme.find(ReadmeRow(def) + "\n"), std::string::npos) << ReadmeRow(def);
  }
}

}  // namespace
}  // namespace qb
