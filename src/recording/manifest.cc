/*
 * Turns a RecordingManifest into its JSON text and PUTs it to the run's URL, trying again while
 * the caller's retry function allows.
 */
#include "recording/manifest.h"

#include "core/json_writer.h"
#include "core/log_buffer.h"

namespace qb {

std::string EncodeManifest(const RecordingManifest& m) {
  JsonWriter w;
  w.BeginObject();
  // Keys are written in ascending byte order as the format requires; ended_ms is written as null
  // until the run has ended.
  w.Key("codec").String("h264");
  w.Key("ended_ms");
  if (m.ended_ms) {
    w.Int(*m.ended_ms);
  } else {
    w.Null();
  }
  w.Key("init").String(m.init);
  w.Key("mac").String(m.mac);
  w.Key("run_start_ms").Int(m.run_start_ms);
  w.Key("segment_seconds").Int(m.segment_seconds);
  w.Key("segments").BeginArray();
  for (const int64_t ts : m.segments) w.Int(ts);
  w.EndArray();
  w.Key("updated_ms").Int(m.updated_ms);
  w.Key("v").Int(1);
  w.EndObject();
  return w.Take();
}

void WriteManifest(const std::string& url, RecordingManifest manifest,
                   const std::function<int64_t()>& now_ms, const ManifestPut& put,
                   const ManifestRetry& retry) {
  if (url.empty() || manifest.segments.empty()) return;
  for (int attempt = 1;; ++attempt) {
    // The timestamp and body are rebuilt for each attempt, so a retried PUT carries the time of
    // that attempt.
    manifest.updated_ms = now_ms();
    const std::string body = EncodeManifest(manifest);
    auto st = put(url, body);
    if (st) return;
    if (!retry || !retry(attempt)) {
      Log("recording: manifest PUT: " + st.error().message());
      return;
    }
  }
}

}  // namespace qb
