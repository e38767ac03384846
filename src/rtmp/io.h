// The byte streams under the RTMP client: where incoming bytes come from and
// where outgoing chunks go. Sockets implement both (rtmp/socket.h); tests and
// fuzzers substitute their own.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "core/error.h"

namespace qb::rtmp {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `max` (> 0) bytes into `dst`; returns how many, 0 at the end of
  // the stream. Blocks until at least one byte or the end has arrived.
  virtual Result<size_t> ReadSome(uint8_t* dst, size_t max) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all bytes of `iov[0..count)` in order, gathered, or fails; may
  // change the entries of `iov` while it works. The chunk writer hands over
  // two pieces per chunk (header, payload; the payload may be empty).
  virtual Status WriteV(iovec* iov, int count) = 0;
};

// The end of a stream in the middle of a read that wanted more: "EOF" when it
// came before the read's first byte (`bytes_read` 0), "unexpected EOF" after
// some; both of kind kEndOfData.
Error EndOfStream(size_t bytes_read);

// Exactly `n` bytes from an unbuffered source, with EndOfStream's errors; used
// for the handshake, whose bytes must not be read ahead.
Status ReadFull(ByteSource& source, uint8_t* dst, size_t n);

}  // namespace qb::rtmp
