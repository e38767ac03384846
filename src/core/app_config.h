// The persisted settings: the operator's wishes as entered, in one JSON file
// in the application's local data directory. Effective values (defaults,
// environment, clamping) are worked out by LoadConfig, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qb {

struct AppConfig {
  bool enabled = false;
  int32_t segment_seconds = 0;  // stored as entered; clamped only by LoadConfig
  std::string presign_url;
  bool youtube_enabled = false;
  std::string youtube_stream_key;
  std::string youtube_ingest_url;
  // The spool's two settings are written only once they have been set, so a
  // settings file from before the spool existed reads and saves unchanged.
  std::optional<bool> spool_enabled;
  std::optional<int32_t> spool_max_mb;  // stored as entered; LoadConfig defaults and clamps
};

// The settings, in the order updates apply; core/settings_table.h holds
// each one's name, type, default, limits and display.
enum class SettingsField {
  kEnabled,
  kSegmentSeconds,
  kPresignURL,
  kYouTubeEnabled,
  kYouTubeStreamKey,
  kYouTubeIngestURL,
  kSpoolEnabled,
  kSpoolMaxMB,
};

// The setting a JSON member name selects: an exact match first, else one
// without regard to letter case (ASCII letters, plus U+017F long s and U+212A
// Kelvin sign, whose case partners are ASCII). Our names never fold onto
// each other, so a name selects at most one. Empty for any other name.
std::optional<SettingsField> MatchSettingsField(std::string_view name);

// "/usr/local/packages/quillbox/localdata", or $QUILLBOX_DATA_DIR when set.
std::string SettingsDir();
// SettingsDir() + "/config.json" and "/config.json.tmp".
std::string SettingsPath();
std::string SettingsTempPath();

// Reads the settings file; never fails and logs nothing. Safe to call from
// several threads at once.
//  - A missing or unreadable file, or one that is not one well-formed JSON
//    value, gives all defaults. A well-formed value other than an object
//    gives defaults too.
//  - A key names a field by exact match first, else without regard to letter
//    case; other keys are ignored.
//  - Members are taken in file order, so when a field is named twice the
//    later value wins, whatever the keys' letter case ({"enabled": true,
//    "Enabled": false} reads false).
//  - null, or a value of the wrong type (text for a flag, a fraction, an
//    exponent or a number outside int32 for segment_seconds), changes
//    nothing: the field keeps its default or an earlier well-typed value.
AppConfig LoadAppConfig();

// Replaces the settings file: writes SettingsTempPath() (created or truncated,
// mode 0600 even if a stale one existed, flushed to storage), renames it over
// SettingsPath() and flushes the directory, so that after a power cut the
// new settings are there (not the old ones, such as a stream key the
// operator had cleared). Errors read "write: open <tmp>: <reason>" (or chmod,
// write, sync, close) and "rename: rename <tmp> <path>: <reason>"; after
// those the old file is untouched. "rename: sync <dir>: <reason>" (or open)
// means the new file is in place but may not survive a power cut. Callers
// must not run two saves at once.
Status SaveAppConfig(const AppConfig& settings);

// The exact bytes SaveAppConfig writes (two-blank indent, no final line feed):
// the six original keys, then "spool_enabled" and "spool_max_mb" each only
// when set.
std::string EncodeAppConfig(const AppConfig& settings);

}  // namespace qb
