#include "recording/spool_keeper.h"

namespace qb {

bool SpoolKeeper::KeepInit(RunLedger& run) {
  const auto init = run.PendingInit();
  if (!init) return true;
  const RunInfo& info = run.info();
  const SpoolFileMeta meta{SpoolKind::kInit, info.run_start_ms, info.run_start_ms,
                           info.segment_seconds, info.device_id};
  if (!spool_.Put(meta, *init)) return false;
  run.InitSpooled();
  return true;
}

bool SpoolKeeper::Keep(RunLedger& run, const CutSegment& segment) {
  // Without its init segment a spooled segment cannot be played; with a
  // failed init write the segment is still worth keeping.
  (void)KeepInit(run);
  const RunInfo& info = run.info();
  const SpoolFileMeta meta{SpoolKind::kMedia, info.run_start_ms, segment.ts_ms,
                           info.segment_seconds, info.device_id};
  if (!spool_.Put(meta, segment.bytes)) return false;
  run.SegmentSpooled(segment.ts_ms, segment.end_ms);
  if (status_ != nullptr) status_->SegmentSpooled(static_cast<int64_t>(segment.bytes.size()));
  return true;
}

}  // namespace qb
