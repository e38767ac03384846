// Where a recording's segments go instead of being dropped when they cannot
// be uploaded now: the spool, while it is on (recording/spool_keeper.h). The
// upload task knows only this interface, so it does the same work whether
// the spool is on or off.
#pragma once

#include "recording/upload_job.h"

namespace qb {

class RunLedger;

class SegmentKeeper {
 public:
  virtual ~SegmentKeeper() = default;
  // Keeps a segment of `run` that would be lost, and first the run's init
  // segment while that is neither stored nor kept. Tells the ledger. Any
  // thread; may take as long as the disk does. False when it could not
  // (the caller then drops the segment).
  virtual bool Keep(RunLedger& run, const CutSegment& segment) = 0;
  // Keeps the run's pending init segment alone: its run has kept segments
  // and its init segment could not be stored by the run's end.
  virtual bool KeepInit(RunLedger& run) = 0;
};

}  // namespace qb
