#include "core/config.h"

#include <cstdlib>

#include "core/app_config.h"
#include "core/log_buffer.h"
#include "core/net_interfaces.h"

namespace qb {

std::string getEnv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

std::string realMAC() { return firstMAC(listNetInterfaces()); }

std::string configLogLine(const Config& c) {
  // Neither the presign URL nor the stream key is ever logged: only whether set.
  std::string line = "config: mac=";
  line.append(c.DeviceMAC)
      .append(" (display) enabled=")
      .append(c.Enabled ? "true" : "false")
      .append(" segment=")
      .append(std::to_string(c.SegmentSeconds))
      .append("s urls=")
      .append(c.PresignURL.empty() ? "unset" : "set")
      .append("(")
      .append(c.URLSource)
      .append(") youtube=")
      .append(c.YouTubeEnabled ? "true" : "false")
      .append("(key=")
      .append(c.YouTubeStreamKey.empty() ? "unset" : "set")
      .append(")");
  return line;
}

Config LoadConfig() {
  Config c;
  c.APIPort = getEnv("API_PORT", "55001");
  const AppConfig s = loadAppConfig();

  if (!s.PresignURL.empty()) {
    c.PresignURL = s.PresignURL;
    c.URLSource = "config";
  } else if (std::string env = getEnv("PRESIGN_URL", ""); !env.empty()) {
    c.PresignURL = std::move(env);
    c.URLSource = "env";
  } else {
    c.PresignURL.clear();
    c.URLSource = "unset";
  }

  c.Enabled = s.Enabled;
  c.SegmentSeconds = s.SegmentSeconds > 0 ? s.SegmentSeconds : 30;
  if (c.SegmentSeconds < 2) c.SegmentSeconds = 2;
  if (c.SegmentSeconds > 60) c.SegmentSeconds = 60;

  c.YouTubeEnabled = s.YouTubeEnabled;
  c.YouTubeStreamKey =
      !s.YouTubeStreamKey.empty() ? s.YouTubeStreamKey : getEnv("YOUTUBE_STREAM_KEY", "");
  c.YouTubeIngestURL = !s.YouTubeIngestURL.empty()
                           ? s.YouTubeIngestURL
                           : getEnv("YOUTUBE_INGEST_URL", kDefaultIngestURL);
  // DEVICE_MAC is used verbatim: no lower-casing, separators kept.
  c.DeviceMAC = getEnv("DEVICE_MAC", "");
  if (c.DeviceMAC.empty()) c.DeviceMAC = realMAC();

  Log(configLogLine(c));
  return c;
}

}  // namespace qb
