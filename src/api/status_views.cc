#include "api/status_views.h"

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
  t.SetBool("enabled", cfg->enabled);
  t.SetInt("segment_seconds", cfg->segment_seconds);
  // A presign URL carries the device's token in its query, and may carry a
  // password in its user information: shown without either.
  t.SetString("presign_url", UrlWithoutSecrets(cfg->presign_url));
  t.SetString("url_source", cfg->url_source);
  t.SetString("presign_config", UrlWithoutSecrets(stored.presign_url));
  t.SetString("mac", cfg->device_mac);
  t.SetBool("running", ctx.status.RecordingRunning());
  t.SetBool("youtube_enabled", cfg->youtube_enabled);
  t.SetBool("youtube_has_key", !cfg->youtube_stream_key.empty());
  // Some services put a token in the ingest URL's user information or query.
  t.SetString("youtube_ingest", UrlWithoutSecrets(cfg->youtube_ingest_url));
  t.SetBool("youtube_running", ctx.status.LiveRunning());
  return t;
}

}  // namespace qb
