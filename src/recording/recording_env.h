// What a recording run needs from the world around it, gathered in one record
// so that tests hand a run fakes and run it in milliseconds. The production
// wiring (app/wiring.h) binds the camera, the published Sender of each moment,
// the wall clock and real waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/frame_feed.h"
#include "core/config.h"
#include "core/error.h"
#include "core/stop_signal.h"
#include "recording/presign_messages.h"
#include "recording/recording_status.h"
#include "recording/spool_run_book.h"
#include "recording/upload_job.h"

namespace qb {

struct RecordingEnv {
  // Opens the camera's H.264 stream and logs how that went ("recording: H.264
  // stream started" or the failure); null when it could not be opened.
  std::function<std::unique_ptr<FrameFeed>()> open_camera;
  // RecordingPresign on the Sender of this moment.
  std::function<Result<PresignResponse>(const std::string& presign_url, int64_t run_start_ms,
                                        int64_t init_ts,
                                        std::optional<std::span<const int64_t>> segment_ts)>
      presign;
  // PutToS3 on the Sender of this moment; `cancel` ends it early (the end
  // of the stop's drain time).
  std::function<Status(const std::string& url, std::span<const uint8_t> body,
                       std::string_view content_type, const StopSignal& cancel)>
      put;
  // PutManifest on the Sender of this moment.
  std::function<Status(const std::string& url, std::string_view body)> put_manifest;
  // Wall clock, milliseconds since the Unix epoch.
  std::function<int64_t()> now_ms;
  // Monotonic clock, milliseconds; paces the init segment's retries.
  std::function<int64_t()> steady_ms;
  // The pause after a failed upload attempt (1, 2, then 3 s). Ends early and
  // returns true once `hard_stop` is given (the stop's drain time is over).
  std::function<bool(std::chrono::seconds, const StopSignal& hard_stop)> retry_wait;
  // The published configuration; read once, when the run starts.
  std::function<std::shared_ptr<const Config>()> config;
  // The spool's run book when the spool is on, else null (or unset); asked
  // once, when the run starts. With it, a segment that cannot be uploaded is
  // spooled instead of dropped, and manifests list the drained ones too.
  std::function<SpoolRunBook*()> spool;
  // True once the process is ending on a signal with the spool on: the run's
  // stop then spools its pending frames instead of uploading them.
  std::function<bool()> shutting_down;

  // The most that cut segments waiting for their upload may hold together.
  int64_t upload_queue_bytes = int64_t{32} << 20;
  // How long segments already cut are still uploaded after the stop.
  std::chrono::milliseconds drain_limit{30'000};
  // Where the run reports what it does; may be null.
  RecordingStatusBoard* status = nullptr;
  // Offered every segment that is about to be lost, on the thread that loses
  // it (capture, upload task or spool writer). Returns true when it took the
  // segment (and may move its bytes away); then nothing is logged or counted
  // as dropped.
  // Empty: every such segment is dropped.
  std::function<bool(const RunInfo& run, CutSegment& segment, SegmentLoss why)> take_lost_segment;
  // Tests only: after every frame the capture waits until the upload task
  // has nothing left to do, so that a run's steps happen in one order.
  bool wait_for_uploads_after_each_frame = false;
};

}  // namespace qb
