/*
 * Converts a run's state to and from the payload of a run-state spool file. The run start, device
 * id and segment period go through the file header (RunStateMeta), and the payload carries the
 * rest. Decoding checks the payload's length and timestamp order exactly.
 */
#include "recording/spool_run_state.h"

#include <algorithm>

#include "core/byte_reader.h"
#include "core/byte_writer.h"

namespace qb {

// The timestamp field repeats the run start, as for an init segment.
SpoolFileMeta RunStateMeta(const SpoolRunState& state) {
  return SpoolFileMeta{SpoolKind::kRunState, state.run_start_ms, state.run_start_ms,
                       state.segment_seconds, state.device_id};
}

std::vector<uint8_t> EncodeRunState(const SpoolRunState& state) {
  // Capacity is the 15 fixed bytes plus the key plus 8 per timestamp. For example, the key "k"
  // with 2 timestamps gives 15 + 1 + 16 = 32.
  ByteWriter w(15 + state.init_key.size() + 8 * state.uploaded.size());
  w.put_u8(state.ended_ms ? 1 : 0);
  w.put_u64(static_cast<uint64_t>(state.ended_ms.value_or(0)));
  // The key is cut to 0xFFFF bytes, so the length field and the text written always agree.
  w.put_u16(static_cast<uint16_t>(std::min<size_t>(state.init_key.size(), 0xFFFF)));
  w.put_text(std::string_view(state.init_key).substr(0, 0xFFFF));
  w.put_u32(static_cast<uint32_t>(state.uploaded.size()));
  for (const int64_t ts : state.uploaded) w.put_u64(static_cast<uint64_t>(ts));
  return w.take();
}

Result<SpoolRunState> DecodeRunState(const SpoolFileMeta& meta, std::span<const uint8_t> payload) {
  if (meta.kind != SpoolKind::kRunState) return Error("not a run state");
  ByteReader r(payload);
  uint8_t flags = 0;
  uint64_t ended = 0;
  uint16_t key_bytes = 0;
  std::span<const uint8_t> key;
  uint32_t count = 0;
  if (!r.read_u8(flags) || !r.read_u64(ended) || !r.read_u16(key_bytes) ||
      !r.read_bytes(key_bytes, key) || !r.read_u32(count)) {
    return Error("run state: truncated");
  }
  // The product is computed in 64 bits so a large count cannot wrap. Any byte beyond the
  // timestamps is refused.
  if (r.remaining() != uint64_t{count} * 8) return Error("run state: wrong length");
  SpoolRunState state;
  state.run_start_ms = meta.run_start_ms;
  state.device_id = meta.device_id;
  state.segment_seconds = meta.segment_seconds;
  state.init_key.assign(key.begin(), key.end());
  // Only bit 0 is read; without it the stored end time is ignored.
  if ((flags & 1) != 0) state.ended_ms = static_cast<int64_t>(ended);
  state.uploaded.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t ts = 0;
    if (!r.read_u64(ts)) return Error("run state: truncated");
    // A timestamp equal to the previous one is refused too, so the list is strictly ascending.
    if (!state.uploaded.empty() && static_cast<int64_t>(ts) <= state.uploaded.back()) {
      return Error("run state: timestamps out of order");
    }
    state.uploaded.push_back(static_cast<int64_t>(ts));
  }
  return state;
}

}  // namespace qb
