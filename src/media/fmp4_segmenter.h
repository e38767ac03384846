// Fragmented MP4 (ISO/IEC 14496-12) for cloud recording: one init segment per
// recording run and one media segment (a single moof + mdat) per cut group of
// access units. Every byte of both is a contract with the players that read
// the stored files later.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "media/h264.h"

namespace qb::media {

// MP4 media time: 90 kHz ticks.
inline constexpr uint32_t kTimescale = 90000;

// Microseconds to 90 kHz ticks: us × 9 / 100 in signed 64-bit arithmetic
// (truncating), cut to its low 32 bits.
uint32_t UsToTimescale(int64_t us);

// The state that links the files of one recording run: the parameter sets last
// seen, the next fragment's sequence number and the running decode time.
// Used by the run's one task; no locking.
class Segmenter {
 public:
  Segmenter() = default;

  // Remembers the SPS and PPS that `data` (one access unit, Annex-B) carries
  // ahead of its first slice. Each list is replaced whole when the access unit
  // has at least one set of that kind.
  void ObserveParams(ByteView data);
  // The same from the access unit's units (`index` of `data`). Lists that
  // did not change are kept as they are, so this allocates nothing then.
  void ObserveParams(ByteView data, const NalIndex& index);
  // True once both an SPS and a PPS have been observed.
  bool HasParams() const { return !sps_.empty() && !pps_.empty(); }

  // ftyp + moov for the parameter sets held now; changes nothing. Errors:
  // "fmp4: no SPS/PPS observed yet", "fmp4: set avc descriptor: could not
  // parse SPS NALU: <cause>", "fmp4: encode init: <cause>".
  Result<Bytes> InitSegment() const;

  // One moof + mdat for `aus` (capture order). `next_ts_us` is the time of the
  // access unit after the last one (microseconds) and closes its duration.
  // Access units without picture data or other kept NAL units add no sample.
  // A call past the empty check uses up a sequence number and advances the
  // decode time even when it then fails. Errors: "fmp4: empty segment",
  // "fmp4: encode fragment: <cause>" (a box would reach 4 GiB).
  // The result is built in one buffer sized up front from the access units'
  // indexes, and each unit is copied into it once: the only copy of the
  // video besides `aus` is the result.
  Result<Bytes> Segment(std::span<const AU> aus, int64_t next_ts_us);

  const std::vector<Bytes>& sps() const { return sps_; }
  const std::vector<Bytes>& pps() const { return pps_; }
  uint32_t TrackId() const { return track_id_; }
  // Sequence number of the next fragment.
  uint32_t SeqNum() const { return seq_num_; }
  // Decode time of the next sample, 90 kHz ticks.
  uint64_t DecodeTime() const { return decode_time_; }

 private:
  struct Sample {
    uint32_t duration;  // ticks
    uint32_t flags;
    size_t au;  // index of its access unit
  };

  // 90 kHz ticks for `us`, plus the fraction of a tick the earlier
  // durations left over (kept in carry_).
  uint32_t ScaleCarrying(int64_t us);

  std::vector<Bytes> sps_;
  std::vector<Bytes> pps_;
  uint32_t track_id_ = 1;
  uint32_t seq_num_ = 1;
  uint64_t decode_time_ = 0;
  uint32_t carry_ = 0;  // hundredths of a tick, < 100
  // Scratch kept between calls so that a segment allocates only its result.
  std::vector<Sample> samples_;
  std::vector<ByteView> found_sps_;
  std::vector<ByteView> found_pps_;
};

}  // namespace qb::media
