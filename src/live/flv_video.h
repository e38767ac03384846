// FLV video tag bodies for AVC, as RTMP video messages carry them:
//
//   byte 0    frame type << 4 | codec id 7: 0x17 key frame, 0x27 inter frame
//   byte 1    AVC packet type: 0 sequence header, 1 NAL units
//   byte 2-4  composition time, always 0 (pictures go out in arrival order)
//   byte 5..  AVC decoder configuration record, or the picture's NAL units
//             each behind a 4-byte big-endian length
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qb {

inline constexpr size_t kFlvVideoHeaderSize = 5;

// Sequence header payload around an AVC decoder configuration record.
std::vector<uint8_t> videoSeqHeader(std::span<const uint8_t> record);

// Picture payload straight from an Annex-B access unit: its NAL units in the
// length-prefixed form of annexBToAVCC, behind the 5-byte header. Empty when
// the conversion yields nothing (no unit left once SPS, PPS and access unit
// delimiters are dropped).
std::vector<uint8_t> videoNALU(std::span<const uint8_t> annexb, bool key);

// The length-prefixed form: every non-empty NAL unit except SPS (7), PPS (8)
// and access unit delimiters (9), each behind its 32-bit big-endian length,
// appended to `out`. Unit boundaries follow splitNALUnits exactly; the units
// are read in place, not copied out first.
void annexBToAVCC(std::span<const uint8_t> annexb, std::vector<uint8_t>& out);

// True when a non-empty NAL unit of type 1 or 5 (a picture slice) is present.
bool hasVCL(std::span<const uint8_t> annexb);

}  // namespace qb
