// What a recording run needs from the world around it, gathered in records
// so that tests hand a run fakes and run it in milliseconds. The production
// wiring (app/wiring.h) binds the camera, the process's Sender, the wall
// clock and real waits.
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
#include "recording/run_clock.h"
#include "recording/run_ledger.h"
#include "recording/segment_keeper.h"
#include "recording/upload_job.h"

namespace qb {

// The exchanges with the presign service and the store, and the clocks and
// waits around them: what the uploader (recording/uploader.h) needs, for live
// and drained segments alike.
struct UploadEnv {
  // RecordingPresign on the process's Sender.
  std::function<Result<PresignResponse>(const std::string& presign_url, int64_t run_start_ms,
                                        int64_t init_ts,
                                        std::optional<std::span<const int64_t>> segment_ts)>
      presign;
  // PutToS3 on the process's Sender; `cancel` ends it early (the end of the
  // stop's drain time).
  std::function<Status(const std::string& url, std::span<const uint8_t> body,
                       std::string_view content_type, const StopSignal& cancel)>
      put;
  // PutManifest on the process's Sender.
  std::function<Status(const std::string& url, std::string_view body)> put_manifest;
  // Wall clock, milliseconds since the Unix epoch.
  std::function<int64_t()> now_ms;
  // Monotonic clock, milliseconds; paces the init segment's retries.
  std::function<int64_t()> steady_ms;
  // The pause after a failed attempt (1, 2, then 3 s). Ends early and
  // returns true once `hard_stop` is given (the stop's drain time is over).
  std::function<bool(std::chrono::seconds, const StopSignal& hard_stop)> retry_wait;
};

// What a recording run needs from the world around it, gathered in one record
// so that tests hand a run fakes and run it in milliseconds. The production
// wiring (app/wiring.h) binds the camera, the process's Sender, the wall
// clock and real waits.
struct RecordingEnv : UploadEnv {
  // Opens the camera's H.264 stream and logs how that went ("recording: H.264
  // stream started" or the failure); null when it could not be opened.
  std::function<std::unique_ptr<FrameFeed>()> open_camera;
  // The published configuration; read once, when the run starts.
  std::function<std::shared_ptr<const Config>()> config;
  // Where segments that cannot be uploaded are kept instead of dropped (the
  // spool while it is on); null or unset: they are dropped. Asked once, when
  // the run starts.
  std::function<SegmentKeeper*()> keeper;
  // A new run's ledger. Production: one that the process's ledgers
  // (recording/ledgers.h) hold until it has settled, so that what the run's
  // own drain time did not finish is finished later, with a journal on the
  // card while the spool is on (`journal`). Unset: a ledger in memory only.
  std::function<std::shared_ptr<RunLedger>(const RunInfo& info, bool journal)> open_ledger;
  // True once the process is ending on a signal with the spool on: the run's
  // stop then spools its pending frames instead of uploading them.
  std::function<bool()> shutting_down;

  // The wall clock is trusted only from the program's build time on, and
  // only when it is not more than a day before the last run start the device
  // remembers (recording/run_clock.h). Unset: nothing remembered.
  int64_t build_time_ms = 0;
  std::function<RememberedRun()> remembered_run;
  std::function<void(const RememberedRun&)> remember_run;
  // The pause between two looks at a wall clock not yet trusted (1 s); true
  // once `stop` is given.
  std::function<bool(const StopSignal& stop)> clock_wait;

  // The least that cut segments waiting for their upload may hold together;
  // the budget grows to two segments at the camera's observed bit rate, up
  // to `memory_room_bytes`.
  int64_t upload_queue_bytes = int64_t{32} << 20;
  // The most memory the recording's segments may take: the process's soft
  // ceiling (80 MiB) less what the rest of it needs.
  int64_t memory_room_bytes = int64_t{64} << 20;
  // How long segments already cut are still uploaded after the stop: this
  // long, or two segment periods when that is longer.
  std::chrono::milliseconds drain_limit{30'000};
  // Where the run reports what it does; may be null.
  RecordingStatusBoard* status = nullptr;
  // Tests only: told of every segment dropped (after the keeper, if any,
  // could not keep it), on the thread that drops it.
  std::function<void(const CutSegment& segment, SegmentLoss why)> dropped_for_testing;
  // Tests only: after every frame the capture waits until the upload task
  // has nothing left to do, so that a run's steps happen in one order.
  bool wait_for_uploads_after_each_frame = false;
};

}  // namespace qb
