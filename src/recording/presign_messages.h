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
struct PresignSegment {
  int64_t ts = 0;
  std::string key;
  std::string url;  // carries its signature in the query: never log it whole
  bool operator==(const PresignSegment&) const = default;
};

struct ManifestTarget {
  std::string key;
  std::string url;
  bool operator==(const ManifestTarget&) const = default;
};

struct PresignResponse {
  // Only ever shown in the log: as the service sent it, escaped and cut
  // (PeerText), so that no service can break or fill a log line with it.
  std::string bucket;
  std::optional<PresignSegment> init;
  std::vector<PresignSegment> segments;
  std::optional<ManifestTarget> manifest;
  bool operator==(const PresignResponse&) const = default;
};

// The request body. `segment_ts` empty (std::nullopt) is written as null.
std::string EncodePresignRequest(int64_t init_ts, int64_t run_start_ms,
                                 std::optional<std::span<const int64_t>> segment_ts);

// Decodes the first JSON value of `body`; bytes after it are not looked at.
// A body without any value gives "EOF" (ErrorKind::kEndOfData).
Result<PresignResponse> DecodePresignResponse(std::string_view body);

// The same through the general JSON parser alone, which DecodePresignResponse
// uses for every answer its own reader does not take; for the tests and the
// fuzzer, which hold the two to the same results.
Result<PresignResponse> DecodePresignResponseWithParserForTesting(std::string_view body);

}  // namespace qb
