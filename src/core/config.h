// The effective configuration: what every subsystem acts on. Built from the
// settings file, the environment and built-in defaults; immutable once
// published (see core/current.h).
#pragma once

#include <string>

namespace qb {

// YouTube's primary RTMP ingest endpoint.
inline constexpr const char kDefaultIngestURL[] = "rtmp://a.rtmp.youtube.com/live2";

struct Config {
  bool Enabled = false;
  int SegmentSeconds = 30;       // always 2..60
  std::string PresignURL;        // empty when none is configured
  std::string URLSource = "unset";  // "config", "env" or "unset"
  bool YouTubeEnabled = false;
  std::string YouTubeStreamKey;  // secret: never logged or shown
  std::string YouTubeIngestURL = kDefaultIngestURL;  // never empty
  std::string DeviceMAC;         // empty when none could be found
  std::string APIPort = "55001";
};

// Builds a new effective configuration and logs its one "config: " line.
Config LoadConfig();

// The first non-loopback interface's 6-byte hardware address as 12 lowercase
// hex digits, or empty text.
std::string realMAC();

// The environment variable's value, or `fallback` when unset or empty.
std::string getEnv(const char* name, const std::string& fallback);

}  // namespace qb
