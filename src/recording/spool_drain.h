// The drain: uploads what the spool holds once uploads succeed again, oldest
// first and one segment at a time, with URLs asked for at upload time (the
// spool never keeps one), and keeps the runs' manifests complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/stop_signal.h"
#include "recording/presign_messages.h"
#include "recording/spool.h"
#include "recording/spool_run_book.h"

namespace qb {

// What the drain needs from the world; production binds the Sender of each
// moment and the published configuration.
struct SpoolDrainEnv {
  std::function<Result<PresignResponse>(const std::string& presign_url, int64_t run_start_ms,
                                        int64_t init_ts,
                                        std::optional<std::span<const int64_t>> segment_ts)>
      presign;
  std::function<Status(const std::string& url, std::span<const uint8_t> body,
                       std::string_view content_type)>
      put;
  std::function<Status(const std::string& url, std::string_view body)> put_manifest;
  // The configuration's presign URL of this moment; empty: nothing is drained.
  std::function<std::string()> presign_url;
};

class SpoolDrain {
 public:
  enum class Step {
    kIdle,      // nothing to drain
    kProgress,  // one segment uploaded, found uploaded already, or dropped as damaged
    kFailed,    // the oldest segment could not be uploaded now; it stays
  };

  // `spool` and `book` must outlive the drain.
  SpoolDrain(Spool& spool, SpoolRunBook& book, SpoolDrainEnv env);

  // Deals with the oldest spooled segment. A run's manifest is rewritten
  // after its first drained segment, then after every fourth, and after its
  // last; once a run that is not recording has nothing left in the spool, its
  // state is deleted. When the spool is empty, finishes the manifests of runs
  // that an earlier process left behind.
  Step DrainOldest();

 private:
  Step DrainInit(const SpoolKey& key, const std::string& presign_url);
  Step DrainMedia(const SpoolKey& key, const std::string& presign_url);
  // After a segment of the run left the spool: the manifest when it is due.
  void AfterDrained(int64_t run_start_ms, const std::optional<std::string>& manifest_url);
  // False when one of them could not be finished now.
  bool FinishLeftRuns(const std::string& presign_url);

  struct Cadence {
    bool written = false;
    int since = 0;
  };

  Spool& spool_;
  SpoolRunBook& book_;
  const SpoolDrainEnv env_;
  std::map<int64_t, Cadence> cadence_;  // by run start; only runs being drained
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
