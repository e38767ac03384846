/*
 * Keeps segments that could not be uploaded as files in one directory, with an in-memory index of
 * each key's file size, a count per run and a byte total, all guarded by mu_ and kept in step by
 * EraseLocked. Open creates and probes the directory, and Scan rebuilds the index from the file
 * names and headers found there. Put holds put_mu_ throughout, evicts the oldest media segments
 * until the new file fits, writes without mu_ held and indexes the file only once it is written.
 * Read, Remove and SetAside take entries out of the index.
 */
#include "recording/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "core/log_buffer.h"
#include "core/text_format.h"
#include "core/unique_fd.h"

namespace qb {
namespace {

constexpr char kDefaultSpoolDir[] = "/var/spool/storage/SD_DISK/quillbox";
constexpr char kSegmentSuffix[] = ".seg";
constexpr char kTempSuffix[] = ".tmp";
// Where segments that kept failing are moved, and how many of them stay.
constexpr char kAsideDir[] = "aside";
constexpr size_t kMaxAside = 16;
// The summary line while the spool grows or drains: at most this often.
constexpr int64_t kSummaryEveryMs = 10'000;

// The length is checked first, so substr is never given a start past the end of s.
bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Exactly 16 decimal digits.
std::optional<int64_t> ParsePadded(std::string_view digits) {
  // from_chars accepts a leading '-' for a signed type, so "-000000000000001" parses to -1 and is
  // refused by v < 0; the end check refuses a trailing non-digit, as in "00000000000012ab".
  if (digits.size() != 16) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v < 0) return std::nullopt;
  return v;
}

std::string Padded(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRId64, v);
  return buf;
}

// A listing that stops early (readdir's EOVERFLOW, an I/O error) is an error,
// not a short directory.
Result<std::vector<std::string>> ListNames(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return Error("list " + dir + ": " + ErrnoText(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) break;
    names.emplace_back(e->d_name);
  }
  if (errno != 0) return Error("list " + dir + ": " + ErrnoText(errno));
  return names;
}

