// One file of the spool: a segment waiting for its upload, or the state of a
// run whose manifest still has to be finished. Written whole under a temporary
// name, flushed, then renamed, so that after a power cut a file is either
// complete or recognisably not:
//
//   offset  size  field (big-endian)
//        0     4  magic "QBSP"
//        4     1  version: 1
//        5     1  kind: 1 init segment, 2 media segment, 3 run state
//        6     2  length n of the device id (at most 255)
//        8     8  run start, ms since the Unix epoch
//       16     8  segment timestamp, ms since the Unix epoch (the run start
//                 for an init segment and a run state)
//       24     4  segment period, seconds
//       28     4  payload length p
//       32     4  CRC-32C of the payload
//       36     n  device id (the manifest's "mac")
//     36+n     4  CRC-32C of bytes 0 .. 35+n
//     40+n     p  payload: the segment's bytes, or the run state
//
// A file is valid only when it is exactly 40 + n + p bytes long and both
// checksums match. CRC-32C rather than a cryptographic hash: the threat is a
// torn or half-flushed write, and it costs a camera's CPU a fraction of
// SHA-256 on every segment written and read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace qb {

enum class SpoolKind : uint8_t { kInit = 1, kMedia = 2, kRunState = 3 };

struct SpoolFileMeta {
  SpoolKind kind = SpoolKind::kMedia;
  int64_t run_start_ms = 0;
  int64_t segment_ts = 0;
  int32_t segment_seconds = 0;
  std::string device_id;
};

struct SpoolFile {
  SpoolFileMeta meta;
  std::vector<uint8_t> payload;
};

// What the header says, once its checksum matched.
struct SpoolHeader {
  SpoolFileMeta meta;
  uint32_t payload_bytes = 0;
  uint32_t payload_crc = 0;
  size_t header_bytes = 0;  // 40 + n

  uint64_t file_bytes() const { return uint64_t{header_bytes} + payload_bytes; }
};

inline constexpr size_t kSpoolFixedHeaderBytes = 36;
inline constexpr size_t kMaxSpoolDeviceIdBytes = 255;
// A segment of 60 s at a camera's highest bitrates stays well below this; a
// larger payload is refused when writing and taken for damage when reading.
inline constexpr uint32_t kMaxSpoolPayloadBytes = 256u << 20;

// The header for `payload`; fails when the device id or payload is too long.
Result<std::vector<uint8_t>> EncodeSpoolHeader(const SpoolFileMeta& meta,
                                               std::span<const uint8_t> payload);

// Decodes the header at the start of `bytes` (which may hold more). Errors
// say what was wrong: "truncated header", "not a spool file", "version <v>",
// "kind <k>", "header checksum mismatch".
Result<SpoolHeader> DecodeSpoolHeader(std::span<const uint8_t> bytes);

// A whole file held in memory, validated as described above.
Result<SpoolFile> DecodeSpoolFile(std::span<const uint8_t> bytes);

// "<op> <path>: <reason>" for a failed system call: of kind kNoSpace when the
// file system is full, else kIo (the file may be fine: never a reason to
// delete it).
Error FileError(const char* op, const std::string& path, int err);

// fsync of a directory, so that a rename or creation in it survives a power cut.
Status SyncDirectory(const std::string& dir);

// Writes `dir`/`name` through `dir`/`name`.tmp: written, fsync'ed, renamed,
// then the directory fsync'ed so that the rename survives a power cut. On
// failure the temporary file is removed; a full file system gives an error
// of kind kNoSpace.
Status WriteSpoolFile(const std::string& dir, const std::string& name, const SpoolFileMeta& meta,
                      std::span<const uint8_t> payload);

// Reads and validates a whole file; the payload is read straight into its
// buffer. Errors name what was wrong ("<path>: payload checksum mismatch").
Result<SpoolFile> ReadSpoolFile(const std::string& path);

// Reads and validates only the header, and checks the file's size against it.
Result<SpoolHeader> ReadSpoolHeader(const std::string& path);

}  // namespace qb
