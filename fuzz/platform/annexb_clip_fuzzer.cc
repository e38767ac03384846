// Access units must tile the stream from the first start code to the end,
// each non-empty and each beginning with a start code.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "annexb_clip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto units = vdosim::SplitAccessUnits(bytes);
  size_t end = units.empty() ? size : units.front().offset;
  for (const auto& u : units) {
    if (u.offset != end || u.size == 0 || u.offset + u.size > size) std::abort();
    const bool four = u.size >= 4 && data[u.offset] == 0 && data[u.offset + 1] == 0 &&
                      data[u.offset + 2] == 0 && data[u.offset + 3] == 1;
    const bool three =
        u.size >= 3 && data[u.offset] == 0 && data[u.offset + 1] == 0 && data[u.offset + 2] == 1;
    if (!four && !three) std::abort();
    end = u.offset + u.size;
  }
  if (end != size) std::abort();
  return 0;
}
