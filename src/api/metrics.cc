#include "api/metrics.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace qb {
namespace {

struct Figures {
  const JobsStatus& jobs;
  const ProcessFigures& process;
};

struct MetricRow {
  std::string_view name;
  std::string_view type;  // "counter" or "gauge"
  std::string_view help;
  std::string_view labels;  // `kind="presign"`, or empty
  double (*value)(const Figures&);
};

double Seconds(int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// One row per figure; rows of one name follow each other and share its HELP
// and TYPE.
constexpr MetricRow kRows[] = {
    {"quillbox_recording_running", "gauge", "1 while a recording run is active.", "",
     [](const Figures& f) -> double { return f.jobs.recording.running; }},
    {"quillbox_recording_waiting_for_clock", "gauge",
     "1 while no recording run starts because the wall clock is not trusted yet.", "",
     [](const Figures& f) -> double { return f.jobs.recording.waiting_for_clock; }},
    {"quillbox_segments_uploaded_total", "counter", "Media segments stored, live and spooled.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.recording.segments_uploaded); }},
    {"quillbox_segments_dropped_total", "counter", "Media segments lost without being stored.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.recording.segments_dropped); }},
    {"quillbox_segments_spooled_total", "counter",
     "Media segments written to the spool for a later upload.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.recording.segments_spooled); }},
    {"quillbox_uploaded_bytes_total", "counter", "Bytes of media segments stored.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.recording.bytes_uploaded); }},
    {"quillbox_upload_failures_total", "counter",
     "Failed exchanges with the presign service or the store, by kind.", "kind=\"presign\"",
     [](const Figures& f) {
       return static_cast<double>(f.jobs.recording.upload_failures.presign);
     }},
    {"quillbox_upload_failures_total", "counter", "", "kind=\"store_4xx\"",
     [](const Figures& f) {
       return static_cast<double>(f.jobs.recording.upload_failures.store_4xx);
     }},
    {"quillbox_upload_failures_total", "counter", "", "kind=\"store_5xx\"",
     [](const Figures& f) {
       return static_cast<double>(f.jobs.recording.upload_failures.store_5xx);
     }},
    {"quillbox_upload_failures_total", "counter", "", "kind=\"timeout\"",
     [](const Figures& f) {
       return static_cast<double>(f.jobs.recording.upload_failures.timeout);
     }},
    {"quillbox_upload_failures_total", "counter", "", "kind=\"connection\"",
     [](const Figures& f) {
       return static_cast<double>(f.jobs.recording.upload_failures.connection);
     }},
    {"quillbox_upload_queue_bytes", "gauge", "Bytes of segments waiting in memory for upload.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.recording.queue_bytes); }},
    {"quillbox_oldest_waiting_segment_age_seconds", "gauge",
     "Age of the oldest segment waiting in memory for upload; 0 when none waits.", "",
     [](const Figures& f) { return Seconds(f.jobs.recording.oldest_waiting_age_ms.value_or(0)); }},
    {"quillbox_last_upload_timestamp_seconds", "gauge",
     "Unix time of the last media segment stored; 0 before the first.", "",
     [](const Figures& f) { return Seconds(f.jobs.recording.last_upload_ms.value_or(0)); }},
    {"quillbox_spool_enabled", "gauge", "1 while the spool is switched on.", "",
     [](const Figures& f) -> double { return f.jobs.recording.spool_enabled; }},
    {"quillbox_spool_bytes", "gauge", "Bytes the spool holds.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.recording.spool_bytes); }},
    {"quillbox_spool_written_bytes_total", "counter",
     "Bytes written to the spool since the process started (storage card wear).", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.recording.spool_bytes_written); }},
    {"quillbox_live_running", "gauge", "1 while a live push run is active.", "",
     [](const Figures& f) -> double { return f.jobs.live.running; }},
    {"quillbox_live_connected", "gauge", "1 while the ingest server has accepted the publish.", "",
     [](const Figures& f) -> double { return f.jobs.live.connected; }},
    {"quillbox_live_frames_sent_total", "counter", "Pictures sent to the ingest server.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.live.frames_sent); }},
    {"quillbox_live_frames_skipped_total", "counter",
     "Pictures skipped to the next key frame because sending fell behind the camera.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.live.frames_skipped); }},
    {"quillbox_live_congested", "gauge",
     "1 while sending is behind the camera or skipping to a key frame.", "",
     [](const Figures& f) -> double { return f.jobs.live.congested; }},
    {"quillbox_live_send_lag_seconds", "gauge",
     "How far sending was behind the camera at the latest picture.", "",
     [](const Figures& f) { return Seconds(f.jobs.live.send_lag_ms); }},
    {"quillbox_live_ingest_rule_warnings", "gauge",
     "Ingest rules of the destination the stream breaks (0 when it keeps them all).", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.live.ingest_warnings.size()); }},
    {"quillbox_live_reconnects_total", "counter",
     "Connection attempts after the first of each live push run.", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.live.reconnects); }},
    {"quillbox_live_video_bytes_per_second", "gauge",
     "Video sent per second over the last 10 s (the live bitrate).", "",
     [](const Figures& f) { return static_cast<double>(f.jobs.live.bitrate_kbps) * 1000.0 / 8.0; }},
    {"quillbox_process_resident_memory_bytes", "gauge", "Resident memory of the process.", "",
     [](const Figures& f) { return static_cast<double>(f.process.resident_bytes); }},
    {"quillbox_process_open_fds", "gauge", "Open file descriptors of the process.", "",
     [](const Figures& f) { return static_cast<double>(f.process.open_fds); }},
    {"quillbox_process_threads", "gauge", "Threads of the process.", "",
     [](const Figures& f) { return static_cast<double>(f.process.threads); }},
    {"quillbox_process_uptime_seconds", "gauge", "Time since the process started.", "",
     [](const Figures& f) { return f.process.uptime_seconds; }},
};

// Whole values (counts, bytes) in full digits, others in their shortest form.
void AppendNumber(std::string& out, double v) {
  std::array<char, 32> buf{};
  constexpr double kExactWhole = 9007199254740992.0;  // 2^53
  const bool whole =
      v < kExactWhole && v > -kExactWhole && v == static_cast<double>(static_cast<int64_t>(v));
  const auto [end, ec] =
      whole ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<int64_t>(v))
            : std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), ec == std::errc() ? static_cast<size_t>(end - buf.data()) : 0);
}

// A label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (const char c : v) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string MetricsText(const JobsStatus& jobs, const ProcessFigures& process,
                        std::string_view version) {
  const Figures figures{jobs, process};
  std::string out;
  out.reserve(4096);
  std::string_view previous;
  for (const MetricRow& row : kRows) {
    if (row.name != previous) {
      out.append("# HELP ").append(row.name).append(" ").append(row.help).append("\n");
      out.append("# TYPE ").append(row.name).append(" ").append(row.type).append("\n");
      previous = row.name;
    }
    out.append(row.name);
    if (!row.labels.empty()) out.append("{").append(row.labels).append("}");
    out.push_back(' ');
    AppendNumber(out, row.value(figures));
    out.push_back('\n');
  }
  out.append(
      "# HELP quillbox_build_info The running build; always 1.\n"
      "# TYPE quillbox_build_info gauge\n"
      "quillbox_build_info{version=\"");
  AppendLabelValue(out, version);
  out.append("\"} 1\n");
  return out;
}

}  // namespace qb
