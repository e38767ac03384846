// The persisted settings: the operator's wishes as entered, in one JSON file
// in the application's local data directory. Effective values (defaults,
// environment, clamping) are worked out by LoadConfig, not here.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace qb {

struct AppConfig {
  bool Enabled = false;
  int32_t SegmentSeconds = 0;  // stored as entered; clamped only by LoadConfig
  std::string PresignURL;
  bool YouTubeEnabled = false;
  std::string YouTubeStreamKey;
  std::string YouTubeIngestURL;
};

// "/usr/local/packages/quillbox/localdata", or $QUILLBOX_DATA_DIR when set.
std::string settingsDir();
// settingsDir() + "/config.json" and "/config.json.tmp".
std::string settingsPath();
std::string settingsTempPath();

// Reads the settings file; never fails and logs nothing. A missing, unreadable
// or malformed file gives defaults; a wrong-typed value leaves only its field
// at the default.
AppConfig loadAppConfig();

// Replaces the settings file through the temporary file and a rename. Errors
// read "write: ..." or "rename: ...". Callers must not run two saves at once.
Status saveAppConfig(const AppConfig& settings);

// The exact bytes saveAppConfig writes (two-blank indent, no final line feed).
std::string encodeAppConfig(const AppConfig& settings);

}  // namespace qb
