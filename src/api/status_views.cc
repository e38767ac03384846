#include "api/status_views.h"

#include "core/text_format.h"

namespace qb {

JsonTable statusJSON(const ApiContext& ctx) {
  const std::shared_ptr<const Config> cfg = ctx.current_config();
  JsonTable t;
  t.SetString("status", "ok");
  t.SetBool("enabled", cfg->Enabled);
  t.SetInt("segment_seconds", cfg->SegmentSeconds);
  t.SetBool("urls_set", !cfg->PresignURL.empty());
  t.SetString("url_source", cfg->URLSource);
  t.SetBool("running", ctx.status.RecordingRunning());
  t.SetBool("youtube_enabled", cfg->YouTubeEnabled);
  t.SetBool("youtube_running", ctx.status.LiveRunning());
  t.SetString("mac", cfg->DeviceMAC);
  return t;
}

JsonTable configJSON(const ApiContext& ctx) {
  const AppConfig stored = ctx.load_settings();
  const std::shared_ptr<const Config> cfg = ctx.current_config();
  JsonTable t;
  t.SetBool("enabled", cfg->Enabled);
  t.SetInt("segment_seconds", cfg->SegmentSeconds);
  // A presign URL carries the device's token in its query: shown without it.
  t.SetString("presign_url", std::string(WithoutQuery(cfg->PresignURL)));
  t.SetString("url_source", cfg->URLSource);
  t.SetString("presign_config", std::string(WithoutQuery(stored.PresignURL)));
  t.SetString("mac", cfg->DeviceMAC);
  t.SetBool("running", ctx.status.RecordingRunning());
  t.SetBool("youtube_enabled", cfg->YouTubeEnabled);
  t.SetBool("youtube_has_key", !cfg->YouTubeStreamKey.empty());
  t.SetString("youtube_ingest", cfg->YouTubeIngestURL);
  t.SetBool("youtube_running", ctx.status.LiveRunning());
  return t;
}

}  // namespace qb
