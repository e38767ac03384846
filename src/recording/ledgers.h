// Every recording run's ledger in the process that has not settled: the live
// runs', those whose drain time ran out before their init segment or final
// manifest was stored, and those an earlier process left on the card (their
// journals, recording/run_journal.h). The spool's drain finishes them
// (recording/spool_drain.h); a settled one is forgotten, its journal deleted.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "recording/run_ledger.h"
#include "recording/spool_file.h"

namespace qb {

class Ledgers {
 public:
  // Ledgers kept in memory only (no journal: the spool is off) that are not
  // finished yet; beyond this many the oldest is given up with a log line.
  static constexpr size_t kMaxUnfinished = 16;

  // Where journals live (the spool directory) once the spool is open; until
  // then runs have none. Reads the journals found there: runs of earlier
  // processes.
  void UseJournalDir(const std::string& dir);

  // A run of this process starting now; with a journal when `journal` and a
  // directory is known.
  std::shared_ptr<RunLedger> Open(const RunInfo& info, bool journal);
  // The run a spooled segment belongs to: known here, or unknown (its
  // journal is lost: stored, never listed in a manifest).
  std::shared_ptr<RunLedger> ForSpooled(const SpoolFileMeta& meta);
  std::shared_ptr<RunLedger> Find(int64_t run_start_ms) const;

  std::vector<std::shared_ptr<RunLedger>> All() const;
  // Forgets the settled ledgers no task holds any more, deleting their
  // journals.
  void ForgetSettled();

 private:
  void LoadJournalsLocked();

  mutable std::mutex mu_;
  std::string dir_;
  std::map<int64_t, std::shared_ptr<RunLedger>> runs_;  // by run start
};

}  // namespace qb
