// The drain: stores what the spool holds once uploads succeed again, oldest
// first and one segment at a time, through the same uploader as the live
// segments (recording/uploader.h), and finishes the runs the process's
// ledgers still hold (recording/ledgers.h): init segments and final
// manifests that a run's own drain time did not get stored, and the runs an
// earlier process left. It runs whether the spool is on or off: what the
// spool holds is drained either way.
//
// A spooled segment that fails is tried again after a growing pause while
// the others go ahead; one that has failed kSetAsideAfter times while others
// were stored is moved aside ("recording: spool: <segment> failed <n> times
// while others were stored — set aside in <dir>/aside") and counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/stop_signal.h"
#include "recording/ledgers.h"
#include "recording/recording_env.h"
#include "recording/recording_status.h"
#include "recording/spool.h"
#include "recording/uploader.h"

namespace qb {

class SpoolDrain {
 public:
  enum class Step {
    kIdle,      // nothing to do
    kProgress,  // a segment stored, found stored already, or gone; a run finished
    kFailed,    // something could not be stored now; it stays
  };
  static constexpr int kSetAsideAfter = 5;

  // `spool`: the spool of this moment, null while it was never opened (it
  // may be opened later, once the configuration has it on); once given, it
  // outlives the drain, as do `ledgers`, `env` and `status` (may be null).
  // `presign_url`: the configuration's of this moment; empty: nothing is
  // drained.
  SpoolDrain(std::function<Spool*()> spool, Ledgers& ledgers, const UploadEnv& env,
             std::function<std::string()> presign_url, RecordingStatusBoard* status);

  // Deals with the oldest spooled segment whose pause is over; with none,
  // with the runs the ledgers still hold. A run that has settled is
  // forgotten (its journal deleted).
  Step DrainOnce();

 private:
  struct Failing {
    int failures = 0;
    int64_t next_ms = 0;        // steady clock
    int64_t stored_before = 0;  // stored_ at the first failure
  };

  Step DrainEntry(const SpoolKey& key, const std::string& presign_url);
  Step Failed(const SpoolKey& key);
  Step FinishRuns(const std::string& presign_url);

  const std::function<Spool*()> get_spool_;
  Spool* spool_ = nullptr;  // as of this pass
  Ledgers& ledgers_;
  const UploadEnv& env_;
  const std::function<std::string()> presign_url_;
  RecordingStatusBoard* const status_;
  Uploader uploader_;
  StopSignal never_;  // the drain's uploads are never cut short
  std::map<SpoolKey, Failing> failing_;
  int64_t stored_ = 0;  // segments this drain stored
};

// How the background drain paces itself. Production: 2 s, 1 s doubling to 30 s.
struct SpoolDrainPacing {
  // Whether no live segment is waiting: live segments go first.
  std::function<bool()> live_idle;
  std::chrono::milliseconds poll{2000};
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30'000};
};

// The drain's task: drains while the live uploads leave room, waits `poll`
// when idle and a growing pause after a failure. Returns once `stop` is given.
void RunSpoolDrain(const StopSignal& stop, SpoolDrain& drain, const SpoolDrainPacing& pacing);

}  // namespace qb
