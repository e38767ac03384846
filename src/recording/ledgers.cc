/*
 * Keeps the run ledgers in a map keyed by run start. UseJournalDir sets the directory and loads
 * it, first rewriting old-format state files as journals and then reopening every journal not yet
 * in the map. Open and ForSpooled add entries under the mutex. ForgetSettled removes released runs
 * and calls Forget on each after the lock is dropped.
 */
#include "recording/ledgers.h"

#include <dirent.h>

#include <algorithm>

#include "core/log_buffer.h"
#include "recording/spool_run_state.h"

namespace qb {
namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // A missing or unreadable directory yields an empty list, so loading finds no runs rather than
  // failing.
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (const dirent* e = ::readdir(d.get())) names.emplace_back(e->d_name);
  return names;
}

RunInfo InfoOf(const RunHistory& h) {
  return RunInfo{"", h.run_start_ms, h.device_id, h.segment_seconds};
}

// A run state file of the spool's earlier format ("run-<start>.state",
// rewritten whole on every change): turned into a journal once.
void Migrate(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  Result<SpoolFile> file = ReadSpoolFile(path);
  Result<SpoolRunState> state =
      file ? DecodeRunState(file->meta, file->payload) : Result<SpoolRunState>(file.error());
  // The old file is deleted below even when it cannot be read or decoded; otherwise its steps are
  // replayed in order (init, each uploaded segment, then the end), with their failures ignored.
  if (state) {
    auto journal =
        RunJournal::Create(dir, state->run_start_ms, state->device_id, state->segment_seconds);
    if (journal) {
      if (!state->init_key.empty()) (void)(*journal)->InitStored(state->init_key);
      for (const int64_t ts : state->uploaded) (void)(*journal)->SegmentStored(ts, ts);
      if (state->ended_ms) (void)(*journal)->Ended(*state->ended_ms);
    }
  }
  ::unlink(path.c_str());
}

}  // namespace

void Ledgers::UseJournalDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  dir_ = dir;
  LoadJournalsLocked();
}

void Ledgers::LoadJournalsLocked() {
  for (const std::string& name : Names(dir_)) {
    if (name.starts_with("run-") && name.ends_with(".state")) Migrate(dir_, name);
  }
  // The directory is listed a second time so that journals just created by Migrate are loaded as
  // well.
  for (const std::string& name : Names(dir_)) {
    const std::optional<int64_t> start = ParseJournalFileName(name);
    if (!start || runs_.contains(*start)) continue;
    const std::string path = dir_ + "/" + name;
    Result<RunHistory> history = RunJournal::Read(path);
    if (!history) {
      if (history.error().Is(ErrorKind::kIo)) continue;  // tried again at the next start
      ::unlink(path.c_str());
      Log("recording: spool: removed damaged " + name + ": " + history.error().message());
      continue;
    }
    auto journal = RunJournal::Reopen(path, *history);
    if (!journal) continue;
    runs_[*start] = std::make_shared<RunLedger>(InfoOf(*history), *history, std::move(*journal));
  }
}

std::shared_ptr<RunLedger> Ledgers::Open(const RunInfo& info, bool journal) {
  std::lock_guard lock(mu_);
  auto ledger = std::make_shared<RunLedger>(info, journal ? dir_ : std::string());
  // Replaces any ledger already held for the same start.
  runs_[info.run_start_ms] = ledger;
  return ledger;
}

std::shared_ptr<RunLedger> Ledgers::ForSpooled(const SpoolFileMeta& meta) {
  std::lock_guard lock(mu_);
  // operator[] inserts a null entry for a start not seen before, which is then filled with an
  // unknown ledger.
  auto& ledger = runs_[meta.run_start_ms];
  if (!ledger) {
    ledger = RunLedger::Unknown(
        RunInfo{"", meta.run_start_ms, meta.device_id, static_cast<int>(meta.segment_seconds)});
  }
  return ledger;
}

std::shared_ptr<RunLedger> Ledgers::Find(int64_t run_start_ms) const {
  std::lock_guard lock(mu_);
  const auto it = runs_.find(run_start_ms);
  return it != runs_.end() ? it->second : nullptr;
}

std::vector<std::shared_ptr<RunLedger>> Ledgers::All() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<RunLedger>> all;
  for (const auto& [start, ledger] : runs_) all.push_back(ledger);
  return all;
}

void Ledgers::ForgetSettled() {
  std::vector<std::shared_ptr<RunLedger>> forgotten;
  {
    std::lock_guard lock(mu_);
    size_t unfinished = 0;
    // Newest first, so that the oldest unfinished ones are given up.
    for (auto it = runs_.rbegin(); it != runs_.rend();) {
      RunLedger& run = *it->second;
      const bool settled = run.released() && run.Settled();
      // Only released, unsettled runs without a journal are counted. With kMaxUnfinished 16 and 18
      // such runs, the count passes 16 at the two oldest, and those two are given up.
      const bool surplus =
          !settled && run.released() && !run.has_journal() && ++unfinished > kMaxUnfinished;
      if (settled || surplus) {
        if (surplus) {
          Log("recording: run " + std::to_string(it->first) +
              " given up unfinished: too many runs wait for their init segment or manifest");
        }
        forgotten.push_back(it->second);
        // This erases the current element; the returned iterator, turned back into a reverse one,
        // points at the next older run.
        it = std::make_reverse_iterator(runs_.erase(std::next(it).base()));
      } else {
        ++it;
      }
    }
  }
  for (const auto& run : forgotten) run->Forget();
}

}  // namespace qb
