#include "live/live_push_supervisor.h"

#include <utility>

namespace qb {

struct LivePushSupervisor::LiveRun {
  StopSignal stop;
  StopSignal done;  // given by the run's task when its run function has returned
  std::string key;
  std::string ingest_url;
  std::thread task;
};

LivePushSupervisor::LivePushSupervisor(LivePushSupervisorDeps deps)
    : deps_(std::move(deps)), backoff_(deps_.interval) {}

LivePushSupervisor::~LivePushSupervisor() { StopRunQuietly(); }

void LivePushSupervisor::Run(const StopSignal& stop) {
  do {
    Pass();
  } while (deps_.pause ? !deps_.pause(stop, deps_.interval, applied_.load())
                       : !stop.WaitFor(deps_.interval));
  StopRunQuietly();
}

void LivePushSupervisor::StopRunQuietly() {
  if (!run_) return;
  run_->stop.Stop();
  ForgetRun();
}

void LivePushSupervisor::ForgetRun() {
  run_->task.join();  // returns at once once `done` has been given
  run_.reset();
  running_ = false;
}

void LivePushSupervisor::StopRun(std::string_view reason) {
  run_->stop.Stop();
  ForgetRun();
  deps_.log("youtube: " + std::string(reason) + " — stopped RTMP push");
}

void LivePushSupervisor::Pass() {
  const std::shared_ptr<const Config> cfg = deps_.config();
  Decide(*cfg);
  applied_ = cfg->generation;
}

void LivePushSupervisor::Decide(const Config& cfg) {
  // A key of white space counts as set; the run reports it on every attempt.
  const bool wanted = cfg.youtube_enabled && !cfg.youtube_stream_key.empty();

  if (run_) backoff_.Passed();
  if (run_ && run_->done.stopped()) {
    backoff_.Ended();
    // As the recording supervisor does: this pass makes the dead run
    // visible, the next one starts a new run if live push is still wanted.
    ForgetRun();
    deps_.log("youtube: run ended by itself — RTMP push stopped");
    return;
  }

  if (!wanted) {
    if (run_) StopRun(cfg.youtube_enabled ? "stream key cleared" : "disabled");
    backoff_.Reset();
    return;
  }
  if (run_) {
    if (cfg.youtube_stream_key != run_->key) {
      StopRun("stream key changed");
    } else if (cfg.youtube_ingest_url != run_->ingest_url) {
      StopRun("ingest URL changed");
    } else {
      return;
    }
    // A restart the operator asked for is no run that ended at once.
    backoff_.Reset();
  }
  if (!backoff_.MayStart()) return;
  backoff_.Started();
  run_ = std::make_unique<LiveRun>();
  run_->key = cfg.youtube_stream_key;
  run_->ingest_url = cfg.youtube_ingest_url;
  running_ = true;
  LiveRun* run = run_.get();
  run->task = std::thread([run, run_fn = deps_.run, ended = deps_.run_ended] {
    run_fn(run->stop, run->ingest_url, run->key);
    run->done.Stop();
    if (ended) ended();
  });
  deps_.log("youtube: enabled — starting RTMP push");
}

}  // namespace qb
