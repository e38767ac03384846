// Everything the API reads or changes outside itself, passed in so that the
// handlers can be exercised without the process-wide records. The production
// wiring (app/wiring.cc) binds the process's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api/jobs_status.h"
#include "api/json_table.h"
#include "core/app_config.h"
#include "core/config.h"
#include "core/error.h"

namespace qb {

// The supervisors' running flags. An unset accessor reads false, so the API
// works before the supervisors exist. Called from request threads at any
// time; each accessor must be thread-safe.
struct StatusSources {
  std::function<bool()> recording_running;  // a recording run is active now
  std::function<bool()> live_running;       // a live push run is active now
  // The settings generation each supervisor acted on last; unset reads 0.
  std::function<uint64_t()> recording_applied;
  std::function<uint64_t()> live_applied;

  bool RecordingRunning() const { return recording_running ? recording_running() : false; }
  bool LiveRunning() const { return live_running ? live_running() : false; }
};

struct ApiContext {
  StatusSources status;
  std::function<std::shared_ptr<const Config>()> current_config;  // never empty
  std::function<AppConfig()> load_settings;                       // never fails
  std::function<Status(const AppConfig&)> save_settings;          // one at a time
  std::function<void()> reload_config;
  std::function<JsonTable()> collect_stats;  // takes about 500 ms
  // The two jobs' figures of the moment; unset reads as nothing running and
  // all counters zero. Called from request threads; must be thread-safe.
  std::function<JobsStatus()> jobs_status;
};

}  // namespace qb
