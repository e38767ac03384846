/*
 * Keeps one run's state under mu_: segments waiting in memory (an atomic count), spooled ones
 * (timestamp to end), stored ones (a sorted list), the init segment and the end. Each change a
 * later process must know is first appended to the run journal, which JournalLocked creates on
 * first use from journal_dir_. A failed append removes the journal. version_ counts changes to
 * what the manifest says. DraftManifest renders the list with the version it saw, and
 * ManifestStored records that version once the PUT succeeded.
 */
#include "recording/run_ledger.h"

#include <algorithm>

#include "core/log_buffer.h"
#include "recording/manifest.h"

namespace qb {

RunLedger::RunLedger(RunInfo info) : info_(std::move(info)) {}

RunLedger::RunLedger(RunInfo info, std::string journal_dir) : RunLedger(std::move(info)) {
  journal_dir_ = std::move(journal_dir);
}

RunJournal* RunLedger::JournalLocked() {
  if (!journal_ && !journal_dir_.empty()) {
    auto created = RunJournal::Create(journal_dir_, info_.run_start_ms, info_.device_id,
                                      info_.segment_seconds);
    // journal_dir_ is cleared whatever Create returns, so creation is tried only once; after a
    // failure the run goes on without a journal.
    journal_dir_.clear();
    if (created) {
      journal_ = std::move(*created);
    } else {
      Log("recording: run journal: " + created.error().message() +
          " — a restart cannot finish this run's manifest");
    }
  }
  return journal_.get();
}

RunLedger::RunLedger(RunInfo info, const RunHistory& history, std::unique_ptr<RunJournal> journal)
    : RunLedger(std::move(info)) {
  journal_ = std::move(journal);
  init_key_ = history.init_key;
  for (const auto& [ts, end] : history.stored) {
    stored_.push_back(ts);
    // last_end_ms_ becomes the latest end over all stored and spooled segments.
    last_end_ms_ = std::max(last_end_ms_, end);
  }
  for (const auto& [ts, end] : history.spooled) {
    spooled_[ts] = end;
    last_end_ms_ = std::max(last_end_ms_, end);
  }
  // A run whose process ended before its end was noted ends with its last
  // known segment.
  ended_ms_ = history.ended_ms.value_or(std::max(last_end_ms_, info_.run_start_ms));
  // No upload task of this process owns a recovered run, so only the drain works on it.
  released_ = true;
  version_ = 1;  // what the bucket holds is unknown: the final manifest is due
}

std::shared_ptr<RunLedger> RunLedger::Unknown(RunInfo info) {
  std::shared_ptr<RunLedger> ledger(new RunLedger(std::move(info)));
  ledger->known_ = false;
  // known_ false keeps ManifestDue and DraftManifest off; ending at the start and being released
  // let it settle once its segments are done.
  ledger->ended_ms_ = ledger->info_.run_start_ms;
  ledger->released_ = true;
  return ledger;
}

void RunLedger::Journal(const Status& st) {
  if (st) return;
  // A journal that missed a record would let a later process replace the
  // bucket's manifest with a shorter list: it goes, and the run's truth stays
  // in memory only.
  Log("recording: run journal: " + st.error().message() +
      " — removed; a restart can no longer finish this run's manifest");
  journal_->Remove();
  journal_.reset();
}

void RunLedger::SegmentCut() { ++waiting_; }

// The count of segments in memory never goes below zero.
static void Decrement(std::atomic<size_t>& n) {
  size_t v = n.load();
  // On failure compare_exchange_weak reloads `v`, so concurrent decrements retry and the count
  // stops at zero.
  while (v > 0 && !n.compare_exchange_weak(v, v - 1)) {
  }
}

void RunLedger::SegmentStored(int64_t ts_ms, int64_t end_ms, bool from_spool) {
  std::lock_guard lock(mu_);
  if (from_spool) {
    spooled_.erase(ts_ms);
  } else {
    Decrement(waiting_);
  }
  const auto at = std::lower_bound(stored_.begin(), stored_.end(), ts_ms);
  // A duplicate still updates `spooled_` or `waiting_` above, but adds no journal record and no
  // version.
  if (at != stored_.end() && *at == ts_ms) return;  // stored twice: listed once
  // Noted on the card before any manifest lists it.
  if (RunJournal* j = JournalLocked()) Journal(j->SegmentStored(ts_ms, end_ms));
  stored_.insert(at, ts_ms);
  last_end_ms_ = std::max(last_end_ms_, end_ms);
  // Each new listed segment counts toward kManifestEvery.
  ++version_;
}

void RunLedger::SegmentSpooled(int64_t ts_ms, int64_t end_ms) {
  Decrement(waiting_);
  std::lock_guard lock(mu_);
  if (RunJournal* j = JournalLocked()) Journal(j->SegmentSpooled(ts_ms, end_ms));
  spooled_[ts_ms] = end_ms;
  last_end_ms_ = std::max(last_end_ms_, end_ms);
}

void RunLedger::SegmentLost(bool from_spool, std::optional<int64_t> ts_ms) {
  if (!from_spool) {
    Decrement(waiting_);
    return;
  }
  std::lock_guard lock(mu_);
  // A spool loss without a timestamp changes nothing here.
  if (ts_ms) spooled_.erase(*ts_ms);
}

void RunLedger::SpooledUnnoted(int64_t ts_ms) {
  std::lock_guard lock(mu_);
  if (std::binary_search(stored_.begin(), stored_.end(), ts_ms)) return;
  // Its end is unknown; its start is the least it reaches.
  spooled_.emplace(ts_ms, ts_ms);
  last_end_ms_ = std::max(last_end_ms_, ts_ms);
  // An end that was already set is moved forward, so it is never before a found segment.
  if (ended_ms_ && *ended_ms_ < ts_ms) ended_ms_ = ts_ms;
}

bool RunLedger::IsStored(int64_t ts_ms) const {
  std::lock_guard lock(mu_);
  return std::binary_search(stored_.begin(), stored_.end(), ts_ms);
}

int64_t RunLedger::SpooledEnd(int64_t ts_ms) const {
  std::lock_guard lock(mu_);
  const auto it = spooled_.find(ts_ms);
  return it != spooled_.end() ? it->second : ts_ms;
}

void RunLedger::ForgetUnheld(const std::function<bool(int64_t ts_ms)>& held, bool init_held) {
  std::lock_guard lock(mu_);
  std::erase_if(spooled_, [&](const auto& entry) { return !held(entry.first); });
  if (init_spooled_ && !init_held) init_spooled_ = false;
}

void RunLedger::HoldInit(std::vector<uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Once an init key is known, new init bytes are ignored.
  if (!init_key_.empty()) return;
  init_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  init_spooled_ = false;
}

std::shared_ptr<const std::vector<uint8_t>> RunLedger::PendingInit() const {
  std::lock_guard lock(mu_);
  return init_spooled_ ? nullptr : init_;
}

void RunLedger::InitStored(std::string key) {
  std::lock_guard lock(mu_);
  init_.reset();
  init_spooled_ = false;
  // Storing the same key again adds no journal record and no version.
  if (key == init_key_) return;
  if (RunJournal* j = JournalLocked()) Journal(j->InitStored(key));
  init_key_ = std::move(key);
  // The version rises only when segments are listed, since a manifest is drafted only with a
  // stored segment.
  if (!stored_.empty()) ++version_;
}

void RunLedger::InitSpooled() {
  std::lock_guard lock(mu_);
  init_spooled_ = true;
  init_.reset();
}

bool RunLedger::init_stored() const {
  std::lock_guard lock(mu_);
  return !init_key_.empty();
}

void RunLedger::Ended(int64_t ended_ms) {
  std::lock_guard lock(mu_);
  // The first end reported wins; later calls change nothing.
  if (ended_ms_) return;
  ended_ms_ = std::max(ended_ms, last_end_ms_);
  // A run that never stored nor spooled anything needs no journal.
  if (journal_) Journal(journal_->Ended(*ended_ms_));
  ++version_;
}

bool RunLedger::ended() const {
  std::lock_guard lock(mu_);
  return ended_ms_.has_value();
}

void RunLedger::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
}

