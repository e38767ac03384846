// What the capture side of a recording hands to its upload task: the init
// segment of a run, its media segments in cut order, and the end of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qb {

// The fixed facts of one run, as presign requests and manifests name it.
struct RunInfo {
  std::string presign_url;   // empty for a run an earlier process left behind
  int64_t run_start_ms = 0;  // wall clock, ms since the Unix epoch
  std::string device_id;     // lower case
  int segment_seconds = 0;
};

struct CutSegment {
  int number = 0;              // counted from 0 within its run; names it in log lines
  int64_t ts_ms = 0;           // segment timestamp: the presign name and manifest entry
  int64_t end_ms = 0;          // where the next segment starts, on the same clock
  int64_t cut_ms = 0;          // steady clock: when it was cut (its age while it waits)
  std::vector<uint8_t> bytes;  // the muxed media segment
};

// Why a segment was given up. Every way a cut segment can be lost passes
// through one place (UploadTask's loss handling), so that the spool may keep
// such segments instead of dropping them.
enum class SegmentLoss {
  kQueueFull,     // pushed out of the full upload queue, never tried
  kNoURL,         // the presign service gave no URL for it
  kUploadFailed,  // all upload attempts failed
  kStopDeadline,  // still waiting when the stop's drain time ran out
};

class RunLedger;

struct UploadJob {
  enum class Kind { kInit, kSegment, kRunEnd };
  Kind kind = Kind::kSegment;
  std::shared_ptr<RunLedger> run;
  std::vector<uint8_t> init;  // kInit: the run's init segment
  CutSegment segment;         // kSegment
  int64_t ended_ms = 0;       // kRunEnd: the run's end, on the segments' clock
};

}  // namespace qb
