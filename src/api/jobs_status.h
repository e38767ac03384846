// What the "status" action shows of the two jobs: plain records filled by
// whoever counts (the recording and live push layers, bound in app/wiring.cc),
// so that the API needs neither layer. Counters are per process: they start
// at zero with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_table.h"

namespace qb {

struct RecordingJobStatus {
  bool running = false;
  std::optional<int64_t> run_start_ms;  // ms since the Unix epoch; unset without a run
  int64_t segments_uploaded = 0;
  int64_t segments_dropped = 0;
  std::optional<int64_t> last_upload_ms;  // ms since the Unix epoch; unset before the first
  int64_t queue_bytes = 0;
  int64_t spool_bytes = 0;
  bool spool_enabled = false;
  std::string last_error;          // empty when none; already without secrets
  bool waiting_for_clock = false;  // no run starts: the wall clock is not trusted yet
  std::string memory_warning;      // empty when the segment length fits in memory
};

struct LiveJobStatus {
  bool running = false;
  bool connected = false;
  std::optional<int64_t> connected_since_ms;  // ms since the Unix epoch; unset while not connected
  int64_t bitrate_kbps = 0;                   // video sent over the last 10 s
  int64_t frames_sent = 0;
  int64_t reconnects = 0;
  std::string last_error;      // empty when none; already without secrets
  int64_t frames_skipped = 0;  // pictures skipped because sending fell behind
  bool congested = false;      // sending is behind the camera, or skipping to a key frame
  int64_t send_lag_ms = 0;     // how far behind, at the latest picture
  // The destination's ingest rules the stream breaks, one text each.
  std::vector<std::string> ingest_warnings;
};

struct JobsStatus {
  LiveJobStatus live;
  RecordingJobStatus recording;
};

// {"live":{…},"recording":{…}} with every field above, unset times as null.
// `stream_key`, when not empty, is replaced in the error texts: a last
// line of defence should an error ever carry the key.
JsonTable JobsStatusJson(const JobsStatus& status, std::string_view stream_key);

}  // namespace qb
