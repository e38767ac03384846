/*
 * Uploads spooled segments one per step, oldest first, and when none is eligible finishes released
 * runs by storing their pending init segment and a due manifest. DrainEntry reads a file, uploads
 * it unless its run's ledger already has it stored, notes it in the ledger and only then removes
 * the file. Failed keeps a per-key count and pause in failing_, and sets a segment aside when it
 * keeps failing while others are stored. RunSpoolDrain calls DrainOnce in a loop, yielding to live
 * uploads and backing off after failed steps.
 */
#include "recording/spool_drain.h"

#include <algorithm>
#include <utility>

#include "core/log_buffer.h"

namespace qb {
namespace {

std::string Describe(const SpoolKey& key) {
  return key.kind == SpoolKind::kInit ? "init segment of run " + std::to_string(key.run_start_ms)
                                      : "segment " + std::to_string(key.segment_ts) + " of run " +
                                            std::to_string(key.run_start_ms);
}

constexpr int64_t kFirstPauseMs = 1000;
constexpr int64_t kMaxPauseMs = 30'000;

}  // namespace

SpoolDrain::SpoolDrain(std::function<Spool*()> spool, Ledgers& ledgers, const UploadEnv& env,
                       std::function<std::string()> presign_url, RecordingStatusBoard* status)
    : get_spool_(std::move(spool)),
      ledgers_(ledgers),
      env_(env),
      presign_url_(std::move(presign_url)),
      status_(status),
      uploader_(env, status) {}

SpoolDrain::Step SpoolDrain::DrainOnce() {
  const std::string presign_url = presign_url_();
  // With no presign URL nothing can be uploaded, so the step fails before the spool is looked at.
  if (presign_url.empty()) return Step::kFailed;
  // Fetched anew each step and may be null, in which case only the runs are finished.
  spool_ = get_spool_();
  if (spool_ != nullptr) {
    const int64_t now = env_.steady_ms();
    for (const SpoolEntry& entry : spool_->Entries()) {
      const auto failing = failing_.find(entry.key);
      // Only the first entry in drain order whose pause has passed is drained, so one failing
      // segment does not hold back the rest.
      if (failing != failing_.end() && failing->second.next_ms > now) continue;
      return DrainEntry(entry.key, presign_url);
    }
  }
  return FinishRuns(presign_url);
}

SpoolDrain::Step SpoolDrain::Failed(const SpoolKey& key) {
  Failing& f = failing_[key];
  if (f.failures++ == 0) f.stored_before = stored_;
  // Failures 1 to 5 wait 1, 2, 4, 8 and 16 s; from the sixth on, min(30 s, 32 s) gives 30 s, since
  // the shift is capped at 5.
  f.next_ms =
      env_.steady_ms() + std::min(kMaxPauseMs, kFirstPauseMs << std::min(f.failures - 1, 5));
  // Failing alone: the store takes the others, so this one would block the
  // drain (and the spool's room) for good.
  if (f.failures >= kSetAsideAfter && stored_ > f.stored_before) {
    Log("recording: spool: " + Describe(key) + " failed " + std::to_string(f.failures) +
        " times while others were stored — set aside in " + spool_->dir() + "/aside");
    spool_->SetAside(key);
    failing_.erase(key);
    if (auto run = ledgers_.Find(key.run_start_ms)) {
      if (key.kind == SpoolKind::kMedia) run->SegmentLost(/*from_spool=*/true, key.segment_ts);
    }
    if (status_ != nullptr) status_->SegmentSetAside();
    return Step::kProgress;
  }
  return Step::kFailed;
}

SpoolDrain::Step SpoolDrain::DrainEntry(const SpoolKey& key, const std::string& presign_url) {
  Result<SpoolFile> file = spool_->Read(key);
  if (!file) {
    if (file.error().Is(ErrorKind::kIo)) {
      Log("recording: spool: " + file.error().message());
      return Failed(key);
    }
    // Damaged and removed (said by the spool), or gone meanwhile.
    if (auto run = ledgers_.Find(key.run_start_ms); run && key.kind == SpoolKind::kMedia) {
      run->SegmentLost(/*from_spool=*/true, key.segment_ts);
    }
    failing_.erase(key);
    return Step::kProgress;
  }
  std::shared_ptr<RunLedger> run = ledgers_.ForSpooled(file->meta);
  if (key.kind == SpoolKind::kInit) {
    // An init segment the ledger already has stored is only removed from the spool.
    if (!run->init_stored()) {
      if (!uploader_.StoreInit(*run, presign_url, file->payload, never_)) return Failed(key);
    }
  } else {
    const int64_t ts = key.segment_ts;
    // A segment the process that spooled it did not get to note.
    run->SpooledUnnoted(ts);
    if (run->IsStored(ts)) {
      // Stored already: a process ended between the upload and the deletion.
      run->SegmentStored(ts, run->SpooledEnd(ts), /*from_spool=*/true);
    } else {
      const SegmentUpload upload{Describe(key), ts, run->SpooledEnd(ts), file->payload,
                                 /*from_spool=*/true};
      const Uploader::Stored stored = uploader_.StoreSegment(*run, presign_url, upload, never_);
      // Any outcome other than kStored is a failure of this key.
      if (stored.outcome != Uploader::Outcome::kStored) {
        Log("recording: spool: " + Describe(key) + " not stored: " +
            (stored.error ? stored.error->message() : std::string("no presigned url")));
        return Failed(key);
      }
    }
  }
  ++stored_;
  failing_.erase(key);
  // Listed (and on the card) before the file goes: a process killed in
  // between uploads it again at most, and lists it once.
  spool_->Remove(key);
  return Step::kProgress;
}

SpoolDrain::Step SpoolDrain::FinishRuns(const std::string& presign_url) {
  bool failed = false;
  bool progress = false;
  for (const std::shared_ptr<RunLedger>& run : ledgers_.All()) {
    if (!run->released()) continue;  // its own upload task is at work
    if (spool_ != nullptr) {
      const int64_t start = run->info().run_start_ms;
      // The ledger is told, per timestamp, whether the spool still holds that media segment, and
      // whether it holds the run's init segment; with no spool, nothing is held.
      run->ForgetUnheld(
          [&](int64_t ts) {
            return spool_->Holds({ts, start, SpoolKind::kMedia});
          },
          spool_->Holds({start, start, SpoolKind::kInit}));
    } else {
      run->ForgetUnheld([](int64_t) { return false; }, false);
    }
    if (run->Settled()) continue;
    if (run->waiting() > 0 || run->spooled() > 0) continue;
    // A failed init store skips this run's manifest and moves on to the next run.
    if (auto init = run->PendingInit()) {
      if (!uploader_.StoreInit(*run, presign_url, *init, never_)) {
        failed = true;
        continue;
      }
      progress = true;
    }
    if (run->ManifestDue()) {
      if (!uploader_.WriteManifestIfDue(*run, presign_url, never_)) {
        failed = true;
        continue;
      }
      progress = true;
    }
  }
  ledgers_.ForgetSettled();
  // One failed run makes the whole step kFailed, so the loop backs off even when other runs
  // progressed.
  if (failed) return Step::kFailed;
  return progress ? Step::kProgress : Step::kIdle;
}

void RunSpoolDrain(const StopSignal& stop, SpoolDrain& drain, const SpoolDrainPacing& pacing) {
  std::chrono::milliseconds backoff = pacing.first_backoff;
  while (!stop.stopped()) {
    // With live_idle given and false, the drain yields to live uploads and checks again after
    // poll.
    if (pacing.live_idle && !pacing.live_idle()) {
      stop.WaitFor(pacing.poll);
      continue;
    }
    switch (drain.DrainOnce()) {
      case SpoolDrain::Step::kProgress:
        backoff = pacing.first_backoff;
        break;
      case SpoolDrain::Step::kIdle:
        backoff = pacing.first_backoff;
        stop.WaitFor(pacing.poll);
        break;
      case SpoolDrain::Step::kFailed:
        stop.WaitFor(backoff);
        // Failed steps wait first_backoff b, then 2b, 4b and so on, capped at max_backoff; any
        // other step resets it to b.
        backoff = std::min(backoff * 2, pacing.max_backoff);
        break;
    }
  }
}

}  // namespace qb
