// An H.264 Annex-B file held in memory and cut into access units, as the
// simulated camera hands them out: one access unit per buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vdosim {

// Clips larger than this are refused rather than read into memory.
inline constexpr size_t kMaxClipBytes = size_t{256} << 20;

struct AccessUnit {
  size_t offset;  // first byte of its first start code
  size_t size;    // up to the next access unit's first start code
};

// Access units of an Annex-B byte stream, in order. A unit begins at an
// access unit delimiter, or at a parameter set, SEI or other prefix NAL unit
// that follows a slice, or at a slice with first_mb_in_slice == 0 that follows
// a slice: the first slice of a new picture. Bytes before the first start code
// are not part of any unit.
std::vector<AccessUnit> SplitAccessUnits(std::span<const uint8_t> bytes);

// A loaded clip; immutable, so streams may share it across threads.
struct Clip {
  std::vector<uint8_t> bytes;
  std::vector<AccessUnit> units;  // never empty

  std::span<const uint8_t> unit(size_t i) const {
    return std::span(bytes).subspan(units[i].offset, units[i].size);
  }
};

// Reads and splits `path`. On failure returns null and sets `error` to a text
// naming the file and the reason.
std::shared_ptr<const Clip> LoadClip(const std::string& path, std::string* error);

}  // namespace vdosim
