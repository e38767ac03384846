// The live push supervisor: decides, from the effective configuration, when a
// live push run exists, and keeps the flag that the API reports.
//
// Threads: Run() is one task; each run it starts gets a task of its own. The
// running flag is read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/config.h"
#include "core/restart_backoff.h"
#include "core/stop_signal.h"

namespace qb {

struct LivePushSupervisorDeps {
  // One snapshot per pass.
  std::function<std::shared_ptr<const Config>()> config;
  // RunLivePush with its production deps; runs on the run's own task.
  std::function<void(const StopSignal& stop, std::string ingest_url, std::string stream_key)> run;
  std::function<void(std::string_view)> log;
  // Optional: called on a run's task once its done signal has been given.
  std::function<void()> run_ended;
  // The pause after each pass of Run(); production: 5 s.
  std::chrono::milliseconds interval{5000};
  // Optional: the pause itself, after a pass that acted on the configuration
  // of generation `applied`; true when `stop` has been given. Production's
  // ends as soon as a newer configuration is published, so that a change
  // takes effect at once. Unset: `stop`'s own wait.
  std::function<bool(const StopSignal& stop, std::chrono::milliseconds interval, uint64_t applied)>
      pause;
};

class LivePushSupervisor {
 public:
  explicit LivePushSupervisor(LivePushSupervisorDeps deps);
  // Stops a run still going and waits for it, without a log line.
  ~LivePushSupervisor();

  LivePushSupervisor(const LivePushSupervisor&) = delete;
  LivePushSupervisor& operator=(const LivePushSupervisor&) = delete;

  // Passes at once and then after every pause until `stop` is given; then
  // stops a run still going, as the destructor does.
  void Run(const StopSignal& stop);

  // One pass over a fresh configuration snapshot. A run that ended by itself
  // is forgotten and logged ("youtube: run ended by itself — RTMP push
  // stopped"), and the pass ends there. Otherwise it starts a run when live
  // push is wanted (enabled and a key set; later when runs keep ending at
  // once, see core/restart_backoff.h), or stops it ("stream key cleared",
  // "disabled") and waits for it to end before returning. A run whose key
  // or ingest URL is no longer the configuration's is stopped ("stream key
  // changed", "ingest URL changed") and a new one started in the same pass.
  void Pass();

  // The generation of the configuration the last pass acted on (0 before
  // the first). Safe from any thread.
  uint64_t AppliedGeneration() const { return applied_.load(); }

  // True from the start of a run until the supervisor stops it or notices
  // that it ended; it does not tell whether a publisher is connected. Safe
  // from any thread.
  bool Running() const { return running_.load(); }

 private:
  struct LiveRun;
  void Decide(const Config& cfg);
  void StopRun(std::string_view reason);
  void StopRunQuietly();
  void ForgetRun();

  LivePushSupervisorDeps deps_;
  RestartBackoff backoff_;
  std::unique_ptr<LiveRun> run_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> applied_{0};
};

}  // namespace qb
