#include "live/live_push_supervisor.h"

#include <mutex>
#include <utility>

#include "core/current.h"
#include "core/log_buffer.h"
#include "live/live_push_run.h"

namespace qb {
namespace {

std::mutex g_running_mu;
bool g_running = false;

}  // namespace

bool ytIsRunning() {
  std::lock_guard lock(g_running_mu);
  return g_running;
}

void setYtRunning(bool running) {
  std::lock_guard lock(g_running_mu);
  g_running = running;
}

struct LivePushSupervisor::Run {
  StopSignal stop;
  StopSignal done;  // given by the run's task when RunLivePush has returned
  std::string key;
  std::thread task;
};

LivePushSupervisor::LivePushSupervisor(LivePushSupervisorDeps deps) : deps_(std::move(deps)) {}

LivePushSupervisor::~LivePushSupervisor() {
  if (!run_) return;
  run_->stop.Stop();
  forgetRun();
}

void LivePushSupervisor::forgetRun() {
  run_->task.join();  // returns at once once `done` has been given
  run_.reset();
  setYtRunning(false);
}

void LivePushSupervisor::stopRun(std::string_view reason) {
  run_->stop.Stop();
  forgetRun();
  deps_.log("youtube: " + std::string(reason) + " — stopped RTMP push");
}

void LivePushSupervisor::Pass() {
  const std::shared_ptr<const Config> cfg = deps_.config();
  // A key of white space counts as set; the run reports it on every attempt.
  const bool wanted = cfg->YouTubeEnabled && !cfg->YouTubeStreamKey.empty();

  if (run_ && run_->done.stopped()) forgetRun();

  if (wanted) {
    if (!run_) {
      run_ = std::make_unique<Run>();
      run_->key = cfg->YouTubeStreamKey;
      setYtRunning(true);
      Run* run = run_.get();
      run->task = std::thread([run, run_fn = deps_.run, ended = deps_.run_ended,
                               url = cfg->YouTubeIngestURL, key = cfg->YouTubeStreamKey] {
        run_fn(run->stop, url, key);
        run->done.Stop();
        if (ended) ended();
      });
      deps_.log("youtube: enabled — starting RTMP push");
      return;
    }
    if (cfg->YouTubeStreamKey != run_->key) stopRun("stream key changed");
    return;
  }
  if (run_) stopRun(cfg->YouTubeEnabled ? "stream key cleared" : "disabled");
}

LivePushSupervisorDeps ProductionLivePushSupervisorDeps() {
  LivePushSupervisorDeps deps;
  deps.config = currentConfig;
  deps.run = [](const StopSignal& stop, std::string ingest_url, std::string stream_key) {
    RunLivePush(stop, ingest_url, stream_key, ProductionLivePushRunDeps());
  };
  deps.log = [](std::string_view line) { Log(line); };
  return deps;
}

void RunLivePushSupervisor(const StopSignal& stop, LivePushSupervisorDeps deps,
                    std::chrono::milliseconds interval) {
  LivePushSupervisor supervisor(std::move(deps));
  do {
    supervisor.Pass();
  } while (!stop.WaitFor(interval));
}

void LivePushSupervisorLoop() {
  // The supervisor lives as long as the process; the signal is never given
  // and never destroyed, so exit cannot pull it from under the waiting task.
  static const StopSignal& never = *new StopSignal;
  RunLivePushSupervisor(never, ProductionLivePushSupervisorDeps(), std::chrono::seconds(5));
}

void StartLivePushSupervisor() { std::thread(LivePushSupervisorLoop).detach(); }

}  // namespace qb
