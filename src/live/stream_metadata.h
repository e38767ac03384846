// The "onMetaData" announcement that opens every published stream.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qb {

// One entry of the metadata's AMF0 ECMA array: number, boolean or string.
struct MetadataEntry {
  using Value = std::variant<double, bool, std::string>;
  std::string key;
  Value value;
};
using StreamMetadata = std::vector<MetadataEntry>;

inline constexpr char kMetadataEncoder[] = "Vistrel quillbox";

// The 13 entries for a picture of `width` x `height` pixels (0 x 0 when the
// SPS could not be read). Audio describes the silent AAC track; the frame
// rate is always announced as 30, whatever the camera delivers. Receivers
// must not rely on the entries' order.
StreamMetadata MakeStreamMetadata(uint32_t width, uint32_t height);

}  // namespace qb
