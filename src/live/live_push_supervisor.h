// The live push supervisor: decides, from the effective configuration, when a
// live push run exists, and keeps the flag that the API reports.
//
// Threads: the supervisor is one task; each run it starts gets a task of its
// own. The running flag has its own lock and is read from any thread.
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

// True from the start of a run until the supervisor stops it or notices that
// it ended; it does not tell whether a publisher is connected.
bool ytIsRunning();
void setYtRunning(bool running);

struct LivePushSupervisorDeps {
  // One snapshot per pass.
  std::function<std::shared_ptr<const Config>()> config;
  // RunLivePush with its production wiring; runs on the run's own task.
  std::function<void(const StopSignal& stop, std::string ingest_url, std::string stream_key)> run;
  std::function<void(std::string_view)> log;
  // Optional: called on a run's task once its done signal has been given.
  std::function<void()> run_ended;
};

LivePushSupervisorDeps ProductionLivePushSupervisorDeps();

// One supervisor's state; LivePushSupervisorLoop calls Pass() at once and then every 5 s.
class LivePushSupervisor {
 public:
  explicit LivePushSupervisor(LivePushSupervisorDeps deps);
  // Stops a run still going and waits for it, without a log line.
  ~LivePushSupervisor();

  LivePushSupervisor(const LivePushSupervisor&) = delete;
  LivePushSupervisor& operator=(const LivePushSupervisor&) = delete;

  // One pass over a fresh configuration snapshot: notices a run that ended
  // by itself, starts a run when live push is wanted (enabled and a key set),
  // stops it ("stream key changed", "stream key cleared", "disabled") and
  // waits for it to end before returning.
  void Pass();

 private:
  struct Run;
  void stopRun(std::string_view reason);
  void forgetRun();

  LivePushSupervisorDeps deps_;
  std::unique_ptr<Run> run_;
};

// Runs passes at once and then every `interval` until `stop` is given; then
// stops a run still going. Production: LivePushSupervisorLoop().
void RunLivePushSupervisor(const StopSignal& stop, LivePushSupervisorDeps deps,
                    std::chrono::milliseconds interval);

// The process's supervisor: passes at once and then every 5 s, for ever.
void LivePushSupervisorLoop();

// Starts LivePushSupervisorLoop() on a thread of its own, detached: it lives as long as
// the process. Called once by main.
void StartLivePushSupervisor();

}  // namespace qb
