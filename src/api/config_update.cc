#include "api/config_update.h"

#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "api/cross_site.h"
#include "api/status_views.h"
#include "api/text_scan.h"
#include "core/app_config.h"
#include "core/log_buffer.h"
#include "core/settings_walker.h"

namespace qb {
namespace {

// Follows the bytes of a body only far enough to tell when its first JSON
// value has ended, so that reading can stop there. It does not validate:
// whatever it hands on is judged by the decoder.
class ValueEndScanner {
 public:
  // Feeds the next bytes; true once the first value is complete.
  bool Feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (Step(c)) return true;
    }
    return false;
  }

 private:
  bool Step(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
        return depth_ == 0;
      }
      return false;
    }
    if (in_scalar_) {
      // A bare literal or number ends at the first byte that cannot belong to it.
      const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                        (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
      return !part;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        return false;
      case '"':
        in_string_ = true;
        return false;
      case '{':
      case '[':
        ++depth_;
        return false;
      case '}':
      case ']':
        return --depth_ <= 0;
      default:
        if (depth_ == 0) in_scalar_ = true;
        return false;
    }
  }

  long depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool in_scalar_ = false;
};

// Serialises updates from reading the settings file to publishing the new
// configuration, so that no update's change is lost and the one temporary
// file is never written twice at once.
std::mutex& UpdateMutex() {
  static std::mutex mu;
  return mu;
}

void AnswerPlainError(ApiResponse& res, int status, std::string_view text) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(text);
  res.body.push_back('\n');
}

const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<std::string> ReadFirstJsonValue(BodySource& body, size_t limit) {
  std::string held;
  ValueEndScanner scanner;
  char chunk[4096];
  while (held.size() < limit) {
    const size_t want = std::min(sizeof chunk, limit - held.size());
    Result<size_t> n = body.Read(chunk, want);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    held.append(chunk, *n);
    if (scanner.Feed(std::string_view(chunk, *n))) break;
  }
  return held;
}

Result<ConfigUpdate> DecodeConfigUpdate(std::string_view text) {
  Result<std::vector<SettingsMember>> members = WalkSettingsJson(text, SettingsWalkMode::kStrict);
  if (!members.ok()) return Error("bad json");
  ConfigUpdate update;
  for (SettingsMember& m : *members) {
    // A null member resets the field to absent: the update leaves it alone.
    const bool null = std::holds_alternative<std::monostate>(m.value);
    switch (m.field) {
      case SettingsField::kEnabled:
        update.enabled = null ? std::nullopt : std::optional(std::get<bool>(m.value));
        break;
      case SettingsField::kSegmentSeconds:
        update.segment_seconds = null ? std::nullopt : std::optional(std::get<int32_t>(m.value));
        break;
      case SettingsField::kYouTubeEnabled:
        update.youtube_enabled = null ? std::nullopt : std::optional(std::get<bool>(m.value));
        break;
      case SettingsField::kSpoolEnabled:
        update.spool_enabled = null ? std::nullopt : std::optional(std::get<bool>(m.value));
        break;
      case SettingsField::kSpoolMaxMB:
        update.spool_max_mb = null ? std::nullopt : std::optional(std::get<int32_t>(m.value));
        break;
      case SettingsField::kPresignURL:
      case SettingsField::kYouTubeStreamKey:
      case SettingsField::kYouTubeIngestURL: {
        std::optional<std::string>& text_member =
            m.field == SettingsField::kPresignURL         ? update.presign_url
            : m.field == SettingsField::kYouTubeStreamKey ? update.youtube_stream_key
                                                          : update.youtube_ingest_url;
        text_member =
            null ? std::nullopt : std::optional(std::move(std::get<std::string>(m.value)));
        break;
      }
    }
  }
  return update;
}

void ApplyConfigUpdate(const ConfigUpdate& update, AppConfig& settings) {
  if (update.enabled) settings.enabled = *update.enabled;
  if (update.segment_seconds) settings.segment_seconds = *update.segment_seconds;
  if (update.presign_url) settings.presign_url = TrimUnicodeSpace(*update.presign_url);
  if (update.youtube_enabled) settings.youtube_enabled = *update.youtube_enabled;
  if (update.youtube_stream_key) {
    settings.youtube_stream_key = TrimUnicodeSpace(*update.youtube_stream_key);
  }
  if (update.youtube_ingest_url) {
    settings.youtube_ingest_url = TrimUnicodeSpace(*update.youtube_ingest_url);
  }
  if (update.spool_enabled) settings.spool_enabled = *update.spool_enabled;
  if (update.spool_max_mb) settings.spool_max_mb = *update.spool_max_mb;
}

void HandleConfig(const ApiRequest& req, ApiResponse& res, const ApiContext& ctx) {
  // PUT and DELETE change nothing today; they are refused all the same, so
  // that a change they may carry one day is covered from the start.
  if (req.method == "POST" || req.method == "PUT" || req.method == "DELETE") {
    if (std::optional<std::string> refusal = CrossSiteRefusal(req)) {
      AnswerPlainError(res, 403, *refusal);
      return;
    }
  }
  if (req.method == "POST") {
    Result<std::string> text = ReadFirstJsonValue(*req.body);
    Result<ConfigUpdate> update =
        text.ok() ? DecodeConfigUpdate(*text) : Result<ConfigUpdate>(text.error());
    if (!update.ok()) {
      AnswerPlainError(res, 400, "bad json");
      return;
    }
    std::lock_guard lock(UpdateMutex());
    AppConfig settings = ctx.load_settings();
    ApplyConfigUpdate(*update, settings);
    if (Status saved = ctx.save_settings(settings); !saved.ok()) {
      AnswerPlainError(res, 500, saved.error().message());
      return;
    }
    Log(std::string("API config: enabled=") + BoolText(settings.enabled) +
        " segment=" + std::to_string(settings.segment_seconds) + " presign_set=" +
        BoolText(!settings.presign_url.empty()) + " youtube=" + BoolText(settings.youtube_enabled) +
        " key_set=" + BoolText(!settings.youtube_stream_key.empty()));
    ctx.reload_config();
  }
  res.status = 200;
  res.body = ConfigJson(ctx).Encode();
  res.body.push_back('\n');
}

}  // namespace qb
