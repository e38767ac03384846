/*
 * Routes an API request by the "action" query parameter to code that fills the response's headers
 * and body, and answers the endpoint index when the action is missing or unknown. Outside state is
 * reached only through ApiContext, the process log buffer and ReadProcessFigures. JSON bodies get
 * a trailing line feed; no branch here sets the status, which keeps the response's value unless
 * HandleConfig changes it.
 */
#include "api/api_router.h"

#include "api/config_update.h"
#include "api/metrics.h"
#include "api/process_figures.h"
#include "api/status_views.h"
#include "api/text_scan.h"
#include "core/json_writer.h"
#include "core/log_buffer.h"

namespace qb {
namespace {

struct ApiEndpoint {
  const char* action;
  const char* methods;
  const char* desc;
};

// The index served for a missing or unknown action is built from this table, so an action added to
// HandleApi is listed only once it also has an entry here.
constexpr ApiEndpoint kEndpoints[] = {
    {"config", "GET, POST",
     "enabled + segment_seconds + presign_url + youtube_enabled/youtube_stream_key"},
    {"health", "GET", "Liveness + recording + youtube status"},
    {"logs", "GET", "App log lines (&n=)"},
    {"stats", "GET", "Live CPU / memory / network load (sampled from /proc)"},
    {"status", "GET", "Recording + live push counters of this process"},
    {"metrics", "GET", "Prometheus metrics of both jobs and the process (text format 0.0.4)"},
    {"endpoints", "GET", "This index (also the default with no action)"},
};

#ifndef QUILLBOX_VERSION
// Fallback for builds that do not define the version, so kVersion always has a value to put into
// the metrics.
#define QUILLBOX_VERSION "0.0.0"
#endif
constexpr std::string_view kVersion = QUILLBOX_VERSION;

// The number of log lines answered when "n" gives none (all the buffer holds).
constexpr int kDefaultLogLines = 2000;

std::string WithLineFeed(std::string json) {
  json.push_back('\n');
  return json;
}

void AnswerLogs(const ApiRequest& req, ApiResponse& res) {
  // When ScanDecimalInt yields no value (no "n", or text it cannot read), 2000 lines are asked
  // for; any value it does return goes to GetLog unchanged.
  const int n = ScanDecimalInt(FirstQueryValue(req.raw_query, "n")).value_or(kDefaultLogLines);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // The copy is taken under the buffer's lock; the answer is built after it.
  const std::vector<std::string> lines = ProcessLog().GetLog(n);
  // One byte per line is added for its line feed so the body allocates once; e.g. lines "ab" and
  // "c" reserve 5 bytes.
  size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  res.body.reserve(size);
  for (const auto& line : lines) {
    res.body.append(line);
    res.body.push_back('\n');
  }
}

}  // namespace

const std::string& EndpointsJSON() {
  // The lambda runs once, on the first call, under C++'s thread-safe static initialisation; later
  // calls and every request return the same string.
  static const std::string kJson = [] {
    JsonWriter w;
    w.BeginObject();
    w.Key("app").String("quillbox");
    w.Key("base").String("/local/quillbox/api");
    w.Key("endpoints").BeginArray();
    for (const ApiEndpoint& e : kEndpoints) {
      w.BeginObject();
      w.Key("action").String(e.action);
      w.Key("methods").String(e.methods);
      w.Key("desc").String(e.desc);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return WithLineFeed(w.Take());
  }();
  return kJson;
}

void HandleApi(const ApiRequest& req, ApiResponse& res, const ApiContext& ctx) {
  const std::string action = FirstQueryValue(req.raw_query, "action");
  if (action == "logs") {
    AnswerLogs(req, res);
  } else if (action == "stats") {
    res.SetHeader("Content-Type", "application/json");
    res.SetHeader("Cache-Control", "no-store");
    // Marked no-store so every request samples the load afresh instead of reading a cached answer.
    res.body = WithLineFeed(ctx.collect_stats().Encode());
  } else if (action == "config") {
    res.SetHeader("Content-Type", "application/json");
    HandleConfig(req, res, ctx);
  } else if (action == "status") {
    res.SetHeader("Content-Type", "application/json");
    res.SetHeader("Cache-Control", "no-store");
    // An unset jobs_status reads as a default JobsStatus, so status works before the supervisors
    // are wired.
    const JobsStatus jobs = ctx.jobs_status ? ctx.jobs_status() : JobsStatus{};
    res.body =
        WithLineFeed(JobsStatusJson(jobs, ctx.current_config()->youtube_stream_key).Encode());
  } else if (action == "metrics") {
    res.SetHeader("Content-Type", std::string(kMetricsContentType));
    res.SetHeader("Cache-Control", "no-store");
    const JobsStatus jobs = ctx.jobs_status ? ctx.jobs_status() : JobsStatus{};
    // The metrics text is returned as MetricsText builds it, with no line feed added here.
    res.body = MetricsText(jobs, ReadProcessFigures(), kVersion);
  } else if (action == "health") {
    res.SetHeader("Content-Type", "application/json");
    res.body = WithLineFeed(StatusJson(ctx).Encode());
  } else {
    res.SetHeader("Content-Type", "application/json");
    res.SetHeader("Cache-Control", "no-store");
    // The default branch copies the cached index; it serves both an empty action and any action
    // not matched above.
    res.body = EndpointsJSON();
  }
}

}  // namespace qb