bool RunLedger::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

void RunLedger::NoteManifestURL(std::string url) {
  std::lock_guard lock(mu_);
  manifest_url_ = std::move(url);
}

std::optional<std::string> RunLedger::TakeCachedURL(int64_t ts_ms) {
  std::lock_guard lock(mu_);
  const auto hit = url_cache_.find(ts_ms);
  if (hit == url_cache_.end()) return std::nullopt;
  std::string url = std::move(hit->second);
  // The hit and every older entry go, since the map is ordered by timestamp.
  url_cache_.erase(url_cache_.begin(), std::next(hit));
  return url;
}

void RunLedger::CacheURL(int64_t ts_ms, std::string url) {
  std::lock_guard lock(mu_);
  url_cache_[ts_ms] = std::move(url);
}

void RunLedger::NoManifestTarget() {
  std::lock_guard lock(mu_);
  // Once a manifest URL is known, the run is never marked as having no target.
  if (manifest_url_.empty()) no_manifest_target_ = true;
}

bool RunLedger::FinishingLocked() const {
  return ended_ms_.has_value() && waiting_ == 0 && spooled_.empty();
}

bool RunLedger::ManifestDue() const {
  std::lock_guard lock(mu_);
  if (!known_ || stored_.empty() || stored_version_ == version_) return false;
  // For example, stored_version_ 3 and version_ 7 differ by 4, which reaches kManifestEvery, so a
  // manifest is due.
  return stored_version_ == 0 || version_ - stored_version_ >= kManifestEvery || FinishingLocked();
}

