// The effective configuration: what every subsystem acts on. Built from the
// settings file, the environment and built-in defaults; immutable once
// published (see app/published_config.h).
#pragma once

#include <cstdint>
#include <string>

namespace qb {

// YouTube's primary ingest endpoint, over RTMPS: the stream key never
// crosses the network in the clear unless the operator names an rtmp:// URL.
inline constexpr const char kDefaultIngestURL[] = "rtmps://a.rtmps.youtube.com/live2";

struct Config {
  bool enabled = false;
  int segment_seconds = 30;          // always 2..60
  std::string presign_url;           // empty when none is configured
  std::string url_source = "unset";  // "config", "env" or "unset"
  bool youtube_enabled = false;
  std::string youtube_stream_key;                      // secret: never logged or shown
  std::string youtube_ingest_url = kDefaultIngestURL;  // never empty
  std::string device_mac;                              // empty when none could be found
  std::string api_port = "55001";
  bool spool_enabled = false;
  int spool_max_mb = 1024;  // always 16..65536
  // The settings file names a spool setting: the configuration view and the
  // log line show the spool's two settings (a file without them reads as
  // it always did).
  bool spool_set = false;
  // Counts the publications of the process (app/published_config.h), so
  // that a job can say which settings it has acted on; 0 until published.
  uint64_t generation = 0;
};

// Builds a new effective configuration from the settings file, the
// environment and the defaults, and logs its one "config: " line. Never fails.
// Precedence: the settings file wins over the environment for the presign URL,
// the stream key and the ingest URL; DEVICE_MAC wins over discovery; the
// segment length is taken when positive, else 30, then clamped to 2..60; the
// spool's size limit likewise when positive, else 1024, clamped to 16..65536.
Config LoadConfig();

// The line LoadConfig logs: "config: mac=<mac> (display)
// enabled=<true|false> segment=<seconds>s urls=<set|unset>(<source>)
// youtube=<true|false>(key=<set|unset>)", then " spool=<true|false>(max=<MB>MB)"
// when the settings file names a spool setting; secrets appear only as
// "set"/"unset".
std::string ConfigLogLine(const Config& config);

// The first non-loopback interface's 6-byte hardware address as 12 lowercase
// hex digits, or empty text.
std::string RealMac();

// The environment variable's value, or `fallback` when unset or empty.
std::string GetEnv(const char* name, const std::string& fallback);

}  // namespace qb
