// A run's ledger on the card while the spool is on: what a later process
// needs to finish the run's manifest should this one end before it could
// (SIGTERM, SIGKILL, a power cut). Append-only: one small record per event,
// so the bytes written grow with the run's segments, never with their square.
//
//   file "run-<run start, 16 digits>.journal", in the spool directory
//   header, written once:
//        0  4  magic "QBRJ"
//        4  1  version: 1
//        5  1  length n of the device id
//        6  8  run start, ms since the Unix epoch
//       14  4  segment period, seconds
//       18  n  device id (the manifest's "mac")
//     18+n  4  CRC-32C of bytes 0 .. 17+n
//   then records, each: 1 type, its fields, 4 CRC-32C of type and fields
//     'I'  init segment stored: 2 length k, k object key
//     'U'  media segment stored: 8 segment timestamp, 8 its end (ms)
//     'S'  media segment spooled: 8 segment timestamp, 8 its end (ms)
//     'E'  run ended: 8 end time (ms)
//   (all big-endian). A record that is cut short or fails its checksum ends
//   the reading: a write torn by a power cut costs that record only, and the
//   file is cut back to what was read before anything is appended again.
//
// A stored segment's record is appended (and flushed) before any manifest
// lists it, so a manifest in the bucket never lists more than the journal
// knows: a later process never replaces it with a shorter list.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/unique_fd.h"

namespace qb {

// What a journal holds, as read back.
struct RunHistory {
  int64_t run_start_ms = 0;
  std::string device_id;
  int32_t segment_seconds = 0;
  std::string init_key;                // empty until the init segment was stored
  std::map<int64_t, int64_t> stored;   // segment timestamp -> its end, ms
  std::map<int64_t, int64_t> spooled;  // not (yet) stored; timestamp -> end
  std::optional<int64_t> ended_ms;
  uint64_t good_bytes = 0;  // the file's length up to its last whole record
};

std::string JournalFileName(int64_t run_start_ms);
std::optional<int64_t> ParseJournalFileName(std::string_view name);

class RunJournal {
 public:
  // Creates "<dir>/run-<start>.journal" with its header, flushed together
  // with the directory entry.
  static Result<std::unique_ptr<RunJournal>> Create(const std::string& dir, int64_t run_start_ms,
                                                    const std::string& device_id,
                                                    int32_t segment_seconds);
  // Reads a journal back. Fails when the header is damaged (the run is then
  // unknown); a damaged tail only ends the reading.
  static Result<RunHistory> Read(const std::string& path);
  // Opens a journal read by Read() for appending, cut back to its good bytes.
  static Result<std::unique_ptr<RunJournal>> Reopen(const std::string& path,
                                                    const RunHistory& history);

  RunJournal(const RunJournal&) = delete;
  RunJournal& operator=(const RunJournal&) = delete;

  // Each appends one record and flushes it (fdatasync). Not thread-safe: the
  // ledger serialises them.
  Status InitStored(const std::string& key);
  Status SegmentStored(int64_t ts_ms, int64_t end_ms);
  Status SegmentSpooled(int64_t ts_ms, int64_t end_ms);
  Status Ended(int64_t ended_ms);

  // Deletes the file; the journal takes no more records.
  void Remove();

  const std::string& path() const { return path_; }
  // Bytes written to the file by this object, header included.
  uint64_t bytes_written() const { return bytes_written_; }

 private:
  RunJournal(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  Status Append(std::vector<uint8_t> record);

  const std::string path_;
  UniqueFd fd_;
  uint64_t bytes_written_ = 0;
};

}  // namespace qb