bool RunLedger::NeedsManifestURL() const {
  std::lock_guard lock(mu_);
  return manifest_url_.empty() && !no_manifest_target_;
}

std::optional<RunLedger::Draft> RunLedger::DraftManifest(int64_t now_ms) const {
  std::lock_guard lock(mu_);
  if (!known_ || manifest_url_.empty() || stored_.empty()) return std::nullopt;
  RecordingManifest m;
  m.mac = info_.device_id;
  m.run_start_ms = info_.run_start_ms;
  m.init = init_key_;
  m.segment_seconds = info_.segment_seconds;
  m.segments = stored_;
  // The end is on the camera's clock, like the segments; the wall clock may
  // lag it, but a reader must never see an end after the manifest's own time.
  const bool final = FinishingLocked();
  if (final) m.ended_ms = ended_ms_;
  m.updated_ms = std::max(now_ms, m.ended_ms.value_or(now_ms));
  // The version is read under the same lock as the list, so ManifestStored marks exactly what this
  // draft listed.
  return Draft{manifest_url_, EncodeManifest(m), version_};
}

void RunLedger::ManifestStored(uint64_t version) {
  std::lock_guard lock(mu_);
  // max keeps an older draft's late success from lowering the stored version.
  stored_version_ = std::max(stored_version_, version);
}

bool RunLedger::SettledLocked() const {
  if (!FinishingLocked()) return false;
  // Init bytes held in memory and not yet spooled keep the run from settling.
  if (init_ && !init_spooled_) return false;
  if (!known_ || stored_.empty() || no_manifest_target_) return true;
  return stored_version_ == version_;
}

bool RunLedger::Settled() const {
  std::lock_guard lock(mu_);
  return SettledLocked();
}

void RunLedger::Forget() {
  std::lock_guard lock(mu_);
  if (journal_) journal_->Remove();
  journal_.reset();
  journal_dir_.clear();
}

std::vector<int64_t> RunLedger::Listed() const {
  std::lock_guard lock(mu_);
  return stored_;
}

size_t RunLedger::waiting() const { return waiting_.load(); }

size_t RunLedger::spooled() const {
  std::lock_guard lock(mu_);
  return spooled_.size();
}

bool RunLedger::has_journal() const {
  std::lock_guard lock(mu_);
  // This is true before the journal exists, while it can still be created from journal_dir_.
  return journal_ != nullptr || !journal_dir_.empty();
}

uint64_t RunLedger::journal_bytes() const {
  std::lock_guard lock(mu_);
  return journal_ ? journal_->bytes_written() : 0;
}

}  // namespace qb
