/*
 * end_box measures from the mark to the buffer's end, so the size includes the box header; a size
 * above kMaxU32Size is refused before anything is patched.
 */
#include "core/byte_writer.h"

#include <string>

namespace qb {

Status ByteWriter::CheckBoxSize(uint64_t size) {
  if (size > kMaxU32Size) {
    return Error("Box size " + std::to_string(size) + " is too big for normal 4-byte size field");
  }
  return Ok();
}

Status ByteWriter::end_box(size_t mark) {
  const uint64_t size = buf_.size() - mark;
  if (Status s = CheckBoxSize(size); !s) return s;
  patch_u32(mark, uint32_t(size));
  return Ok();
}

}  // namespace qb
