/*
 * Writes and reads back a run's append-only journal. Create writes a checksummed header, and then
 * Append writes one checksummed record per event and flushes each to disk. Read checks the header
 * and replays records into a RunHistory until one is cut short, unknown or fails its CRC, and it
 * notes how many bytes were good. Reopen cuts the file back to that length, so new records follow
 * the last whole one. Remove closes the descriptor and unlinks the file, and any later Append then
 * fails.
 */
#include "recording/run_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "core/byte_reader.h"
#include "core/byte_writer.h"
#include "core/crc32c.h"
#include "recording/spool_file.h"

namespace qb {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'B', 'R', 'J'};
constexpr uint8_t kVersion = 1;
// 4 magic + 1 version + 1 id length + 8 run start + 4 period = 18; the id and then the CRC follow
// these bytes.
constexpr size_t kFixedHeaderBytes = 18;
constexpr char kPrefix[] = "run-";
constexpr char kSuffix[] = ".journal";
// A record's body is at most a type, a key length and a key this long.
constexpr size_t kMaxKeyBytes = 4096;

// The CRC covers every byte written so far: for a header that is magic through device id, for a
// record its type and fields. It is appended after them.
std::vector<uint8_t> Sealed(ByteWriter w) {
  std::vector<uint8_t> bytes = w.take();
  const uint32_t crc = Crc32c(bytes);
  ByteWriter out(std::move(bytes));
  out.put_u32(crc);
  return out.take();
}

std::vector<uint8_t> TimesRecord(char type, int64_t a, int64_t b) {
  // 17 bytes: one type byte and two 8-byte times. Signed times are written as their unsigned bit
  // patterns and cast back on reading.
  ByteWriter w(17);
  w.put_u8(static_cast<uint8_t>(type));
  w.put_u64(static_cast<uint64_t>(a));
  w.put_u64(static_cast<uint64_t>(b));
  return Sealed(std::move(w));
}

Result<std::vector<uint8_t>> ReadWhole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", path, errno);
  std::vector<uint8_t> bytes;
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is retried rather than failing the whole read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", path, errno);
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

// One record at the reader's position into `h`; false when it is cut short,
// unknown or damaged.
bool ReadRecord(std::span<const uint8_t> all, size_t at, size_t& next, RunHistory& h) {
  // The reader starts at the record, while `all` stays whole so the CRC can be computed over the
  // record's own bytes at `at`.
  ByteReader r(all.subspan(at));
  uint8_t type = 0;
  if (!r.read_u8(type)) return false;
  size_t body = 0;
  std::string key;
  int64_t a = 0, b = 0;
  switch (type) {
    case 'I': {
      uint16_t k = 0;
      std::span<const uint8_t> text;
      if (!r.read_u16(k) || !r.read_bytes(k, text)) return false;
      key.assign(text.begin(), text.end());
      // The body is the type, the 2-byte length and the key. A 12-byte key gives 15, so the CRC
      // sits at at + 15.
      body = 3 + size_t{k};
      break;
    }
    case 'U':
    case 'S': {
      uint64_t ua = 0, ub = 0;
      if (!r.read_u64(ua) || !r.read_u64(ub)) return false;
      a = static_cast<int64_t>(ua);
      b = static_cast<int64_t>(ub);
      body = 17;
      break;
    }
    case 'E': {
      uint64_t ua = 0;
      if (!r.read_u64(ua)) return false;
      a = static_cast<int64_t>(ua);
      body = 9;
      break;
    }
    default:
      return false;
  }
  uint32_t crc = 0;
  // The CRC is checked before anything goes into `h`, so a damaged or torn record changes nothing.
  if (!r.read_u32(crc) || Crc32c(all.subspan(at, body)) != crc) return false;
  switch (type) {
    case 'I':
      h.init_key = std::move(key);
      break;
    case 'U':
      // A store overrides an earlier spool of the same timestamp, so a segment spooled and then
      // stored ends up only in `stored`.
      h.stored[a] = b;
      h.spooled.erase(a);
      break;
    case 'S':
      // A spool record after a store of the same timestamp is ignored, so the two maps stay
      // disjoint whatever order the records come in.
      if (!h.stored.contains(a)) h.spooled[a] = b;
      break;
    case 'E':
      h.ended_ms = a;
      break;
  }
  // `next` points past the 4-byte CRC. It is set only on success, so the caller stays at the end
  // of the last whole record.
  next = at + body + 4;
  return true;
}

}  // namespace

std::string JournalFileName(int64_t run_start_ms) {
  char buf[64];
  // Zero-padding to 16 digits makes names sort by start, and ParseJournalFileName accepts exactly
  // 16 digits.
  std::snprintf(buf, sizeof buf, "%s%016" PRId64 "%s", kPrefix, run_start_ms, kSuffix);
  return buf;
}

std::optional<int64_t> ParseJournalFileName(std::string_view name) {
  const std::string_view prefix = kPrefix, suffix = kSuffix;
  if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), 16);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars must consume all 16 characters, and a negative start is refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || v < 0) return std::nullopt;
  return v;
}

