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

#include "media/h264.h"

namespace qb {

inline constexpr size_t kFlvVideoHeaderSize = 5;

// Sequence header payload around an AVC decoder configuration record.
std::vector<uint8_t> VideoSeqHeader(std::span<const uint8_t> record);

// Picture payload straight from an Annex-B access unit and its units
// (`units` of `annexb`): the NAL units in the length-prefixed form of
// media::AvccFromAnnexB (SPS, PPS and access unit delimiters left out),
// written once behind the 5-byte header into `out` (cleared first; its
// storage is kept). Returns false, with `out` empty, when no unit is left.
bool VideoNalu(std::span<const uint8_t> annexb, const media::NalIndex& units, bool key,
               std::vector<uint8_t>& out);

}  // namespace qb