std::string Megabytes(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

std::string Describe(const SpoolKey& key) {
  return key.kind == SpoolKind::kInit ? "init segment of run " + std::to_string(key.run_start_ms)
                                      : "segment " + std::to_string(key.segment_ts) + " of run " +
                                            std::to_string(key.run_start_ms);
}

// Writes, flushes and removes a probe file: the directory must take files.
Status Probe(const std::string& dir) {
  const std::string path = dir + "/.probe";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error("open " + path + ": " + ErrnoText(errno));
  const char byte = 0;
  // fsync makes the byte reach the device, so a directory that accepts the open but not the data
  // still fails the probe.
  if (::write(fd.get(), &byte, 1) != 1 || ::fsync(fd.get()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Error("write " + path + ": " + ErrnoText(err));
  }
  fd.Reset();
  ::unlink(path.c_str());
  return Ok();
}

void Unlink(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

std::string SpoolDir() {
  const char* dir = std::getenv("QUILLBOX_SPOOL_DIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kDefaultSpoolDir);
}

std::string SpoolFileName(const SpoolKey& key) {
  // Segment timestamp first, then run start, then the kind letter: a media segment at 1010 of the
  // run started at 1000 is "0000000000001010-0000000000001000-m.seg".
  return Padded(key.segment_ts) + "-" + Padded(key.run_start_ms) +
         (key.kind == SpoolKind::kInit ? "-i" : "-m") + kSegmentSuffix;
}

std::optional<SpoolKey> ParseSpoolFileName(std::string_view name) {
  // 16 digits, '-', 16 digits, '-', 'i' or 'm', ".seg"
  if (name.size() != 16 + 1 + 16 + 2 + 4 || !EndsWith(name, kSegmentSuffix) || name[16] != '-' ||
      name[33] != '-') {
    return std::nullopt;
  }
  const auto ts = ParsePadded(name.substr(0, 16));
  const auto run = ParsePadded(name.substr(17, 16));
  const char kind = name[34];
  if (!ts || !run || (kind != 'i' && kind != 'm')) return std::nullopt;
  return SpoolKey{*ts, *run, kind == 'i' ? SpoolKind::kInit : SpoolKind::kMedia};
}

std::string SpoolSummaryLine(const SpoolSummary& s) {
  std::string line = "recording: spool holds " + std::to_string(s.segments) + " segments (" +
                     Megabytes(s.bytes) + " MB)";
  if (s.oldest_ts) line += ", oldest from " + FormatLogStamp(*s.oldest_ts * 1000);
  return line;
}

Spool::Spool(Options options) : options_(std::move(options)), max_bytes_(options_.max_bytes) {}

std::unique_ptr<Spool> Spool::Open(Options options) {
  // Defaults are filled in before the options move into the Spool; with the default clock, always
  // 0, every unforced summary after the first is skipped, since 0 − 0 is under 10 s.
  if (!options.write_file) options.write_file = WriteSpoolFile;
  if (!options.now_ms) options.now_ms = [] { return int64_t{0}; };
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  Status usable = ec ? Status(Error("create " + options.dir + ": " + ErrnoText(ec.value())))
                     : Probe(options.dir);
  if (!usable) {
    Log("recording: spool directory " + options.dir + " unusable: " + usable.error().message() +
        " — spooling off");
    return nullptr;
  }
  std::unique_ptr<Spool> spool(new Spool(std::move(options)));
  spool->Scan();
  return spool;
}

void Spool::Scan() {
  Result<std::vector<std::string>> names = ListNames(options_.dir);
  if (!names) {
    Log("recording: spool: " + names.error().message());
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = options_.dir + "/" + name;
    if (EndsWith(name, kTempSuffix)) {
      Unlink(path);
      Log("recording: spool: removed unfinished " + name);
      continue;
    }
    const auto key = ParseSpoolFileName(name);
    if (!key) continue;  // a run's journal, or not ours
    Result<SpoolHeader> h = ReadSpoolHeader(path);
    // A header that disagrees with the file name becomes an error and goes through the same checks
    // as a failed read.
    if (h && (h->meta.kind != key->kind || h->meta.segment_ts != key->segment_ts ||
              h->meta.run_start_ms != key->run_start_ms)) {
      h = Error(path + ": header does not match the name");
    }
    // A failed system call says nothing about the file itself, so it stays on disk but out of the
    // index until the next Open.
    if (!h && h.error().Is(ErrorKind::kIo)) {
      Log("recording: spool: " + h.error().message() + " — left for the next start");
      continue;
    }
    if (!h) {
      Unlink(path);
      Log("recording: spool: removed damaged " + name + ": " + h.error().message());
      continue;
    }
    std::lock_guard lock(mu_);
    index_[*key] = static_cast<int64_t>(h->file_bytes());
    ++run_counts_[key->run_start_ms];
    bytes_ += static_cast<int64_t>(h->file_bytes());
  }
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    // A lower limit than the last process had applies at once.
    while (bytes_ > max_bytes_ && EvictOldestLocked(lines)) {
    }
    if (!index_.empty()) SummaryDueLocked(/*force=*/true, lines);
  }
  // Lines gathered under mu_ are logged only after it is released, as in the other locked sections
  // here.
  for (const auto& line : lines) Log(line);
}

void Spool::EraseLocked(std::map<SpoolKey, int64_t>::iterator it) {
  // Keeps index_, run_counts_ and bytes_ in step; a run's count is erased when it reaches zero, so
  // HoldsRun turns false with its last segment.
  bytes_ -= it->second;
  if (auto rc = run_counts_.find(it->first.run_start_ms);
      rc != run_counts_.end() && --rc->second == 0) {
    run_counts_.erase(rc);
  }
  index_.erase(it);
}

bool Spool::EvictOldestLocked(std::vector<std::string>& lines) {
  if (index_.empty()) return false;
  // An init segment makes its run's media segments playable: it goes last.
  auto victim = index_.begin();
  for (auto it = index_.begin(); it != index_.end(); ++it) {
    if (it->first.kind == SpoolKind::kMedia) {
      victim = it;
      break;
    }
  }
  Unlink(options_.dir + "/" + SpoolFileName(victim->first));
  lines.push_back("recording: spool full — deleted " + Describe(victim->first) + " (" +
                  Megabytes(victim->second) + " MB)");
  EraseLocked(victim);
  return true;
}

void Spool::SummaryDueLocked(bool force, std::vector<std::string>& lines) {
  const int64_t now = options_.now_ms();
  // With no earlier summary the line is always due; otherwise an unforced one needs 10 s since the
  // last.
  if (!force && last_summary_ms_ && now - *last_summary_ms_ < kSummaryEveryMs) return;
  last_summary_ms_ = now;
  SpoolSummary s;
  s.segments = static_cast<int64_t>(index_.size());
  s.bytes = bytes_;
  if (!index_.empty()) s.oldest_ts = index_.begin()->first.segment_ts;
  lines.push_back(SpoolSummaryLine(s));
}

Status Spool::WriteMakingRoom(const std::string& name, const SpoolFileMeta& meta,
                              std::span<const uint8_t> payload) {
  for (;;) {
    // Only a full disk leads to another try: each round evicts one segment and writes again, until
    // a write succeeds, fails some other way or nothing is left to evict.
    Status st = options_.write_file(options_.dir, name, meta, payload);
    if (st || !st.error().Is(ErrorKind::kNoSpace)) return st;
    std::vector<std::string> lines;
    bool evicted = false;
    {
      // mu_ is held only around the eviction, so readers are not blocked while the disk write
      // runs; put_mu_, held by Put, keeps other writers out.
      std::lock_guard lock(mu_);
      evicted = EvictOldestLocked(lines);
    }
    for (const auto& line : lines) Log(line);
    if (!evicted) return st;
  }
}

Status Spool::Put(const SpoolFileMeta& meta, std::span<const uint8_t> payload) {
  const SpoolKey key{meta.segment_ts, meta.run_start_ms, meta.kind};
  const std::string name = SpoolFileName(key);
  const int64_t file_bytes =
      static_cast<int64_t>(kSpoolFixedHeaderBytes + meta.device_id.size() + 4 + payload.size());
  // Held for the whole put, so two writers never count the same freed room; it is taken before
  // mu_.
  std::lock_guard put_lock(put_mu_);
  std::vector<std::string> lines;
  bool too_large = false;
  {
    std::lock_guard lock(mu_);
    // A segment larger than the whole limit is refused before anything is evicted: with a 1024 MiB
    // limit a 1.5 GiB file is dropped and the spool keeps its contents.
    too_large = file_bytes > max_bytes_;
    if (too_large) {
      lines.push_back("recording: spool: " + Describe(key) + " (" + Megabytes(file_bytes) +
                      " MB) is larger than the spool — dropped");
    } else {
      // Replacing a file of the same name frees its bytes.
      if (auto same = index_.find(key); same != index_.end()) EraseLocked(same);
      // Evicts until the new file fits; if the index empties first, the write still goes ahead and
      // the disk decides.
      while (bytes_ + file_bytes > max_bytes_ && EvictOldestLocked(lines)) {
      }
    }
  }
  for (const auto& line : lines) Log(line);
  if (too_large) return Error("larger than the spool");
  lines.clear();
  if (Status st = WriteMakingRoom(name, meta, payload); !st) {
    Log("recording: spool: " + Describe(key) + " not kept: " + st.error().message());
    return st;
  }
  {
    std::lock_guard lock(mu_);
    // The key enters the index only after its file is written, so Oldest, Entries and Read never
    // offer a segment still being written.
    index_[key] = file_bytes;
    ++run_counts_[key.run_start_ms];
    bytes_ += file_bytes;
    SummaryDueLocked(/*force=*/index_.size() == 1, lines);
  }
  for (const auto& line : lines) Log(line);
  return Ok();
}

std::optional<SpoolEntry> Spool::Oldest() const {
  std::lock_guard lock(mu_);
  if (index_.empty()) return std::nullopt;
  return SpoolEntry{index_.begin()->first, index_.begin()->second};
}

std::vector<SpoolEntry> Spool::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<SpoolEntry> out;
  out.reserve(index_.size());
  for (const auto& [key, bytes] : index_) out.push_back({key, bytes});
  return out;
}

bool Spool::HoldsRun(int64_t run_start_ms) const {
  std::lock_guard lock(mu_);
  return run_counts_.contains(run_start_ms);
}

SpoolSummary Spool::Summary() const {
  std::lock_guard lock(mu_);
  SpoolSummary s;
  s.segments = static_cast<int64_t>(index_.size());
  s.bytes = bytes_;
  if (!index_.empty()) s.oldest_ts = index_.begin()->first.segment_ts;
  return s;
}

Result<SpoolFile> Spool::Read(const SpoolKey& key) {
  const std::string name = SpoolFileName(key);
  {
    std::lock_guard lock(mu_);
    if (!index_.contains(key)) return Error(name + ": no longer spooled");
  }
  const std::string path = options_.dir + "/" + name;
  // The read runs without mu_; the file can still be evicted meanwhile, which the missing-file
  // check below catches.
  Result<SpoolFile> file = ReadSpoolFile(path);
  if (file && (file->meta.kind != key.kind || file->meta.segment_ts != key.segment_ts ||
               file->meta.run_start_ms != key.run_start_ms)) {
    file = Error(path + ": header does not match the name");
  }
  if (file) return file;
  // A file that no longer exists was deleted meanwhile: its index entry is dropped if still there,
  // and no damage line is logged.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
    Remove(key);
    return Error(name + ": no longer spooled");
  }
  // EIO, EMFILE, ENOMEM ...: the file may be fine; it stays.
  if (file.error().Is(ErrorKind::kIo)) return file.error();
  // Anything else, such as a short file, a failed checksum or a mismatched header, counts as
  // damage: the file and its entry go.
  Remove(key);
  Log("recording: spool: removed damaged " + name + ": " + file.error().message());
  return file.error();
}

bool Spool::Holds(const SpoolKey& key) const {
  std::lock_guard lock(mu_);
  return index_.contains(key);
}

void Spool::SetAside(const SpoolKey& key) {
  const std::string aside = options_.dir + "/" + kAsideDir;
  ::mkdir(aside.c_str(), 0700);
  const std::string name = SpoolFileName(key);
  // If the move fails the file is deleted instead, so either way it leaves the drain.
  if (std::rename((options_.dir + "/" + name).c_str(), (aside + "/" + name).c_str()) != 0) {
    Unlink(options_.dir + "/" + name);
  }
  // The newest few stay for a look; older ones go, so that nothing grows.
  Result<std::vector<std::string>> names = ListNames(aside);
  if (names) {
    std::vector<std::string> files;
    for (const std::string& n : *names) {
      if (ParseSpoolFileName(n)) files.push_back(n);
    }
    // Name order is timestamp order, so the first files are the oldest: with 18 files the loop
    // deletes files[0] and files[1] and keeps 16.
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i + kMaxAside < files.size(); ++i) Unlink(aside + "/" + files[i]);
  }
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) EraseLocked(it);
}

void Spool::Remove(const SpoolKey& key) {
  Unlink(options_.dir + "/" + SpoolFileName(key));
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    EraseLocked(it);
    // Forced when the spool has just emptied, so a final "holds 0 segments" line marks the end of
    // a drain.
    SummaryDueLocked(/*force=*/index_.empty(), lines);
  }
  for (const auto& line : lines) Log(line);
}

void Spool::SetMaxBytes(int64_t max_bytes) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    max_bytes_ = max_bytes;
    while (bytes_ > max_bytes_ && EvictOldestLocked(lines)) {
    }
  }
  for (const auto& line : lines) Log(line);
}

}  // namespace qb
