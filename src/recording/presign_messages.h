// The presign service's request and answer, as bytes on the wire and as records.
//
// Request (compact, members in this order):
//   {"init_ts":<int>,"run_start_ms":<int>,"segment_ts":[<int>,...] | null}
// Answer: one JSON object; only the first JSON value of the body is read.
//   {"bucket":"..","init":{"ts":..,"key":"..","url":".."},
//    "segments":[{"ts":..,"key":"..","url":".."},..],"manifest":{"key":"..","url":".."}}
// A missing or null member leaves its field empty; unknown members are
// ignored; a member of the wrong JSON type fails the whole answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qb {

// One pre-signed object target. `TS` is milliseconds since the Unix epoch.
struct recPresignSeg {
  int64_t TS = 0;
  std::string Key;
  std::string URL;  // carries its signature in the query: never log it whole
};

struct recManifestTarget {
  std::string Key;
  std::string URL;
};

struct recPresignResp {
  std::string Bucket;
  std::optional<recPresignSeg> Init;
  std::vector<recPresignSeg> Segments;
  std::optional<recManifestTarget> Manifest;
};

// The request body. `segment_ts` empty (std::nullopt) is written as null.
std::string encodePresignRequest(int64_t init_ts, int64_t run_start_ms,
                                 std::optional<std::span<const int64_t>> segment_ts);

// Decodes the first JSON value of `body`; bytes after it are not looked at.
// A body without any value gives "EOF" (ErrorKind::kEndOfData).
Result<recPresignResp> decodePresignResponse(std::string_view body);

}  // namespace qb
