#include "live/youtube_loop.h"

#include <mutex>
#include <utility>

#include "core/current.h"
#include "core/log_buffer.h"
#include "live/youtube_run.h"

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

struct YoutubeSupervisor::Run {
  StopSignal stop;
  StopSignal done;  // given by the run's task when youtubeRun has returned
  std::string key;
  std::thread task;
};

YoutubeSupervisor::YoutubeSupervisor(YoutubeLoopDeps deps) : deps_(std::move(deps)) {}

YoutubeSupervisor::~YoutubeSupervisor() {
  if (!run_) return;
  run_->stop.Stop();
  forgetRun();
}

void YoutubeSupervisor::forgetRun() {
  run_->task.join();  // returns at once once `done` has been given
  run_.reset();
  setYtRunning(false);
}

void YoutubeSupervisor::stopRun(std::string_view reason) {
  run_->stop.Stop();
  forgetRun();
  deps_.log("youtube: " + std::string(reason) + " — stopped RTMP push");
}

void YoutubeSupervisor::Pass() {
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

YoutubeLoopDeps defaultYoutubeLoopDeps() {
  YoutubeLoopDeps deps;
  deps.config = currentConfig;
  deps.run = [](const StopSignal& stop, std::string ingest_url, std::string stream_key) {
    youtubeRun(stop, ingest_url, stream_key, defaultYoutubeRunDeps());
  };
  deps.log = [](std::string_view line) { Log(line); };
  return deps;
}

void runYoutubeLoop(const StopSignal& stop, YoutubeLoopDeps deps,
                    std::chrono::milliseconds interval) {
  YoutubeSupervisor supervisor(std::move(deps));
  do {
    supervisor.Pass();
  } while (!stop.WaitFor(interval));
}

void youtubeLoop() {
  // The supervisor lives as long as the process; the signal is never given
  // and never destroyed, so exit cannot pull it from under the waiting task.
  static const StopSignal& never = *new StopSignal;
  runYoutubeLoop(never, defaultYoutubeLoopDeps(), std::chrono::seconds(5));
}

void startYoutubeLoop() { std::thread(youtubeLoop).detach(); }

}  // namespace qb
