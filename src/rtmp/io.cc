/*
 * Reads an exact byte count by looping ReadSome, turning a zero-byte read into "EOF" or
 * "unexpected EOF" depending on whether any byte had arrived.
 */
#include "rtmp/io.h"

namespace qb::rtmp {

Error EndOfStream(size_t bytes_read) {
  return Error(bytes_read == 0 ? "EOF" : "unexpected EOF", ErrorKind::kEndOfData);
}

Status ReadFull(ByteSource& source, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = source.ReadSome(dst + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return EndOfStream(got);
    got += *r;
  }
  return Ok();
}

}  // namespace qb::rtmp
