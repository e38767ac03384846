/*
 * Keeps a map of runs keyed by run start, filled from StartRun, from states saved in the spool
 * (loaded on first lookup) or from Adopt. Every change goes through SaveLocked, which rewrites the
 * run's whole state. All map access holds mu_. Spool file writes and manifest PUTs run after
 * copying what they need, with mu_ released. WriteManifest takes manifest_mu_ first and holds it
 * across the PUT, so no two manifest writes overlap.
 */
#include "recording/spool_run_book.h"

#include <utility>

namespace qb {

SpoolRunBook::SpoolRunBook(Spool& spool, std::function<int64_t()> now_ms)
    : spool_(spool), now_ms_(std::move(now_ms)) {}

// A run loaded from the spool is cached as not live and known in full. The returned pointer stays
// valid until the entry is erased, since std::map does not move its nodes.
SpoolRunBook::Run* SpoolRunBook::FindLocked(int64_t run_start_ms) {
  if (auto it = runs_.find(run_start_ms); it != runs_.end()) return &it->second;
  std::optional<SpoolRunState> saved = spool_.LoadRunState(run_start_ms);
  if (!saved) return nullptr;
  return &(runs_[run_start_ms] = Run{std::move(*saved), /*live=*/false, /*known=*/true});
}

void SpoolRunBook::SaveLocked(const Run& run) {
  // A rebuilt run is never saved: a later process must not take its partial
  // list for the whole one.
  if (!run.known) return;
  // A failure is logged by the spool; the run goes on, and the next change
  // tries again with the whole state.
  (void)spool_.SaveRunState(run.state);
}

// Replaces any entry with the same run start by a fresh state: no init key, no end time, no
// uploads.
void SpoolRunBook::StartRun(int64_t run_start_ms, std::string device_id, int32_t segment_seconds) {
  std::lock_guard lock(mu_);
  Run& run = runs_[run_start_ms];
  run =
      Run{SpoolRunState{run_start_ms, std::move(device_id), segment_seconds, "", std::nullopt, {}},
          /*live=*/true, /*known=*/true};
  SaveLocked(run);
}

// An unknown run is ignored. A rebuilt run (known false) keeps its entry while segments remain,
// but its end time is never saved.
void SpoolRunBook::EndRun(int64_t run_start_ms, int64_t ended_ms) {
  std::lock_guard lock(mu_);
  Run* run = FindLocked(run_start_ms);
  if (run == nullptr) return;
  run->live = false;
  run->state.ended_ms = ended_ms;
  if (spool_.HoldsRun(run_start_ms)) {
    SaveLocked(*run);
  } else {
    // The live run writes its own final manifest; nothing is left to drain.
    spool_.RemoveRunState(run_start_ms);
    runs_.erase(run_start_ms);
  }
}

void SpoolRunBook::InitUploaded(int64_t run_start_ms, std::string init_key) {
  std::lock_guard lock(mu_);
  Run* run = FindLocked(run_start_ms);
  if (run == nullptr) return;
  run->state.init_key = std::move(init_key);
  SaveLocked(*run);
}

// The state is rewritten only when AddUploaded returns true.
void SpoolRunBook::SegmentUploaded(int64_t run_start_ms, int64_t segment_ts) {
  std::lock_guard lock(mu_);
  Run* run = FindLocked(run_start_ms);
  if (run == nullptr) return;
  if (AddUploaded(run->state.uploaded, segment_ts)) SaveLocked(*run);
}

// The run's fields are copied under mu_ so that both file writes happen without holding it. The
// init file is written first, and the media write's status is the result.
Status SpoolRunBook::SpoolSegment(int64_t run_start_ms, int64_t segment_ts,
                                  std::span<const uint8_t> segment,
                                  std::optional<std::span<const uint8_t>> init) {
  SpoolFileMeta meta;
  {
    std::lock_guard lock(mu_);
    Run* run = FindLocked(run_start_ms);
    if (run == nullptr) return Error("run " + std::to_string(run_start_ms) + " unknown");
    meta = {SpoolKind::kMedia, run_start_ms, segment_ts, run->state.segment_seconds,
            run->state.device_id};
  }
  if (init) {
    SpoolFileMeta init_meta = meta;
    init_meta.kind = SpoolKind::kInit;
    // An init segment's header carries the run start as its timestamp, as the file format
    // requires.
    init_meta.segment_ts = run_start_ms;
    // Without its init segment a spooled segment cannot be played; with a
    // failed init write the segment is still worth keeping.
    (void)spool_.Put(init_meta, *init);
  }
  return spool_.Put(meta, segment);
}

Status SpoolRunBook::SpoolInit(int64_t run_start_ms, std::span<const uint8_t> init) {
  SpoolFileMeta meta;
  {
    std::lock_guard lock(mu_);
    Run* run = FindLocked(run_start_ms);
    if (run == nullptr) return Error("run " + std::to_string(run_start_ms) + " unknown");
    meta = {SpoolKind::kInit, run_start_ms, run_start_ms, run->state.segment_seconds,
            run->state.device_id};
  }
  return spool_.Put(meta, init);
}

// An empty key means the init segment has not been uploaded.
bool SpoolRunBook::IsInitUploaded(int64_t run_start_ms) {
  std::lock_guard lock(mu_);
  const Run* run = FindLocked(run_start_ms);
  return run != nullptr && !run->state.init_key.empty();
}

// The binary search relies on uploaded being kept ascending.
bool SpoolRunBook::IsUploaded(int64_t run_start_ms, int64_t segment_ts) {
  std::lock_guard lock(mu_);
  const Run* run = FindLocked(run_start_ms);
  return run != nullptr &&
         std::binary_search(run->state.uploaded.begin(), run->state.uploaded.end(), segment_ts);
}

// A rebuilt run is skipped, so its partial list never replaces a complete manifest. A new end time
// is saved before the copy, and the copy lets the PUT run while other calls take mu_.
void SpoolRunBook::WriteManifest(int64_t run_start_ms, const std::string& url,
                                 const ManifestPut& put, std::optional<int64_t> ended_ms) {
  std::lock_guard manifest_lock(manifest_mu_);
  SpoolRunState state;
  {
    std::lock_guard lock(mu_);
    Run* run = FindLocked(run_start_ms);
    if (run == nullptr || !run->known) return;
    if (ended_ms && run->state.ended_ms != ended_ms) {
      run->state.ended_ms = ended_ms;
      SaveLocked(*run);
    }
    state = run->state;
  }
  RecordingManifest m;
  m.mac = state.device_id;
  m.run_start_ms = state.run_start_ms;
  m.init = state.init_key;
  m.segment_seconds = state.segment_seconds;
  m.segments = state.uploaded;
  m.ended_ms = state.ended_ms;
  qb::WriteManifest(url, m, now_ms_, put);
}

// Also returns true for a run the book never had, as long as the spool holds nothing of it;
// removing the state then affects only the spool.
bool SpoolRunBook::FinishIfDone(int64_t run_start_ms) {
  std::lock_guard lock(mu_);
  const Run* run = FindLocked(run_start_ms);
  if (run != nullptr && run->live) return false;
  if (spool_.HoldsRun(run_start_ms)) return false;
  spool_.RemoveRunState(run_start_ms);
  runs_.erase(run_start_ms);
  return true;
}

// Looks only in memory: a run loaded from a saved state is never live.
bool SpoolRunBook::IsLive(int64_t run_start_ms) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(run_start_ms);
  return it != runs_.end() && it->second.live;
}

// FindLocked may load a saved state first. Only when there is none is a run built from the segment
// header with known false, so it is never saved and gets no manifest.
void SpoolRunBook::Adopt(const SpoolFileMeta& meta) {
  std::lock_guard lock(mu_);
  if (FindLocked(meta.run_start_ms) != nullptr) return;
  Run& run = runs_[meta.run_start_ms];
  run = Run{
      SpoolRunState{meta.run_start_ms, meta.device_id, meta.segment_seconds, "", std::nullopt, {}},
      /*live=*/false, /*known=*/false};
}

// Returns a copy, taken under the lock.
std::vector<int64_t> SpoolRunBook::Uploaded(int64_t run_start_ms) {
  std::lock_guard lock(mu_);
  const Run* run = FindLocked(run_start_ms);
  return run != nullptr ? run->state.uploaded : std::vector<int64_t>{};
}

}  // namespace qb
