#include "core/config.h"

#include <algorithm>
#include <cstdlib>

#include "core/app_config.h"
#include "core/log_buffer.h"
#include "core/net_interfaces.h"

namespace qb {

std::string GetEnv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

std::string RealMac() { return FirstMac(ListNetInterfaces()); }

std::string ConfigLogLine(const Config& c) {
  // Neither the presign URL nor the stream key is ever logged: only whether set.
  std::string line = "config: mac=";
  line.append(c.device_mac)
      .append(" (display) enabled=")
      .append(c.enabled ? "true" : "false")
      .append(" segment=")
      .append(std::to_string(c.segment_seconds))
      .append("s urls=")
      .append(c.presign_url.empty() ? "unset" : "set")
      .append("(")
      .append(c.url_source)
      .append(") youtube=")
      .append(c.youtube_enabled ? "true" : "false")
      .append("(key=")
      .append(c.youtube_stream_key.empty() ? "unset" : "set")
      .append(")");
  return line;
}

Config LoadConfig() {
  Config c;
  c.api_port = GetEnv("API_PORT", "55001");
  const AppConfig s = LoadAppConfig();

  if (!s.presign_url.empty()) {
    c.presign_url = s.presign_url;
    c.url_source = "config";
  } else if (std::string env = GetEnv("PRESIGN_URL", ""); !env.empty()) {
    c.presign_url = std::move(env);
    c.url_source = "env";
  } else {
    c.presign_url.clear();
    c.url_source = "unset";
  }

  c.enabled = s.enabled;
  c.segment_seconds = s.segment_seconds > 0 ? s.segment_seconds : 30;
  if (c.segment_seconds < 2) c.segment_seconds = 2;
  if (c.segment_seconds > 60) c.segment_seconds = 60;

  c.spool_enabled = s.spool_enabled.value_or(false);
  c.spool_max_mb = s.spool_max_mb.value_or(0) > 0 ? *s.spool_max_mb : 1024;
  c.spool_max_mb = std::clamp(c.spool_max_mb, 16, 65536);

  c.youtube_enabled = s.youtube_enabled;
  c.youtube_stream_key =
      !s.youtube_stream_key.empty() ? s.youtube_stream_key : GetEnv("YOUTUBE_STREAM_KEY", "");
  c.youtube_ingest_url = !s.youtube_ingest_url.empty()
                             ? s.youtube_ingest_url
                             : GetEnv("YOUTUBE_INGEST_URL", kDefaultIngestURL);
  // DEVICE_MAC is used verbatim: no lower-casing, separators kept.
  c.device_mac = GetEnv("DEVICE_MAC", "");
  if (c.device_mac.empty()) c.device_mac = RealMac();

  Log(ConfigLogLine(c));
  return c;
}

}  // namespace qb
