// The manifests of runs that have (or had) segments in the spool. A run's
// manifest must list every segment uploaded for it, live or drained later,
// by this process or an earlier one, so the book is the one place that knows
// a run's uploaded segments: the live run reports its uploads here, the drain
// its late ones, and both write the manifest from here. Each change is saved
// in the spool as the run's state, so a later process can finish the work.
//
// Thread-safe: the live run's upload task and the drain call it at once.
// Manifest PUTs are serialised, so an older list never lands after a newer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "recording/manifest.h"
#include "recording/spool.h"
#include "recording/spool_run_state.h"

namespace qb {

class SpoolRunBook {
 public:
  // `spool` must outlive the book. `now_ms`: wall clock, for "updated_ms".
  SpoolRunBook(Spool& spool, std::function<int64_t()> now_ms);

  // A run of this process starts: its state is saved at once, so that a
  // later process can finish its manifest if this one is killed.
  void StartRun(int64_t run_start_ms, std::string device_id, int32_t segment_seconds);
  // The run has stopped at `ended_ms`. Its state is kept while the spool
  // still holds segments of it; otherwise the run is forgotten.
  void EndRun(int64_t run_start_ms, int64_t ended_ms);

  // Uploads, live or drained. Both save the state.
  void InitUploaded(int64_t run_start_ms, std::string init_key);
  void SegmentUploaded(int64_t run_start_ms, int64_t segment_ts);

  // Puts a segment of a live run that could not be uploaded into the spool,
  // and with it the run's init segment when `init` is given (the caller
  // passes it while the init segment has never been uploaded).
  Status SpoolSegment(int64_t run_start_ms, int64_t segment_ts, std::span<const uint8_t> segment,
                      std::optional<std::span<const uint8_t>> init);

  // Whether the spool holds segments of the run.
  bool HoldsRun(int64_t run_start_ms) const { return spool_.HoldsRun(run_start_ms); }
  // Puts the run's init segment alone into the spool.
  Status SpoolInit(int64_t run_start_ms, std::span<const uint8_t> init);

  // Held by a live run's own manifest write (built from Uploaded()), so that
  // its PUT and the drain's never cross. Taken before any other lock.
  std::unique_lock<std::mutex> LockManifest() { return std::unique_lock(manifest_mu_); }

  // Whether the run's init segment / this segment has been uploaded, by any
  // process that left its state here. A drain skips what is already stored.
  bool IsInitUploaded(int64_t run_start_ms);
  bool IsUploaded(int64_t run_start_ms, int64_t segment_ts);

  // Writes the run's manifest with every segment uploaded for it, in
  // timestamp order, and "ended_ms" once the run has ended. Nothing is
  // written for a run the book does not know in full (its state was lost),
  // so that no manifest is ever replaced by a shorter list. A live run's
  // final write passes its end time, which the book then keeps.
  void WriteManifest(int64_t run_start_ms, const std::string& url, const ManifestPut& put,
                     std::optional<int64_t> ended_ms = std::nullopt);

  // The run has nothing left in the spool and is not recording in this
  // process: its state is deleted. True when that happened.
  bool FinishIfDone(int64_t run_start_ms);
  // Whether a run of this process is still recording.
  bool IsLive(int64_t run_start_ms);
  // Makes sure the book has the run of a spooled segment: from memory, from
  // its saved state, or else rebuilt from the segment's header (then the
  // book knows only what is uploaded from now on, and writes no manifest).
  void Adopt(const SpoolFileMeta& meta);

  // The uploaded segments as the book knows them (for tests and the status).
  std::vector<int64_t> Uploaded(int64_t run_start_ms);

 private:
  struct Run {
    SpoolRunState state;
    bool live = false;
    bool known = true;  // false: rebuilt from a segment's header after the state was lost
  };

  // With mu_ held: the run, from memory, else from the spool; null when
  // neither has it.
  Run* FindLocked(int64_t run_start_ms);
  void SaveLocked(const Run& run);

  Spool& spool_;
  const std::function<int64_t()> now_ms_;
  std::mutex manifest_mu_;  // held across a manifest PUT; taken before mu_
  std::mutex mu_;
  std::map<int64_t, Run> runs_;  // guarded by mu_
};

}  // namespace qb
