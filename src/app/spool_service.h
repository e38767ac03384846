// The spool and the recording's books as the process runs them: the
// process's ledgers (recording/ledgers.h), the spool, opened the first time
// the configuration has it on or at the start when its directory holds
// anything (an unusable directory is said once, and the spool then stays
// off for the process), its size limit following the configuration, the
// drain's task, which also finishes what runs left unfinished, and the flush
// when the process ends on a signal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "app/published_config.h"
#include "core/config.h"
#include "core/stop_signal.h"
#include "recording/ledgers.h"
#include "recording/recording_env.h"
#include "recording/recording_status.h"
#include "recording/spool.h"
#include "recording/spool_drain.h"
#include "recording/spool_keeper.h"

namespace qb {

class SpoolService {
 public:
  // `published` and `status` (may be null) outlive the service, which lives
  // as long as the process. `env`: the exchanges the drain makes.
  SpoolService(const PublishedConfig& published, RecordingStatusBoard* status, UploadEnv env);
  SpoolService(const SpoolService&) = delete;
  SpoolService& operator=(const SpoolService&) = delete;

  // At the process's start: opens the spool when `config` has it on or its
  // directory holds segments or journals of earlier runs (drained even with
  // the spool off), and starts the drain.
  void Start(const Config& config);

  // The keeper for a run that starts now under `config`: null while the
  // spool is off or unusable. Opens the spool on the first call with the
  // spool on; applies the configured size limit.
  SegmentKeeper* KeeperFor(const Config& config);
  // A new run's ledger, held until it has settled; with a journal on the
  // card when `journal` (the run has a keeper).
  std::shared_ptr<RunLedger> OpenLedger(const RunInfo& info, bool journal);

  // A recording run's thread, from its start to its end: its stop signal is
  // given when the process ends on a signal.
  void RunStarted(const std::shared_ptr<StopSignal>& stop);
  void RunEnded(const std::shared_ptr<StopSignal>& stop);
  bool shutting_down() const;

  // Bytes the spool holds now; 0 while it has never been opened.
  int64_t HeldBytes() const;

  // The signal watcher, before the process ends: with the spool on, gives
  // every recording run its stop (each then spools what it holds, newest
  // first) and waits until they have ended or `budget` has passed.
  void FlushForExit(std::chrono::milliseconds budget);

 private:
  // With mu_ held.
  void OpenSpoolLocked(const Config& config);

  const PublishedConfig& published_;
  RecordingStatusBoard* const status_;
  const UploadEnv env_;
  Ledgers ledgers_;

  mutable std::mutex mu_;
  std::condition_variable runs_ended_;
  bool started_ = false;                        // guarded by mu_
  bool opened_ = false;                         // guarded by mu_
  bool shutting_down_ = false;                  // guarded by mu_
  std::set<std::shared_ptr<StopSignal>> runs_;  // guarded by mu_
  std::unique_ptr<Spool> spool_;                // set once, under mu_
  std::atomic<Spool*> open_spool_{nullptr};     // spool_ once opened, for the drain
  std::unique_ptr<SpoolKeeper> keeper_;         // set once, under mu_
  std::unique_ptr<SpoolDrain> drain_;           // set once, under mu_
  StopSignal never_;                            // the drain runs for the process's life
};

}  // namespace qb
