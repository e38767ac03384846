/*
 * Reads exact byte counts from a ByteSource and turns a zero-byte read into an end-of-stream
 * error. The class serves bytes from a read-ahead buffer that it refills whenever it runs empty;
 * the free function reads straight from the source, so nothing is read past the request.
 */
#include "rtmp/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace qb::rtmp {
namespace {

Error EndError(size_t got) {
  return Error(got == 0 ? "EOF" : "unexpected EOF", ErrorKind::kEndOfData);
}

}  // namespace

BufferedReader::BufferedReader(ByteSource& source, size_t buffer_size)
    : source_(source), buf_(std::max<size_t>(buffer_size, 16)) {}

Status BufferedReader::ReadFull(uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (begin_ < end_) {
      const size_t take = std::min(n - got, end_ - begin_);
      std::memcpy(dst + got, buf_.data() + begin_, take);
      begin_ += take;
      got += take;
      continue;
    }
    const size_t want = n - got;
    // A request at least as large as the buffer bypasses it and saves a copy. A smaller one
    // refills the whole buffer, so with 16 bytes a 4-byte read may pull in 16.
    const bool direct = want >= buf_.size();
    auto r = direct ? source_.ReadSome(dst + got, want) : source_.ReadSome(buf_.data(), buf_.size());
    if (!r) return r.error();
    // A zero-byte read means the stream ended; `got` tells whether part of this request had
    // already arrived.
    if (*r == 0) return EndError(got);
    if (direct) {
      got += *r;
    } else {
      begin_ = 0;
      end_ = *r;
    }
  }
  return Ok();
}

Status ReadFull(ByteSource& source, uint8_t* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = source.ReadSome(dst + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return EndError(got);
    got += *r;
  }
  return Ok();
}

}  // namespace qb::rtmp
