// The spool as the recording's keeper (recording/segment_keeper.h): segments
// that cannot be uploaded now are written to the spool, with their run's init
// segment while that is not stored, and the run's ledger notes them, so that
// the drain (recording/spool_drain.h) stores them later and lists them in the
// run's manifest.
#pragma once

#include "recording/recording_status.h"
#include "recording/run_ledger.h"
#include "recording/segment_keeper.h"
#include "recording/spool.h"

namespace qb {

class SpoolKeeper final : public SegmentKeeper {
 public:
  // `spool` and `status` (may be null) outlive the keeper.
  SpoolKeeper(Spool& spool, RecordingStatusBoard* status) : spool_(spool), status_(status) {}

  bool Keep(RunLedger& run, const CutSegment& segment) override;
  bool KeepInit(RunLedger& run) override;

 private:
  Spool& spool_;
  RecordingStatusBoard* const status_;
};

}  // namespace qb
