#include "recording/recording_supervisor.h"

#include <utility>

#include "core/log_buffer.h"

namespace qb {

void RecordingSupervisor::Run(const StopSignal& stop) {
  do {
    const std::shared_ptr<const Config> config = deps_.config();
    Pass(*config);
  } while (deps_.pause ? !deps_.pause(stop, deps_.interval, applied_.load())
                       : !stop.WaitFor(deps_.interval));
}

void RecordingSupervisor::Pass(const Config& config) {
  Decide(config);
  applied_ = config.generation;
}

void RecordingSupervisor::Decide(const Config& config) {
  if (run_stop_) backoff_.Passed();
  if (run_stop_ && run_done_->stopped()) {
    backoff_.Ended();
    // This pass only makes the dead run visible; the next one decides anew.
    run_stop_.reset();
    run_done_.reset();
    running_ = false;
    Log("recording: run ended by itself — H.264 capture stopped");
    return;
  }
  // The URL comes first: disabled and without a URL stops as "url cleared".
  if (config.presign_url.empty()) {
    if (run_stop_) StopRun("url cleared");
    backoff_.Reset();
    return;
  }
  if (config.enabled) {
    if (run_stop_) {
      if (config.segment_seconds != run_segment_seconds_) {
        StopRun("segment length changed");
      } else if (config.presign_url != run_presign_url_) {
        StopRun("url changed");
      } else {
        return;
      }
      // A restart the operator asked for is no run that ended at once.
      backoff_.Reset();
    }
    if (!backoff_.MayStart()) return;
    backoff_.Started();
    run_stop_ = std::make_shared<StopSignal>();
    run_done_ = std::make_shared<StopSignal>();
    run_segment_seconds_ = config.segment_seconds;
    run_presign_url_ = config.presign_url;
    deps_.start_run(run_stop_, run_done_, config.segment_seconds, config.presign_url);
    running_ = true;
    Log("recording: enabled (segment=" + std::to_string(config.segment_seconds) +
        "s) — starting H.264 capture");
    return;
  }
  if (run_stop_) StopRun("disabled");
  backoff_.Reset();
}

void RecordingSupervisor::StopRun(std::string_view reason) {
  run_stop_->Stop();
  running_ = false;
  Log("recording: " + std::string(reason) + " — stopping H.264 capture");
  run_stop_.reset();
  run_done_.reset();
}

}  // namespace qb
