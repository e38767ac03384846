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
  // Writes all bytes of `iov[0..count)` in order, gathered, or fails. One
  // chunk (header and payload) is one call.
  virtual Status WriteV(const iovec* iov, int count) = 0;
  // Writes what the sink takes without waiting and returns how many bytes
  // that was (possibly 0), or fails. Never blocks.
  virtual Result<size_t> TryWriteV(const iovec* iov, int count) = 0;
  // True when bytes that TryWriteV counted as taken still wait in the sink's
  // own buffer (TLS records the socket did not take at once); Flush then
  // writes them, blocking. Plain sockets keep nothing back.
  virtual bool HasUnsent() const { return false; }
  virtual Status Flush() { return Ok(); }
};

// The end of a stream in the middle of a read that wanted more: "EOF" when it
// came before the read's first byte (`bytes_read` 0), "unexpected EOF" after
// some; both of kind kEndOfData.
Error EndOfStream(size_t bytes_read);

// Exactly `n` bytes from an unbuffered source, with EndOfStream's errors; used
// for the handshake, whose bytes must not be read ahead.
Status ReadFull(ByteSource& source, uint8_t* dst, size_t n);

}  // namespace qb::rtmp
