// A buffered reader over a ByteSource that counts every byte it hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "rtmp/io.h"

namespace qb::rtmp {

class BufferedReader {
 public:
  // `buffer_size` bytes of read-ahead (at least 16).
  BufferedReader(ByteSource& source, size_t buffer_size);

  // Reads exactly `n` bytes. The end of the stream before the first byte
  // gives "EOF", after some bytes "unexpected EOF" (both kind kEndOfData).
  // Reads larger than the buffer go straight into `dst`.
  Status ReadFull(uint8_t* dst, size_t n);

 private:
  ByteSource& source_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Exactly `n` bytes from an unbuffered source, with the same end-of-stream
// errors; used for the handshake, whose bytes must not be read ahead.
Status ReadFull(ByteSource& source, uint8_t* dst, size_t n);

}  // namespace qb::rtmp
