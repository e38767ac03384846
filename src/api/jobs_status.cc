/*
 * Turns the plain job records into the nested JSON table the status action answers with. Each job
 * gets its own sub-table, and the settings generation sits at the top level. Unset optional times
 * are written as null, and both error texts have the stream key removed. JsonTable orders the keys
 * itself, so the order of the Set calls below does not shape the answer.
 */
#include "api/jobs_status.h"

#include <utility>

namespace qb {
namespace {

// Keeps the key present either way: an unset time becomes JSON null rather than being left out.
void SetOptionalInt(JsonTable& t, std::string key, const std::optional<int64_t>& value) {
  if (value) {
    t.SetInt(std::move(key), *value);
  } else {
    t.SetNull(std::move(key));
  }
}

std::string WithoutKey(std::string text, std::string_view stream_key) {
  // An empty key must return here, because find of an empty string matches at every position and
  // the loop below would never end.
  if (stream_key.empty()) return text;
  for (size_t at = text.find(stream_key); at != std::string::npos; at = text.find(stream_key, at)) {
    constexpr std::string_view kStandIn = "<stream key>";
    text.replace(at, stream_key.size(), kStandIn);
    // Resumes after the inserted text, so a key found inside "<stream key>" (for instance "key")
    // is not matched again forever. For "sk-1sk-1", the second copy is then found at 12 and
    // replaced too.
    at += kStandIn.size();
  }
  return text;
}

}  // namespace

JsonTable JobsStatusJson(const JobsStatus& status, std::string_view stream_key) {
  const LiveJobStatus& l = status.live;
  JsonTable live;
  live.SetBool("running", l.running);
  live.SetBool("connected", l.connected);
  SetOptionalInt(live, "connected_since_ms", l.connected_since_ms);
  live.SetInt("bitrate_kbps", l.bitrate_kbps);
  live.SetInt("frames_sent", l.frames_sent);
  live.SetInt("reconnects", l.reconnects);
  live.SetString("last_error", WithoutKey(l.last_error, stream_key));
  live.SetInt("frames_skipped", l.frames_skipped);
  live.SetBool("congested", l.congested);
  live.SetInt("send_lag_ms", l.send_lag_ms);
  live.SetStrings("ingest_warnings", l.ingest_warnings);
  live.SetInt("settings_applied", static_cast<int64_t>(l.settings_applied));

  const RecordingJobStatus& r = status.recording;
  JsonTable recording;
  recording.SetBool("running", r.running);
  SetOptionalInt(recording, "run_start_ms", r.run_start_ms);
  recording.SetInt("segments_uploaded", r.segments_uploaded);
  recording.SetInt("segments_dropped", r.segments_dropped);
  SetOptionalInt(recording, "last_upload_ms", r.last_upload_ms);
  recording.SetInt("queue_bytes", r.queue_bytes);
  recording.SetInt("spool_bytes", r.spool_bytes);
  recording.SetBool("spool_enabled", r.spool_enabled);
  recording.SetString("last_error", WithoutKey(r.last_error, stream_key));
  recording.SetBool("waiting_for_clock", r.waiting_for_clock);
  recording.SetString("memory_warning", r.memory_warning);
  recording.SetInt("settings_applied", static_cast<int64_t>(r.settings_applied));

  JsonTable t;
  t.SetTable("live", live);
  t.SetTable("recording", recording);
  t.SetInt("settings_generation", static_cast<int64_t>(status.settings_generation));
  return t;
}

}  // namespace qb
