/*
 * Stores one spooled payload per file as a header followed by the payload, and reads such files
 * back with every part checked. The header holds the magic bytes, a version, the kind, the device
 * id length, the run start, the segment timestamp and length, the payload size and its CRC-32C,
 * then the device id and a CRC-32C over everything before it. WriteSpoolFile builds the header
 * with EncodeSpoolHeader, writes and syncs a ".tmp" file, renames it over the final name and syncs
 * the directory. ReadSpoolHeader and ReadSpoolFile both go through OpenAndReadHeader, and only
 * ReadSpoolFile reads the payload and checks its CRC.
 */
#include "recording/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/byte_reader.h"
#include "core/byte_writer.h"
#include "core/crc32c.h"
#include "core/text_format.h"
#include "core/unique_fd.h"

namespace qb {
namespace {

constexpr uint8_t kMagic[4] = {'Q', 'B', 'S', 'P'};
constexpr uint8_t kVersion = 1;

// Loops because write may store fewer bytes than asked; an EINTR retries, and any other failure
// becomes a FileError naming the path.
Status WriteAll(int fd, std::span<const uint8_t> data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("write", path, errno);
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

// Reads exactly `out.size()` bytes; a shorter file is an error of its own.
Status ReadExactly(int fd, std::span<uint8_t> out, const std::string& path, const char* what) {
  while (!out.empty()) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FileError("read", path, errno);
    // A read of zero bytes means end of file before the span was filled, reported as `what`, such
    // as "truncated header".
    if (n == 0) return Error(path + ": " + what);
    out = out.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteAndSync(const std::string& tmp, std::span<const uint8_t> header,
                    std::span<const uint8_t> payload) {
  // O_TRUNC clears a leftover ".tmp" from an earlier failed write.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return FileError("open", tmp, errno);
  if (Status st = WriteAll(fd.get(), header, tmp); !st) return st;
  if (Status st = WriteAll(fd.get(), payload, tmp); !st) return st;
  // The data is synced before the rename, so the final name never points at unsynced bytes.
  if (::fsync(fd.get()) != 0) return FileError("sync", tmp, errno);
  // Closing is checked too, since a close can report a write error.
  if (fd.Reset() != 0) return FileError("close", tmp, errno);
  return Ok();
}

// Opens `path` and reads and checks its header, leaving the descriptor at the
// payload's first byte.
Result<SpoolHeader> OpenAndReadHeader(const std::string& path, UniqueFd& fd) {
  fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", path, errno);
  struct stat st {};
  // The size is taken now and compared once the header says how large the file should be.
  if (::fstat(fd.get(), &st) != 0) return FileError("stat", path, errno);
  std::vector<uint8_t> head(kSpoolFixedHeaderBytes);
  if (Status s = ReadExactly(fd.get(), head, path, "truncated header"); !s) return s.error();
  // Bytes 6 and 7 hold the device id length, high byte first; with a 12-byte id the buffer grows
  // by 12 plus 4 bytes for the header CRC.
  const size_t id_bytes = size_t{head[6]} << 8 | head[7];
  head.resize(kSpoolFixedHeaderBytes + id_bytes + 4);
  if (Status s = ReadExactly(fd.get(), std::span(head).subspan(kSpoolFixedHeaderBytes), path,
                             "truncated header");
      !s) {
    return s.error();
  }
  Result<SpoolHeader> header = DecodeSpoolHeader(head);
  if (!header) return Error::WithContext(path, header.error());
  // A file cut short or padded fails here, before any payload is read.
  if (static_cast<uint64_t>(st.st_size) != header->file_bytes()) {
    return Error(path + ": " + std::to_string(st.st_size) + " bytes, header says " +
                 std::to_string(header->file_bytes()));
  }
  return header;
}

}  // namespace

Error FileError(const char* op, const std::string& path, int err) {
  // A full disk or quota becomes kNoSpace and every other errno becomes kIo.
  const bool full = err == ENOSPC || err == EDQUOT;
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err),
               full ? ErrorKind::kNoSpace : ErrorKind::kIo);
}

// Syncing the directory makes a rename in it durable.
Status SyncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return FileError("open", dir, errno);
  if (::fsync(fd.get()) != 0) return FileError("sync", dir, errno);
  return Ok();
}

Result<std::vector<uint8_t>> EncodeSpoolHeader(const SpoolFileMeta& meta,
                                               std::span<const uint8_t> payload) {
  // Sizes are checked before encoding, the same bounds DecodeSpoolHeader enforces.
  if (meta.device_id.size() > kMaxSpoolDeviceIdBytes) return Error("device id too long");
  if (payload.size() > kMaxSpoolPayloadBytes) {
    return Error("payload of " + std::to_string(payload.size()) + " bytes too large");
  }
  ByteWriter w(kSpoolFixedHeaderBytes + meta.device_id.size() + 4);
  w.put_bytes(kMagic);
  w.put_u8(kVersion);
  w.put_u8(static_cast<uint8_t>(meta.kind));
  w.put_u16(static_cast<uint16_t>(meta.device_id.size()));
  w.put_u64(static_cast<uint64_t>(meta.run_start_ms));
  w.put_u64(static_cast<uint64_t>(meta.segment_ts));
  w.put_u32(static_cast<uint32_t>(meta.segment_seconds));
  w.put_u32(static_cast<uint32_t>(payload.size()));
  w.put_u32(Crc32c(payload));
  w.put_text(meta.device_id);
  // The header CRC covers every byte written so far, the device id included.
  w.put_u32(Crc32c(w.bytes()));
  return w.take();
}

