// ParseSps and the decoder configuration record on arbitrary bytes: only the
// listed errors, never a crash, a hang or an out-of-bounds read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "media/h264.h"

using namespace qb;
using namespace qb::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteView unit(data, size);
  Result<SpsInfo> info = ParseSps(unit);
  const std::vector<Bytes> sps = {Bytes(data, data + size)};
  Result<Bytes> record = AvcDecoderConfigRecord(sps, {});
  if (info.ok() != record.ok()) std::abort();
  if (record.ok() && size <= 0xFFFF) {
    const uint8_t p = info->profile_idc;
    const bool trailer = p == 100 || p == 110 || p == 122 || p == 144;
    if (record->size() != 6 + 2 + size + 1 + (trailer ? 4u : 0u)) std::abort();
    if ((*record)[1] != p || (*record)[2] != info->constraint_set_flags ||
        (*record)[3] != info->level_idc) {
      std::abort();
    }
  }
  return 0;
}
