#include "recording/recording_env.h"

#include <thread>

#include "capture/capture_loop.h"
#include "capture/frame_source.h"
#include "recording/upload_client.h"
#include "core/current.h"
#include "core/sender.h"

namespace qb {
namespace {

constexpr std::string_view kLogPrefix = "recording: ";

class CameraFeed : public FrameFeed {
 public:
  FrameSource& source() { return source_; }

  void Capture(const StopSignal& stop, const FrameHandler& on_frame) override {
    RunCaptureLoop(source_, stop, kLogPrefix,
                   [&on_frame](Frame&& frame) { on_frame(std::move(frame.data), frame.ts_us); });
  }
  void Close() override { source_.close(); }

 private:
  FrameSource source_;
};

}  // namespace

RecordingEnv productionRecordingEnv() {
  RecordingEnv env;
  env.open_camera = []() -> std::unique_ptr<FrameFeed> {
    auto feed = std::make_unique<CameraFeed>();
    if (!OpenFrameSource(feed->source(), kLogPrefix)) return nullptr;
    return feed;
  };
  // Each exchange takes the Sender published at its moment, so uploads after
  // a configuration reload go through the new client.
  env.presign = [](const std::string& presign_url, int64_t run_start_ms, int64_t init_ts,
                   std::optional<std::span<const int64_t>> segment_ts) {
    return recordingPresign(*currentSender(), presign_url, run_start_ms, init_ts, segment_ts);
  };
  env.put = [](const std::string& url, std::span<const uint8_t> body,
               std::string_view content_type) {
    return putToS3(*currentSender(), url, body, content_type);
  };
  env.put_manifest = [](const std::string& url, std::string_view body) {
    return putManifest(*currentSender(), url, body);
  };
  env.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // A plain sleep on purpose: the run's stop signal must not cut these short
  // (see RecordingRun::Cut), and nothing else waits on them. At most 6 s per
  // segment.
  env.retry_wait = [](std::chrono::seconds pause) { std::this_thread::sleep_for(pause); };
  env.config = currentConfig;
  return env;
}

}  // namespace qb
