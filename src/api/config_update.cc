#include "api/config_update.h"

#include <array>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/cross_site.h"
#include "api/status_views.h"
#include "api/text_scan.h"
#include "core/app_config.h"
#include "core/log_buffer.h"
#include "core/settings_table.h"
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

// The update's member of each setting, by SettingsField.
using UpdateMember =
    std::variant<std::optional<bool> ConfigUpdate::*, std::optional<int32_t> ConfigUpdate::*,
                 std::optional<std::string> ConfigUpdate::*>;
constexpr std::array<UpdateMember, kSettings.size()> kUpdateMembers = {
    &ConfigUpdate::enabled,
    &ConfigUpdate::segment_seconds,
    &ConfigUpdate::presign_url,
    &ConfigUpdate::youtube_enabled,
    &ConfigUpdate::youtube_stream_key,
    &ConfigUpdate::youtube_ingest_url,
    &ConfigUpdate::spool_enabled,
    &ConfigUpdate::spool_max_mb,
};
constexpr bool FieldsInTableOrder() {
  for (size_t i = 0; i < kSettings.size(); ++i) {
    if (static_cast<size_t>(kSettings[i].field) != i) return false;
  }
  return true;
}
static_assert(FieldsInTableOrder(), "kUpdateMembers is indexed by SettingsField");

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
    std::visit(
        [&update, &m](auto member) {
          auto& slot = update.*member;
          // A null member resets the field to absent: the update leaves it alone.
          if (std::holds_alternative<std::monostate>(m.value)) {
            slot.reset();
          } else {
            slot = std::move(
                std::get<typename std::remove_cvref_t<decltype(slot)>::value_type>(m.value));
          }
        },
        kUpdateMembers[static_cast<size_t>(m.field)]);
  }
  return update;
}

void ApplyConfigUpdate(const ConfigUpdate& update, AppConfig& settings) {
  for (const SettingDef& def : kSettings) {
    std::visit(
        [&](auto member) {
          const auto& slot = update.*member;
          if (!slot) return;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*slot)>, std::string>) {
            StoreSetting(settings, def, std::string(TrimUnicodeSpace(*slot)));
          } else {
            StoreSetting(settings, def, *slot);
          }
        },
        kUpdateMembers[static_cast<size_t>(def.field)]);
  }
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
