#include "recording/recording_supervisor.h"

#include <mutex>
#include <utility>

#include "recording/recording_run.h"
#include "core/current.h"
#include "core/log_buffer.h"

namespace qb {
namespace {

std::mutex g_rec_running_mu;
bool g_rec_running = false;

}  // namespace

void setRecRunning(bool value) {
  std::lock_guard lock(g_rec_running_mu);
  g_rec_running = value;
}

bool recIsRunning() {
  std::lock_guard lock(g_rec_running_mu);
  return g_rec_running;
}

void RecordingSupervisor::Pass(const Config& config) {
  // The URL comes first: disabled and without a URL stops as "url cleared".
  if (config.PresignURL.empty()) {
    if (run_stop_) StopRun("url cleared");
    return;
  }
  if (config.Enabled) {
    if (run_stop_) return;
    run_stop_ = std::make_shared<StopSignal>();
    start_run_(run_stop_, config.SegmentSeconds, config.PresignURL);
    setRecRunning(true);
    Log("recording: enabled (segment=" + std::to_string(config.SegmentSeconds) +
        "s) — starting H.264 capture");
    return;
  }
  if (run_stop_) StopRun("disabled");
}

void RecordingSupervisor::StopRun(std::string_view reason) {
  run_stop_->Stop();
  setRecRunning(false);
  Log("recording: " + std::string(reason) + " — stopping H.264 capture");
  run_stop_.reset();
}

void cloudRecordLoop(const StopSignal& stop, const RecordingLoopOptions& options) {
  RecordingSupervisor supervisor(options.start_run);
  do {
    // One snapshot per pass; the decision rests on it alone.
    const std::shared_ptr<const Config> config = options.config();
    supervisor.Pass(*config);
  } while (!stop.WaitFor(options.interval));
}

RecordingLoopOptions productionRecordingLoopOptions() {
  RecordingLoopOptions options;
  options.config = currentConfig;
  options.start_run = [](std::shared_ptr<StopSignal> stop, int segment_seconds,
                         const std::string& presign_url) {
    // Detached: a stopped run finishes its last upload and manifest on its
    // own while the supervisor goes on.
    std::thread([stop = std::move(stop), segment_seconds, presign_url] {
      recordRun(*stop, segment_seconds, presign_url);
    }).detach();
  };
  return options;
}

void cloudRecordLoop() {
  // Never given: the supervisor lives as long as the process.
  static const StopSignal never;
  cloudRecordLoop(never, productionRecordingLoopOptions());
}

void startCloudRecordLoop() {
  std::thread([] { cloudRecordLoop(); }).detach();
}

}  // namespace qb
