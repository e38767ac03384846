// The "metrics" action: both jobs' figures and the process's in the
// Prometheus text exposition format 0.0.4, for a monitoring system that
// watches many cameras. Every name has the one prefix "quillbox_"; counters
// end in "_total", sizes are in bytes and times in seconds. Nothing secret
// is in a name or a label.
#pragma once

#include <string>
#include <string_view>

#include "api/jobs_status.h"
#include "api/process_figures.h"

namespace qb {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The exposition: for each metric its HELP and TYPE lines, then its samples.
std::string MetricsText(const JobsStatus& jobs, const ProcessFigures& process,
                        std::string_view version);

}  // namespace qb
