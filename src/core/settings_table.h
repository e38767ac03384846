// Every setting an operator changes, defined once: its name in the settings
// file and in update bodies, its type, where the settings record and the
// effective configuration hold it, its default and limits, the environment
// variable that stands in for it, how views show it and whether it is a
// secret. The settings file, the JSON walker, the update, the configuration
// view, the config log line and the checks on the page and the README all
// read this table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app_config.h"
#include "core/config.h"
#include "core/settings_walker.h"

namespace qb {

enum class SettingType { kFlag, kWholeNumber, kText };

// How the configuration view shows the value in effect.
enum class SettingShown {
  kValue,              // as it is
  kUrlWithoutSecrets,  // without user information and query (a password, a token)
  kWhetherSet,         // a secret: only whether it is set, as a flag
};

// Where the settings record keeps a setting. The spool's settings are
// optional: a settings file from before they existed reads and saves
// unchanged, and they are shown only once set.
using StoredMember =
    std::variant<bool AppConfig::*, int32_t AppConfig::*, std::string AppConfig::*,
                 std::optional<bool> AppConfig::*, std::optional<int32_t> AppConfig::*>;
using EffectiveMember = std::variant<bool Config::*, int Config::*, std::string Config::*>;

struct SettingDef {
  SettingsField field;
  std::string_view key;  // settings file and update bodies
  SettingType type;
  StoredMember stored;
  EffectiveMember effective;
  // Whole numbers: the value in effect when the stored one is 0 or less,
  // and the range it is clamped to.
  int32_t fallback = 0;
  int32_t min = 0;
  int32_t max = 0;
  // Texts: the environment variable used when the settings file has none
  // (empty: none), and the value when neither has one.
  std::string_view env = {};
  std::string_view fallback_text = {};
  SettingShown shown = SettingShown::kValue;
  std::string_view view_key = {};  // the configuration view's member
  bool secret = false;             // never logged or shown, only whether it is set
  bool once_set = false;           // written and shown only once set (the spool's)
  std::string_view label = {};     // how the page and the README name it
};

// In the order updates apply and the settings file lists them.
inline constexpr std::array<SettingDef, 8> kSettings = {{
    {.field = SettingsField::kEnabled,
     .key = "enabled",
     .type = SettingType::kFlag,
     .stored = &AppConfig::enabled,
     .effective = &Config::enabled,
     .view_key = "enabled",
     .label = "Record to the cloud"},
    {.field = SettingsField::kSegmentSeconds,
     .key = "segment_seconds",
     .type = SettingType::kWholeNumber,
     .stored = &AppConfig::segment_seconds,
     .effective = &Config::segment_seconds,
     .fallback = 30,
     .min = 2,
     .max = 60,
     .view_key = "segment_seconds",
     .label = "Segment length (seconds, 2 to 60)"},
    {.field = SettingsField::kPresignURL,
     .key = "presign_url",
     .type = SettingType::kText,
     .stored = &AppConfig::presign_url,
     .effective = &Config::presign_url,
     .env = "PRESIGN_URL",
     .shown = SettingShown::kUrlWithoutSecrets,
     .view_key = "presign_url",
     .label = "Presign URL"},
    {.field = SettingsField::kYouTubeEnabled,
     .key = "youtube_enabled",
     .type = SettingType::kFlag,
     .stored = &AppConfig::youtube_enabled,
     .effective = &Config::youtube_enabled,
     .view_key = "youtube_enabled",
     .label = "Stream live"},
    {.field = SettingsField::kYouTubeStreamKey,
     .key = "youtube_stream_key",
     .type = SettingType::kText,
     .stored = &AppConfig::youtube_stream_key,
     .effective = &Config::youtube_stream_key,
     .env = "YOUTUBE_STREAM_KEY",
     .shown = SettingShown::kWhetherSet,
     .view_key = "youtube_has_key",
     .secret = true,
     .label = "Stream key"},
    {.field = SettingsField::kYouTubeIngestURL,
     .key = "youtube_ingest_url",
     .type = SettingType::kText,
     .stored = &AppConfig::youtube_ingest_url,
     .effective = &Config::youtube_ingest_url,
     .env = "YOUTUBE_INGEST_URL",
     .fallback_text = kDefaultIngestURL,
     .shown = SettingShown::kUrlWithoutSecrets,
     .view_key = "youtube_ingest",
     .label = "Ingest URL"},
    {.field = SettingsField::kSpoolEnabled,
     .key = "spool_enabled",
     .type = SettingType::kFlag,
     .stored = &AppConfig::spool_enabled,
     .effective = &Config::spool_enabled,
     .view_key = "spool_enabled",
     .once_set = true,
     .label = "Keep segments that cannot be uploaded"},
    {.field = SettingsField::kSpoolMaxMB,
     .key = "spool_max_mb",
     .type = SettingType::kWholeNumber,
     .stored = &AppConfig::spool_max_mb,
     .effective = &Config::spool_max_mb,
     .fallback = 1024,
     .min = 16,
     .max = 65536,
     .view_key = "spool_max_mb",
     .once_set = true,
     .label = "Spool size limit (MB)"},
}};

// The table's row of `field`.
const SettingDef& SettingOf(SettingsField field);

// The whole number in effect for a stored one: the fallback when not
// positive, then clamped.
int32_t EffectiveWholeNumber(const SettingDef& def, int32_t stored);

// Whether the settings record holds a value of a once-set setting (always
// true for the others).
bool IsStored(const SettingDef& def, const AppConfig& settings);

// Writes `value`, which is not null and of the setting's type (as the walker
// hands it on), into the record.
void StoreSetting(AppConfig& settings, const SettingDef& def, SettingsValue value);

}  // namespace qb
