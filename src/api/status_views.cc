#include "api/status_views.h"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/settings_table.h"
#include "core/url_display.h"

namespace qb {

JsonTable StatusJson(const ApiContext& ctx) {
  const std::shared_ptr<const Config> cfg = ctx.current_config();
  JsonTable t;
  t.SetString("status", "ok");
  t.SetBool("enabled", cfg->enabled);
  t.SetInt("segment_seconds", cfg->segment_seconds);
  t.SetBool("urls_set", !cfg->presign_url.empty());
  t.SetString("url_source", cfg->url_source);
  t.SetBool("running", ctx.status.RecordingRunning());
  t.SetBool("youtube_enabled", cfg->youtube_enabled);
  t.SetBool("youtube_running", ctx.status.LiveRunning());
  t.SetString("mac", cfg->device_mac);
  return t;
}

JsonTable ConfigJson(const ApiContext& ctx) {
  const AppConfig stored = ctx.load_settings();
  const std::shared_ptr<const Config> cfg = ctx.current_config();
  JsonTable t;
  for (const SettingDef& def : kSettings) {
    if (def.once_set && !cfg->spool_set) continue;
    std::string key(def.view_key);
    std::visit(
        [&](auto member) {
          const auto& value = (*cfg).*member;
          using Value = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, bool>) {
            t.SetBool(std::move(key), value);
          } else if constexpr (std::is_same_v<Value, int>) {
            t.SetInt(std::move(key), value);
          } else if (def.shown == SettingShown::kWhetherSet) {
            t.SetBool(std::move(key), !value.empty());
          } else if (def.shown == SettingShown::kUrlWithoutSecrets) {
            // A presign URL carries the device's token in its query, and
            // either URL may carry a password in its user information.
            t.SetString(std::move(key), UrlWithoutSecrets(value));
          } else {
            t.SetString(std::move(key), value);
          }
        },
        def.effective);
  }
  t.SetString("url_source", cfg->url_source);
  t.SetString("presign_config", UrlWithoutSecrets(stored.presign_url));
  t.SetString("mac", cfg->device_mac);
  t.SetBool("running", ctx.status.RecordingRunning());
  t.SetBool("youtube_running", ctx.status.LiveRunning());
  return t;
}

}  // namespace qb