Result<std::unique_ptr<RunJournal>> RunJournal::Create(const std::string& dir, int64_t run_start_ms,
                                                       const std::string& device_id,
                                                       int32_t segment_seconds) {
  const std::string path = dir + "/" + JournalFileName(run_start_ms);
  // O_TRUNC replaces any journal left under the same run start.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return FileError("open", path, errno);
  std::unique_ptr<RunJournal> journal(new RunJournal(path, std::move(fd)));
  // The id's length is stored in one byte, so the id is cut to 255 bytes.
  const std::string id = device_id.substr(0, 255);
  ByteWriter w(kFixedHeaderBytes + id.size() + 4);
  w.put_bytes(kMagic);
  w.put_u8(kVersion);
  w.put_u8(static_cast<uint8_t>(id.size()));
  w.put_u64(static_cast<uint64_t>(run_start_ms));
  w.put_u32(static_cast<uint32_t>(segment_seconds));
  w.put_text(id);
  if (Status st = journal->Append(Sealed(std::move(w))); !st) {
    ::unlink(path.c_str());
    return st.error();
  }
  // Syncing the directory makes the new entry durable, not just the file's bytes.
  if (Status st = SyncDirectory(dir); !st) return st.error();
  return journal;
}

Result<RunHistory> RunJournal::Read(const std::string& path) {
  Result<std::vector<uint8_t>> bytes = ReadWhole(path);
  if (!bytes) return bytes.error();
  const std::span<const uint8_t> all(*bytes);
  ByteReader r(all);
  std::span<const uint8_t> magic;
  uint8_t version = 0, id_bytes = 0;
  uint64_t start = 0;
  uint32_t period = 0;
  if (!r.read_bytes(4, magic) || !std::equal(magic.begin(), magic.end(), kMagic)) {
    return Error(path + ": not a run journal");
  }
  if (!r.read_u8(version) || version != kVersion) return Error(path + ": unknown version");
  std::span<const uint8_t> id;
  uint32_t crc = 0;
  if (!r.read_u8(id_bytes) || !r.read_u64(start) || !r.read_u32(period) ||
      !r.read_bytes(id_bytes, id) || !r.read_u32(crc)) {
    return Error(path + ": truncated header");
  }
  const size_t header = kFixedHeaderBytes + id_bytes;
  // The header CRC spans bytes 0 to 17+n: with an id of 12 bytes, the first 30 bytes.
  if (Crc32c(all.first(header)) != crc) return Error(path + ": header checksum mismatch");
  RunHistory h;
  h.run_start_ms = static_cast<int64_t>(start);
  h.segment_seconds = static_cast<int32_t>(period);
  h.device_id.assign(id.begin(), id.end());
  // Records start after the header's 4-byte CRC.
  size_t at = header + 4;
  // The loop stops at the end of the data or at the first bad record; `at` is then the end of the
  // last whole record.
  for (size_t next = at; at < all.size() && ReadRecord(all, at, next, h); at = next) {
  }
  h.good_bytes = at;
  return h;
}

Result<std::unique_ptr<RunJournal>> RunJournal::Reopen(const std::string& path,
                                                       const RunHistory& history) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", path, errno);
  // The file is opened without O_APPEND, so the offset is moved to the new end explicitly after
  // cutting off the torn tail.
  if (::ftruncate(fd.get(), static_cast<off_t>(history.good_bytes)) != 0 ||
      ::lseek(fd.get(), 0, SEEK_END) < 0) {
    return FileError("truncate", path, errno);
  }
  return std::unique_ptr<RunJournal>(new RunJournal(path, std::move(fd)));
}

Status RunJournal::Append(std::vector<uint8_t> record) {
  // After Remove the descriptor is reset, so the journal takes no more records.
  if (!fd_.valid()) return Error(path_ + ": removed");
  std::span<const uint8_t> left(record);
  while (!left.empty()) {
    const ssize_t n = ::write(fd_.get(), left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", path_, errno);
    left = left.subspan(static_cast<size_t>(n));
    // Partial writes are counted as they land, so bytes_written_ matches what reached the file
    // even when a later write fails.
    bytes_written_ += static_cast<uint64_t>(n);
  }
  // Each record is flushed before Append reports success; callers rely on this before a manifest
  // lists the segment.
  if (::fdatasync(fd_.get()) != 0) return FileError("sync", path_, errno);
  return Ok();
}

Status RunJournal::InitStored(const std::string& key) {
  // Capping at kMaxKeyBytes keeps the length within the 16-bit field and within what a reader
  // expects.
  const std::string k = key.substr(0, kMaxKeyBytes);
  ByteWriter w(3 + k.size());
  w.put_u8('I');
  w.put_u16(static_cast<uint16_t>(k.size()));
  w.put_text(k);
  return Append(Sealed(std::move(w)));
}

Status RunJournal::SegmentStored(int64_t ts_ms, int64_t end_ms) {
  return Append(TimesRecord('U', ts_ms, end_ms));
}

Status RunJournal::SegmentSpooled(int64_t ts_ms, int64_t end_ms) {
  return Append(TimesRecord('S', ts_ms, end_ms));
}

Status RunJournal::Ended(int64_t ended_ms) {
  ByteWriter w(9);
  w.put_u8('E');
  w.put_u64(static_cast<uint64_t>(ended_ms));
  return Append(Sealed(std::move(w)));
}

void RunJournal::Remove() {
  // Closing first makes Append fail from now on, even if unlinking fails.
  fd_.Reset();
  ::unlink(path_.c_str());
}

}  // namespace qb
