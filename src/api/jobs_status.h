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

// Failed exchanges with the presign service or the store, by kind.
struct UploadFailureCounts {
  int64_t presign = 0;     // the presign service gave no usable answer
  int64_t store_4xx = 0;   // the store answered 4xx
  int64_t store_5xx = 0;   // the store answered 5xx
  int64_t timeout = 0;     // too slow: the time limit or too little progress
  int64_t connection = 0;  // no answer at all, or another status
};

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
  uint64_t settings_applied = 0;   // the settings generation its supervisor acted on last

  // For the metrics action; the status action does not show these.
  int64_t segments_spooled = 0;
  int64_t bytes_uploaded = 0;                    // media segments, live and drained
  int64_t spool_bytes_written = 0;               // since the process started (the SD card's wear)
  std::optional<int64_t> oldest_waiting_age_ms;  // unset while no segment waits
  UploadFailureCounts upload_failures;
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
  uint64_t settings_applied = 0;  // the settings generation its supervisor acted on last
};

struct JobsStatus {
  LiveJobStatus live;
  RecordingJobStatus recording;
  uint64_t settings_generation = 0;  // of the configuration published now
};

// {"live":{…},"recording":{…},"settings_generation":<n>} with the fields
// above that are not marked as the metrics action's, unset times as null. A
// settings change has taken effect once both jobs' "settings_applied" has
// reached the "settings_generation" read after it.
// `stream_key`, when not empty, is replaced in the error texts: a last
// line of defence should an error ever carry the key.
JsonTable JobsStatusJson(const JobsStatus& status, std::string_view stream_key);

}  // namespace qb
