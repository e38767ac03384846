// The recording supervisor: polls the published configuration, starts a
// recording run when recording is enabled and a presign URL is set, and gives
// the run its stop signal when recording is disabled or the URL is cleared;
// a run whose segment length or presign URL is no longer the
// configuration's is stopped and a new one started in the same pass.
// Stopped runs finish on their own threads and are not waited for. A run that
// ends by itself (its camera stream could not be opened) is noticed at the
// next pass, logged as "recording: run ended by itself — H.264 capture
// stopped" and no longer counted as running; the pass after that starts a
// new one if recording is still wanted, later when runs keep ending at once
// (core/restart_backoff.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/restart_backoff.h"
#include "core/stop_signal.h"

namespace qb {

// Starts a run on a thread of its own: (its stop signal, its done signal,
// segment seconds, presign URL). The run shares ownership of both signals and
// gives `done` when it has returned, whether stopped or ended by itself.
using RecordingRunStarter =
    std::function<void(std::shared_ptr<StopSignal> stop, std::shared_ptr<StopSignal> done,
                       int segment_seconds, const std::string& presign_url)>;

struct RecordingSupervisorDeps {
  // One snapshot per pass; the decision rests on it alone.
  std::function<std::shared_ptr<const Config>()> config;
  RecordingRunStarter start_run;
  // The pause after each pass of Run(); production: 10 s.
  std::chrono::milliseconds interval{10'000};
  // Optional: the pause itself, after a pass that acted on the configuration
  // of generation `applied`; true when `stop` has been given. Production's
  // ends as soon as a newer configuration is published, so that a change
  // takes effect at once. Unset: `stop`'s own wait.
  std::function<bool(const StopSignal& stop, std::chrono::milliseconds interval, uint64_t applied)>
      pause;
};

class RecordingSupervisor {
 public:
  explicit RecordingSupervisor(RecordingSupervisorDeps deps)
      : deps_(std::move(deps)), backoff_(deps_.interval) {}

  RecordingSupervisor(const RecordingSupervisor&) = delete;
  RecordingSupervisor& operator=(const RecordingSupervisor&) = delete;

  // Passes at once and then after every pause until `stop` is given (looked
  // at in every pause). Does not stop a run it started.
  void Run(const StopSignal& stop);

  // Decides on this one configuration snapshot.
  void Pass(const Config& config);
  bool has_run() const { return run_stop_ != nullptr; }

  // The recording-running flag, as the API reports it: true while the
  // supervisor has a run started and not stopped (not whether frames
  // arrive). Safe from any thread.
  bool Running() const { return running_.load(); }

  // The generation of the configuration the last pass acted on (0 before
  // the first). Safe from any thread.
  uint64_t AppliedGeneration() const { return applied_.load(); }

 private:
  void Decide(const Config& config);
  void StopRun(std::string_view reason);

  RecordingSupervisorDeps deps_;
  RestartBackoff backoff_;
  std::shared_ptr<StopSignal> run_stop_;  // the current run's signal; null when idle
  std::shared_ptr<StopSignal> run_done_;  // given by the current run when it has returned
  int run_segment_seconds_ = 0;           // the current run's settings
  std::string run_presign_url_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> applied_{0};
};

}  // namespace qb