Result<SpoolHeader> DecodeSpoolHeader(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  std::span<const uint8_t> magic;
  uint8_t version = 0, kind = 0;
  uint16_t id_bytes = 0;
  uint64_t run_start = 0, segment_ts = 0;
  uint32_t seconds = 0, payload_bytes = 0, payload_crc = 0;
  if (!r.read_bytes(4, magic) || !r.read_u8(version) || !r.read_u8(kind) || !r.read_u16(id_bytes)) {
    return Error("truncated header");
  }
  if (!std::equal(magic.begin(), magic.end(), kMagic)) return Error("not a spool file");
  if (version != kVersion) return Error("version " + std::to_string(version));
  // Only kinds 1 to 3 are accepted.
  if (kind < 1 || kind > 3) return Error("kind " + std::to_string(kind));
  std::span<const uint8_t> id;
  uint32_t header_crc = 0;
  if (!r.read_u64(run_start) || !r.read_u64(segment_ts) || !r.read_u32(seconds) ||
      !r.read_u32(payload_bytes) || !r.read_u32(payload_crc) || !r.read_bytes(id_bytes, id)) {
    return Error("truncated header");
  }
  // Position just before the header CRC: the span that CRC covers.
  const size_t covered = r.position();
  if (!r.read_u32(header_crc)) return Error("truncated header");
  if (Crc32c(bytes.first(covered)) != header_crc) return Error("header checksum mismatch");
  // Checked after the checksum: a valid header never says this.
  if (id_bytes > kMaxSpoolDeviceIdBytes || payload_bytes > kMaxSpoolPayloadBytes) {
    return Error("header out of bounds");
  }
  SpoolHeader h;
  h.meta.kind = static_cast<SpoolKind>(kind);
  h.meta.run_start_ms = static_cast<int64_t>(run_start);
  h.meta.segment_ts = static_cast<int64_t>(segment_ts);
  h.meta.segment_seconds = static_cast<int32_t>(seconds);
  h.meta.device_id.assign(id.begin(), id.end());
  h.payload_bytes = payload_bytes;
  h.payload_crc = payload_crc;
  // After reading the CRC the position is the full header length, where the payload starts.
  h.header_bytes = r.position();
  return h;
}

Result<SpoolFile> DecodeSpoolFile(std::span<const uint8_t> bytes) {
  Result<SpoolHeader> h = DecodeSpoolHeader(bytes);
  if (!h) return h.error();
  // The buffer must be exactly header plus payload.
  if (bytes.size() != h->file_bytes()) {
    return Error(std::to_string(bytes.size()) + " bytes, header says " +
                 std::to_string(h->file_bytes()));
  }
  const auto payload = bytes.subspan(h->header_bytes);
  if (Crc32c(payload) != h->payload_crc) return Error("payload checksum mismatch");
  return SpoolFile{std::move(h->meta), {payload.begin(), payload.end()}};
}

Status WriteSpoolFile(const std::string& dir, const std::string& name, const SpoolFileMeta& meta,
                      std::span<const uint8_t> payload) {
  Result<std::vector<uint8_t>> header = EncodeSpoolHeader(meta, payload);
  if (!header) return header.error();
  const std::string path = dir + "/" + name;
  const std::string tmp = path + ".tmp";
  // On a failed write the ".tmp" is removed so it does not stay behind.
  Status written = WriteAndSync(tmp, *header, payload);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // The rename puts the whole file in place under its final name in one step, replacing any file
  // of that name.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return FileError("rename", tmp, err);
  }
  // A failed directory sync is returned even though the file is already in place.
  return SyncDirectory(dir);
}

Result<SpoolHeader> ReadSpoolHeader(const std::string& path) {
  UniqueFd fd;
  // Reads only the header, so the payload's CRC is not checked here.
  return OpenAndReadHeader(path, fd);
}

Result<SpoolFile> ReadSpoolFile(const std::string& path) {
  UniqueFd fd;
  Result<SpoolHeader> h = OpenAndReadHeader(path, fd);
  if (!h) return h.error();
  // The payload buffer is sized from the header; since the file size was checked against the
  // header, a short read here means the file changed after the check.
  SpoolFile file{std::move(h->meta), std::vector<uint8_t>(h->payload_bytes)};
  if (Status s = ReadExactly(fd.get(), file.payload, path, "truncated payload"); !s) {
    return s.error();
  }
  if (Crc32c(file.payload) != h->payload_crc) return Error(path + ": payload checksum mismatch");
  return file;
}

}  // namespace qb
