// One continuous cloud recording: capture, cut at key frames once the segment
// period has passed, mux each segment to fragmented MP4 and hand it to the
// run's upload task (recording/upload_task.h), which obtains pre-signed URLs,
// uploads and keeps the run's ledger and manifest current on a thread of its
// own. Fetching, cutting and muxing never wait for the network, nor for the
// disk; segments wait in a queue bounded in bytes (at least two segments at
// the camera's bit rate, within the memory the recording may use), and when
// it is full the oldest waiting one is dropped (with the spool on: written to
// the spool by the upload task's spool writer).
//
// A run starts only once the wall clock can be trusted (recording/run_clock.h):
// until then it says so, in the log and the status, and waits. Within a run
// every time comes from the run start and the camera's clock: the segments'
// timestamps and the run's end, which is the end of its last segment.
// A run that has recorded 24 h of camera time rolls over into a new run
// (new run start, init segment and manifest) at a key frame.
//
// Log texts (besides those of the upload task and the uploader):
//   "recording: waiting for the wall clock — it reads <time>, <why> — no run starts until it is
//   set" "recording: the wall clock reads <time> — starting" "recording: the wall clock (<time>) is
//   not after the last run (<time>) — this run is named from <ms> so that no name is used twice"
//   "recording: <s> s segments at <rate> Mbit/s are <size> MiB each: ... — choose shorter segments"
//   "recording: run reached 24 h of camera time — ending it and starting a new run"
//   "recording: no key frame for <2 x period> s — cutting seg <n> before a delta frame"
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/stop_signal.h"
#include "media/fmp4_segmenter.h"
#include "recording/recording_env.h"
#include "recording/upload_task.h"

namespace qb {

// Camera time after which a run rolls over into a new one, microseconds.
inline constexpr int64_t kRunRolloverUs = int64_t{24} * 3600 * 1'000'000;
// The most capacity, in bytes, of muxed frames' buffers a run keeps to copy
// the next frames into (RecordingRun::TakeSpareBuffer).
inline constexpr size_t kSpareFrameBytes = 512 * 1024;

// Records until `stop` is given or the camera stream cannot be opened; first
// waits (without the camera) while the wall clock cannot be trusted.
// `segment_seconds` below 2 means 30. The stop is looked at between frames.
// After it, segments already cut are still uploaded for up to the drain
// limit (30 s, or two segment periods when longer), the final manifest
// written, then the stream released.
// Blocks the calling thread throughout.
void RecordRun(const StopSignal& stop, int segment_seconds, const std::string& presign_url,
               const RecordingEnv& env);

// The capture side's state and per-frame steps; RecordRun drives it. Owns the
// upload task. Exposed for tests.
class RecordingRun {
 public:
  // Names the run from the wall clock and the remembered runs, takes the
  // device id from the config; starts the upload task.
  RecordingRun(int segment_seconds, std::string presign_url, const RecordingEnv& env);
  // Finish(), unless done already.
  ~RecordingRun();
  RecordingRun(const RecordingRun&) = delete;
  RecordingRun& operator=(const RecordingRun&) = delete;

  // One captured frame, in capture order.
  void OnFrame(std::vector<uint8_t> bytes, int64_t ts_us);
  // A buffer for the next frame to be copied into: one of a muxed segment's
  // frames, its capacity kept, or an empty one.
  std::vector<uint8_t> TakeSpareBuffer();
  // The closing work once the stop is seen: last cut, the run's end, the
  // upload task's drain. Returns once the upload task has ended.
  void Finish();

  // Tests: the upload task looks at its timers, then this blocks until it has
  // nothing to do.
  void WaitForUploads() { uploads_.WaitIdle(/*poke=*/true); }
  int64_t run_start_ms() const { return run_->info().run_start_ms; }
  const RunLedger& ledger() const { return *run_; }

 private:
  void StartRun();
  // The last cut, then the run's end (the end of that cut, camera clock).
  void EndRun(std::optional<int64_t> next_ts_us, bool to_keeper);
  // Muxes the pending access units into the next segment; `next_ts_us` is
  // the time of the frame after them.
  std::optional<UploadJob> Cut(int64_t next_ts_us);
  // Run time on the camera's clock as a wall-clock time, ms.
  int64_t RunTimeMs(int64_t ts_us) const;
  // The queue's budget from the segment just cut, and the warning when the
  // segment length cannot be held in memory.
  void FollowBitRate(const CutSegment& segment, int64_t duration_us);

  const RecordingEnv& env_;
  const int segment_seconds_;
  const std::string presign_url_;
  const std::string device_id_;
  SegmentKeeper* const keeper_;  // null: the spool is off for this run
  UploadTask uploads_;
  bool finished_ = false;
  RememberedRun last_run_;
  bool memory_warned_ = false;

  // The current run; a rollover replaces all of these.
  std::shared_ptr<RunLedger> run_;
  media::Segmenter segmenter_;
  bool init_handed_ = false;
  std::optional<int64_t> first_frame_us_;
  std::optional<int64_t> segment_start_us_;
  std::vector<media::AU> pending_;
  int segment_number_ = 0;

  // Buffers of muxed frames kept for the frames to come, at most
  // kSpareFrameBytes of them, so that a stream of small frames allocates
  // nothing per frame and a large one holds little memory for it.
  std::vector<std::vector<uint8_t>> spare_;
  size_t spare_bytes_ = 0;
};

}  // namespace qb
