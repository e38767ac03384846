// The "config" action: every method but POST shows the configuration view;
// a POST carries one JSON object of changes that is stored in the settings
// file, then the effective configuration is rebuilt and shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_context.h"
#include "api/api_message.h"
#include "core/app_config.h"
#include "core/error.h"

namespace qb {

// The body of an update. Absent (or JSON null) members change nothing.
struct ConfigUpdate {
  std::optional<bool> enabled = std::nullopt;
  std::optional<int32_t> segment_seconds = std::nullopt;
  std::optional<std::string> presign_url = std::nullopt;
  std::optional<bool> youtube_enabled = std::nullopt;
  std::optional<std::string> youtube_stream_key = std::nullopt;
  std::optional<std::string> youtube_ingest_url = std::nullopt;
  std::optional<bool> spool_enabled = std::nullopt;
  std::optional<int32_t> spool_max_mb = std::nullopt;
};

// A JSON value that has not ended within this many bytes of the body is invalid.
inline constexpr size_t kConfigBodyLimit = 65536;

// Reads the body until its first JSON value is complete, the body ends or
// `limit` bytes are held; returns those bytes. Never holds more than `limit`.
Result<std::string> ReadFirstJsonValue(BodySource& body, size_t limit = kConfigBodyLimit);

// Decodes the first JSON value of `text` (anything after it is not looked
// at): an object whose members are matched to the settings' names without regard
// to letter case, or null. Any other value, a known member of the wrong type
// (an integer outside 32 bits counts as wrong) or malformed JSON is an error.
Result<ConfigUpdate> DecodeConfigUpdate(std::string_view text);

// Writes the present members into `settings`, texts without Unicode white
// space at their ends.
void ApplyConfigUpdate(const ConfigUpdate& update, AppConfig& settings);

// Answers the "config" action. The caller has set Content-Type
// "application/json"; error answers replace it. A POST, PUT or DELETE that a
// browser marks as cross-site (api/cross_site.h) is answered 403 with the
// reason and changes nothing. Concurrent updates are
// serialised from reading the settings to publishing the new configuration.
void HandleConfig(const ApiRequest& req, ApiResponse& res, const ApiContext& ctx);

}  // namespace qb
