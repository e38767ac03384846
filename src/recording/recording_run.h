// One continuous cloud recording: capture, cut at key frames once the segment
// period has passed, mux each segment to fragmented MP4, obtain pre-signed
// URLs and upload, keep the manifest current. Everything happens on the run's
// one task, one step after another; there is no segment queue and no local
// storage, so a segment that cannot be uploaded is dropped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/stop_signal.h"
#include "media/fmp4_segmenter.h"
#include "recording/recording_env.h"

namespace qb {

// Records until `stop` is given or the camera stream cannot be opened.
// `segment_seconds` below 2 means 30. The stop is looked at between frames,
// so the run leaves after the frame it waits for, and after any cut or init
// upload in progress, has finished. Blocks the calling thread throughout.
void RecordRun(const StopSignal& stop, int segment_seconds, const std::string& presign_url,
               const RecordingEnv& env);

// The run's state and per-frame steps; RecordRun drives it. Exposed for tests.
class RecordingRun {
 public:
  // Takes the run start from the clock and the device id from the config.
  RecordingRun(int segment_seconds, std::string presign_url, const RecordingEnv& env);

  // One captured frame, in capture order.
  void OnFrame(std::vector<uint8_t> bytes, int64_t ts_us);
  // The closing work once the stop is seen: last cut, final manifest.
  void Finish();

  int64_t run_start_ms() const { return run_start_ms_; }
  size_t url_cache_size() const { return url_cache_.size(); }

 private:
  void UploadInit();
  void Cut(std::vector<media::AU> aus, int64_t next_ts_us);
  std::optional<std::string> LookUpSegmentURL(int64_t segment_ts);
  void UpdateManifest(std::optional<int64_t> ended_ms);
  // A segment that could not be uploaded: into the spool when it is on
  // (with the init segment while that was never uploaded), else dropped.
  void KeepOrDrop(int n, int64_t segment_ts, const std::vector<uint8_t>& segment,
                  const std::string& why);

  const RecordingEnv& env_;
  const int segment_seconds_;
  const std::string presign_url_;
  const int64_t run_start_ms_;
  std::string device_id_;
  media::Segmenter segmenter_;

  bool init_done_ = false;
  std::string init_key_;
  std::string manifest_url_;
  // Segment timestamp (ms) -> pre-signed URL. Entries at or before the
  // segment just looked up are dropped: timestamps only grow, so they can
  // never be asked for again, and a run may last for months.
  std::map<int64_t, std::string> url_cache_;

  std::optional<int64_t> first_frame_us_;
  std::optional<int64_t> segment_start_us_;
  std::vector<media::AU> pending_;
  int segment_number_ = 0;
  std::vector<int64_t> uploaded_;
  int last_manifest_segment_ = -1;
  SpoolRunBook* const spool_;  // null: the spool is off for this run
};

}  // namespace qb
