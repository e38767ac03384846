// The spool's earlier record of a run ("run-<run start>.state", rewritten
// whole on every change): read once, when the spool is opened, and turned
// into the run's journal (recording/run_journal.h). The payload of a spool
// file of kind "run state" (the run start, device id and segment period
// travel in that file's header):
//
//   offset  size  field (big-endian)
//        0     1  flags: bit 0 set when the run has ended
//        1     8  end time, ms since the Unix epoch (0 while running)
//        9     2  length k of the init segment's object key
//       11     k  init key (empty while the init segment is not uploaded)
//     11+k     4  count c of uploaded segments
//     15+k    8c  their timestamps, ms since the Unix epoch, ascending
//
// Never a URL: pre-signed URLs expire, so a drain asks for fresh ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "recording/spool_file.h"

namespace qb {

struct SpoolRunState {
  int64_t run_start_ms = 0;
  std::string device_id;
  int32_t segment_seconds = 0;
  std::string init_key;
  std::optional<int64_t> ended_ms;
  std::vector<int64_t> uploaded;  // ascending, each timestamp once
};

// The spool file's header fields and payload for `state` (tests write
// files of the earlier format with them).
SpoolFileMeta RunStateMeta(const SpoolRunState& state);
std::vector<uint8_t> EncodeRunState(const SpoolRunState& state);

// Reads a run state back from a validated spool file. Refuses a payload that
// is short, long, or whose timestamps are not strictly ascending.
Result<SpoolRunState> DecodeRunState(const SpoolFileMeta& meta, std::span<const uint8_t> payload);

}  // namespace qb
