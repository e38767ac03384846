// The one owner of a recording run's truth: which of its segments were cut
// and wait in memory, which went to the spool, which are stored and which
// were lost, its init segment until stored, and its end. The manifest is
// rendered from it and counts as written only once a PUT of it succeeded;
// it is written again until the newest list is stored. While the spool is on
// the ledger keeps a journal on the card (run_journal.h), so that a later
// process can finish the run; the journal is deleted only once the final
// manifest is stored.
//
// Thread-safe: the run's upload task, its spool writer, the capture thread at
// a signal and the spool's drain all report to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "recording/run_journal.h"
#include "recording/upload_job.h"

namespace qb {

// The manifest's cadence: after the first listed segment, then whenever this
// many changes wait unwritten, and the final one.
inline constexpr int kManifestEvery = 4;

class RunLedger {
 public:
  // A run of this process. With a `journal_dir` (the spool is on), its
  // journal is created there with the first record: not on the capture
  // thread, which starts runs, and not for a run that never stores anything.
  RunLedger(RunInfo info, std::string journal_dir);
  // A run an earlier process left behind, from its journal; it has ended
  // (at the end of its last known segment when the journal does not say).
  RunLedger(RunInfo info, const RunHistory& history, std::unique_ptr<RunJournal> journal);
  // A run known only from a spooled segment's header (its journal is lost):
  // its segments are stored, but it never writes a manifest, which would
  // replace a longer list in the bucket with a shorter one.
  static std::shared_ptr<RunLedger> Unknown(RunInfo info);

  RunLedger(const RunLedger&) = delete;
  RunLedger& operator=(const RunLedger&) = delete;

  const RunInfo& info() const { return info_; }

  // ---- what happens to the run's segments
  // One more segment waits in memory. Never waits for the journal's disk:
  // the capture thread calls it.
  void SegmentCut();
  // `from_spool`: the segment came out of the spool, else out of memory.
  void SegmentStored(int64_t ts_ms, int64_t end_ms, bool from_spool);
  void SegmentSpooled(int64_t ts_ms, int64_t end_ms);
  // From memory (`from_spool` false) it never waits for the journal's disk
  // either: the capture thread drops segments pushed out of the full queue.
  void SegmentLost(bool from_spool, std::optional<int64_t> ts_ms = std::nullopt);
  // A segment of this run found in the spool without a journal record (the
  // process ended between writing it and noting it).
  void SpooledUnnoted(int64_t ts_ms);
  // Whether the store already has the segment (a drain cut short after its
  // upload): it is then not uploaded again.
  bool IsStored(int64_t ts_ms) const;
  // A spooled segment's end as noted (its start when it was not).
  int64_t SpooledEnd(int64_t ts_ms) const;
  // Forgets the spooled segments (and init segment) that `held` says the
  // spool no longer has: deleted to make room, or damaged.
  void ForgetUnheld(const std::function<bool(int64_t ts_ms)>& held, bool init_held);

  // ---- the init segment
  void HoldInit(std::vector<uint8_t> bytes);
  // The bytes while the init segment is neither stored nor spooled; null otherwise.
  std::shared_ptr<const std::vector<uint8_t>> PendingInit() const;
  void InitStored(std::string key);
  void InitSpooled();  // it waits in the spool now; the drain stores it
  bool init_stored() const;

  // ---- the run's end (a camera-clock time: never before its last segment's end)
  void Ended(int64_t ended_ms);
  bool ended() const;
  // This process's upload task is done with the run; from now on only the
  // drain works on it.
  void Release();
  bool released() const;

  // ---- URLs (kept in memory only: pre-signed URLs expire)
  void NoteManifestURL(std::string url);
  // Takes the cached URL for `ts` and forgets it and every older one.
  std::optional<std::string> TakeCachedURL(int64_t ts_ms);
  void CacheURL(int64_t ts_ms, std::string url);
  // The run has no manifest target: the presign service answered without one.
  void NoManifestTarget();

  // ---- the manifest
  struct Draft {
    std::string url;
    std::string body;
    uint64_t version = 0;
  };
  // Whether a manifest should be written now: nothing stored yet, kManifestEvery
  // changes unwritten, or the run has settled (ended, nothing waiting or
  // spooled) and its newest list is not stored.
  bool ManifestDue() const;
  // Whether a manifest URL is needed to write what is due (none is known).
  bool NeedsManifestURL() const;
  // Held across drafting and PUTting a manifest, so that a newer list never
  // lands before an older one.
  std::unique_lock<std::mutex> LockManifest() { return std::unique_lock(manifest_mu_); }
  // The manifest of everything stored, in timestamp order; none without a URL
  // or a stored segment (or for an unknown run). "updated_ms" is `now_ms`,
  // but never before "ended_ms".
  std::optional<Draft> DraftManifest(int64_t now_ms) const;
  void ManifestStored(uint64_t version);

  // Nothing left to do: ended, nothing waiting or spooled, the init segment
  // stored or given up, and the newest list stored (or nothing to list, or
  // nowhere to write it).
  bool Settled() const;
  // Deletes the journal (once settled).
  void Forget();

  // ---- for the status and tests
  std::vector<int64_t> Listed() const;
  size_t waiting() const;
  size_t spooled() const;
  bool has_journal() const;
  uint64_t journal_bytes() const;

 private:
  explicit RunLedger(RunInfo info);
  // With mu_ held: the journal, created on first use; null without one.
  RunJournal* JournalLocked();
  // With mu_ held: the journal took a record or, on failure, is removed.
  void Journal(const Status& st);
  bool SettledLocked() const;
  bool FinishingLocked() const;

  const RunInfo info_;
  bool known_ = true;
  std::mutex manifest_mu_;  // taken before mu_
  mutable std::mutex mu_;
  std::string journal_dir_;              // guarded by mu_; empty: no journal (any more)
  std::unique_ptr<RunJournal> journal_;  // guarded by mu_
  std::vector<int64_t> stored_;          // ascending, each once
  int64_t last_end_ms_ = 0;              // the end of the newest stored or spooled segment
  std::map<int64_t, int64_t> spooled_;   // ts -> end
  std::atomic<size_t> waiting_{0};       // lock-free: the capture thread counts it
  std::shared_ptr<const std::vector<uint8_t>> init_;  // pending init bytes
  bool init_spooled_ = false;
  std::string init_key_;
  std::optional<int64_t> ended_ms_;
  bool released_ = false;
  std::string manifest_url_;
  bool no_manifest_target_ = false;
  std::map<int64_t, std::string> url_cache_;
  uint64_t version_ = 0;         // changes to what the manifest says
  uint64_t stored_version_ = 0;  // the version last stored; 0: none
};

}  // namespace qb
