// The spool: segments that could not be uploaded, kept as files in one
// directory (on a camera, its SD card) until a drain uploads them, and the
// state of the runs they belong to. Only the index (names and sizes) is held
// in memory; a segment's bytes are read back one file at a time.
//
// Files: "<segment ts>-<run start>-<i|m>.seg" (both numbers zero-padded to 16
// digits, so that names sort like the drain order), see spool_file.h for
// their content; beside them the runs' journals (recording/run_journal.h).
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "recording/spool_file.h"

namespace qb {

// "/var/spool/storage/SD_DISK/quillbox", or $QUILLBOX_SPOOL_DIR when set.
std::string SpoolDir();

// A spooled segment's place in the drain order: oldest segment first, and a
// run's init segment before its first media segment (same timestamp).
struct SpoolKey {
  int64_t segment_ts = 0;
  int64_t run_start_ms = 0;
  SpoolKind kind = SpoolKind::kMedia;

  auto operator<=>(const SpoolKey&) const = default;
};

struct SpoolEntry {
  SpoolKey key;
  int64_t bytes = 0;  // the whole file
};

struct SpoolSummary {
  int64_t segments = 0;
  int64_t bytes = 0;
  std::optional<int64_t> oldest_ts;  // ms since the Unix epoch
};

std::string SpoolFileName(const SpoolKey& key);
std::optional<SpoolKey> ParseSpoolFileName(std::string_view name);

// "recording: spool holds <n> segments (<MiB, one decimal> MB), oldest from
// <local time>"; without the last clause when the spool is empty.
std::string SpoolSummaryLine(const SpoolSummary& summary);

class Spool {
 public:
  using WriteFileFn =
      std::function<Status(const std::string& dir, const std::string& name,
                           const SpoolFileMeta& meta, std::span<const uint8_t> payload)>;
  struct Options {
    std::string dir;
    int64_t max_bytes = int64_t{1024} << 20;
    // Wall clock, ms: spaces the summary lines at least 10 s apart.
    std::function<int64_t()> now_ms;
    // WriteSpoolFile when empty; tests pass one that fills the disk.
    WriteFileFn write_file;
  };

  // Creates the directory if needed and checks that a file can be written
  // there; removes unfinished temporary files and segment files whose header
  // or size is wrong, each with a log line; indexes the rest. When the
  // directory cannot be used, logs "recording: spool directory <dir>
  // unusable: <reason> — spooling off" and returns null.
  static std::unique_ptr<Spool> Open(Options options);

  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Stores one segment (kind init or media). Makes room first by deleting
  // the oldest media segments (init segments only once no media segment is
  // left), and again whenever the disk reports that it is full; logs each
  // deletion. Every failure is logged; a caller only learns that the segment
  // was not kept. Safe from any thread; puts are serialised.
  Status Put(const SpoolFileMeta& meta, std::span<const uint8_t> payload);

  std::optional<SpoolEntry> Oldest() const;
  std::vector<SpoolEntry> Entries() const;
  // Whether any segment of the run is spooled.
  bool HoldsRun(int64_t run_start_ms) const;
  SpoolSummary Summary() const;

  // Reads a spooled segment back whole. A file that is short or fails a
  // checksum is removed with "recording: spool: removed damaged <name>:
  // <reason>" and an error returned; so is one that has gone meanwhile
  // (deleted to make room), without a line. A failed system call (EIO,
  // EMFILE, ENOMEM: ErrorKind::kIo) leaves the file where it is.
  Result<SpoolFile> Read(const SpoolKey& key);
  bool Holds(const SpoolKey& key) const;
  // Deletes a segment once it has been uploaded.
  void Remove(const SpoolKey& key);
  // Moves a segment that keeps failing out of the drain's way, into the
  // directory's "aside" folder (which keeps the newest 16).
  void SetAside(const SpoolKey& key);

  // Lowers or raises the size limit; lowering deletes the oldest at once.
  void SetMaxBytes(int64_t max_bytes);

  const std::string& dir() const { return options_.dir; }

 private:
  explicit Spool(Options options);
  void Scan();
  // With mu_ held: deletes the oldest deletable segment, if any, and appends
  // its log line. False when nothing could be deleted.
  bool EvictOldestLocked(std::vector<std::string>& lines);
  void EraseLocked(std::map<SpoolKey, int64_t>::iterator it);
  // With mu_ held: the summary line when it is due (or `force`).
  void SummaryDueLocked(bool force, std::vector<std::string>& lines);
  // Writes through options_.write_file, deleting the oldest while the disk is full.
  Status WriteMakingRoom(const std::string& name, const SpoolFileMeta& meta,
                         std::span<const uint8_t> payload);

  const Options options_;
  std::mutex put_mu_;  // serialises writers; taken before mu_
  mutable std::mutex mu_;
  std::map<SpoolKey, int64_t> index_;       // guarded by mu_
  std::map<int64_t, int64_t> run_counts_;   // run start -> spooled segments; guarded by mu_
  int64_t bytes_ = 0;                       // guarded by mu_
  int64_t max_bytes_ = 0;                   // guarded by mu_
  std::optional<int64_t> last_summary_ms_;  // guarded by mu_
};

}  // namespace qb
