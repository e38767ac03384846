// The run's manifest: one compact JSON document in object storage next to the
// run's segments, rewritten whole from time to time. Keys in ascending byte
// order, no blanks, no final line feed:
//   {"codec":"h264","ended_ms":null|<ms>,"init":"<key>","mac":"<id>",
//    "run_start_ms":<ms>,"segment_seconds":<s>,"segments":[<ms>,...],
//    "updated_ms":<ms>,"v":1}
// All times are milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qb {

struct RecordingManifest {
  std::string_view mac;  // device id, lower case
  int64_t run_start_ms = 0;
  std::string_view init;  // init segment's object key; empty until uploaded
  int segment_seconds = 0;
  std::span<const int64_t> segments;  // uploaded segments' timestamps, in upload order
  std::optional<int64_t> ended_ms;    // only in the run's final manifest
  int64_t updated_ms = 0;
};

std::string EncodeManifest(const RecordingManifest& manifest);

// PUTs a manifest as application/json to `url`: `url`, body -> status.
using ManifestPut = std::function<Status(const std::string& url, std::string_view body)>;

// After the `attempt`-th failed PUT (1, 2, ...): true to try once more, after
// any pause it chooses.
using ManifestRetry = std::function<bool(int attempt)>;

// Writes the manifest when there is somewhere to write it and something to
// list: nothing happens while `url` is empty or no segment was uploaded.
// "updated_ms" is read from `now_ms` for every attempt. A PUT that fails for
// good (`retry` says no, or there is no `retry`) is logged as
// "recording: manifest PUT: <error>"; the next write carries the complete,
// current content anyway.
void WriteManifest(const std::string& url, RecordingManifest manifest,
                   const std::function<int64_t()>& now_ms, const ManifestPut& put,
                   const ManifestRetry& retry = {});

}  // namespace qb
