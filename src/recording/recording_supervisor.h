// The recording supervisor: polls the published configuration, starts a
// recording run when recording is enabled and a presign URL is set, and gives
// the run its stop signal when recording is disabled or the URL is cleared.
// Stopped runs finish on their own threads and are not waited for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/stop_signal.h"

namespace qb {

// The recording-running flag, as the API reports it: true while the
// supervisor has a run started and not stopped (not whether frames arrive).
// Written by the supervisor only; safe from any thread.
void setRecRunning(bool value);
bool recIsRunning();

// Starts a run on a thread of its own: (its stop signal, segment seconds,
// presign URL). The run shares ownership of the signal.
using RecordingRunStarter =
    std::function<void(std::shared_ptr<StopSignal> stop, int segment_seconds,
                       const std::string& presign_url)>;

// One supervisor's state and its pass; cloudRecordLoop calls Pass.
class RecordingSupervisor {
 public:
  explicit RecordingSupervisor(RecordingRunStarter start_run) : start_run_(std::move(start_run)) {}

  // Decides on this one configuration snapshot.
  void Pass(const Config& config);
  bool has_run() const { return run_stop_ != nullptr; }

 private:
  void StopRun(std::string_view reason);

  RecordingRunStarter start_run_;
  std::shared_ptr<StopSignal> run_stop_;  // the current run's signal; null when idle
};

struct RecordingLoopOptions {
  std::function<std::shared_ptr<const Config>()> config;  // currentConfig
  RecordingRunStarter start_run;                          // a detached recordRun thread
  std::chrono::milliseconds interval{10'000};             // pause after each pass
};

// The production supervisor: first pass at once, then one every 10 s, for
// the life of the process.
void cloudRecordLoop();
// The same loop with injected collaborators; returns once `stop` is given
// (checked at every pause). Does not stop a run it started.
void cloudRecordLoop(const StopSignal& stop, const RecordingLoopOptions& options);

// Production pieces: currentConfig and a detached thread running recordRun.
RecordingLoopOptions productionRecordingLoopOptions();

// Starts cloudRecordLoop() on a thread of its own, detached: it lives as long
// as the process. Called once by main.
void startCloudRecordLoop();

}  // namespace qb
