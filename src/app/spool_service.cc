/*
 * Owns the process's spool and its drain. Start opens the spool when it is enabled or when its
 * directory already holds segments or journals, then starts one detached drain thread. The drain
 * reads the spool through an atomic pointer, so it also sees a spool that KeeperFor opens later.
 * Recording runs register their stop signals between RunStarted and RunEnded. FlushForExit stops
 * every registered run and waits on the condition variable until the set is empty or the budget
 * has passed. One mutex guards the flags, the run set and the single open.
 */
#include "app/spool_service.h"

#include <dirent.h>

#include <thread>

namespace qb {
namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether `dir` exists and holds a spooled segment or a run's journal.
bool HoldsAnything(const std::string& dir) {
  // The unique_ptr closes the directory on every return, including the early true.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // Any entry that parses as a spool segment, or ends in .journal or .state, counts; a missing
    // or unreadable directory counts as empty.
    if (ParseSpoolFileName(name) || name.ends_with(".journal") || name.ends_with(".state")) {
      return true;
    }
  }
  return false;
}

}  // namespace

SpoolService::SpoolService(const PublishedConfig& published, RecordingStatusBoard* status,
                           UploadEnv env)
    : published_(published), status_(status), env_(std::move(env)) {}

int64_t SpoolService::HeldBytes() const {
  std::lock_guard lock(mu_);
  return spool_ ? spool_->Summary().bytes : 0;
}

void SpoolService::OpenSpoolLocked(const Config& config) {
  // opened_ is set before Open is tried, so a failed open is never retried and spool_ stays null
  // for the process.
  if (opened_) return;
  opened_ = true;
  // The shift turns MiB into bytes, e.g. 64 gives 67108864; widening to int64_t first keeps a
  // large limit from overflowing.
  spool_ = Spool::Open({SpoolDir(), int64_t{config.spool_max_mb} << 20, WallMs, nullptr});
  if (!spool_) return;
  keeper_ = std::make_unique<SpoolKeeper>(*spool_, status_);
  ledgers_.UseJournalDir(spool_->dir());
  // Stored last, so the drain sees the spool only once the ledgers already point at its journal
  // directory.
  open_spool_.store(spool_.get());
}

void SpoolService::Start(const Config& config) {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  if (config.spool_enabled || HoldsAnything(SpoolDir())) OpenSpoolLocked(config);
  // One drain for the process, whether or not the spool is open: it also
  // finishes what runs left unfinished. The spool, once open, never goes.
  const PublishedConfig& published = published_;
  drain_ = std::make_unique<SpoolDrain>(
      [this] { return open_spool_.load(); }, ledgers_, env_,
      [&published] { return published.CurrentConfig()->presign_url; }, status_);
  SpoolDrainPacing pacing;
  RecordingStatusBoard* status = status_;
  // Live segments first: the drain waits while any is queued.
  pacing.live_idle = [status] { return status == nullptr || status->Snapshot().queue_bytes == 0; };
  // The thread captures this, so the service must outlive it; never_ is not stopped here, so the
  // drain runs until the process ends.
  std::thread([this, pacing] { RunSpoolDrain(never_, *drain_, pacing); }).detach();
}

SegmentKeeper* SpoolService::KeeperFor(const Config& config) {
  std::lock_guard lock(mu_);
  if (!config.spool_enabled) return nullptr;
  OpenSpoolLocked(config);
  if (!spool_) return nullptr;
  spool_->SetMaxBytes(int64_t{config.spool_max_mb} << 20);
  return keeper_.get();
}

std::shared_ptr<RunLedger> SpoolService::OpenLedger(const RunInfo& info, bool journal) {
  return ledgers_.Open(info, journal);
}

void SpoolService::RunStarted(const std::shared_ptr<StopSignal>& stop) {
  std::lock_guard lock(mu_);
  runs_.insert(stop);
  // A run that starts after FlushForExit has begun is stopped at once, so none slips past the
  // shutdown.
  if (shutting_down_) stop->Stop();
}

void SpoolService::RunEnded(const std::shared_ptr<StopSignal>& stop) {
  {
    std::lock_guard lock(mu_);
    runs_.erase(stop);
  }
  // Notified after the lock is released, so the woken FlushForExit can take mu_ at once and
  // recheck the set.
  runs_ended_.notify_all();
}

bool SpoolService::shutting_down() const {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

void SpoolService::FlushForExit(std::chrono::milliseconds budget) {
  std::unique_lock lock(mu_);
  // With the spool off or unusable, no run is stopped and the call returns at once.
  if (!spool_ || !published_.CurrentConfig()->spool_enabled) return;
  shutting_down_ = true;
  for (const auto& stop : runs_) stop->Stop();
  // wait_for releases mu_ while it waits, which lets RunEnded erase entries; it returns once the
  // budget has passed even if runs remain.
  runs_ended_.wait_for(lock, budget, [this] { return runs_.empty(); });
}

}  // namespace qb
