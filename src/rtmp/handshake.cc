/*
 * Runs the client side of the RTMP handshake over a byte source and sink, using kernel random
 * bytes for C1. C1's random part is filled in place inside its writer's buffer, so the same bytes
 * can be compared with S2's echo once C2 has gone out.
 */
#include "rtmp/handshake.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "core/byte_writer.h"
#include "core/text_format.h"
#include "rtmp/io.h"

namespace qb::rtmp {
namespace {

uint32_t UnixMillis32() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The cast keeps the low 32 bits, so the millisecond stamp wraps every 2^32 ms, about 49.7 days.
  return static_cast<uint32_t>(ms);
}

Status Send(ByteSink& w, const uint8_t* p, size_t n) {
  // WriteV may change the entries it is given, so a local iovec is built per call.
  iovec iov{const_cast<uint8_t*>(p), n};
  return w.WriteV(&iov, 1);
}

}  // namespace

Status SecureRandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, GRND_NONBLOCK);
    // EINTR retries without counting anything, and a short read only advances `got`.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error("getrandom: " + SystemErrorText(errno));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Status HandshakeWithServer(ByteSource& r, ByteSink& w) {
  const uint8_t c0 = 3;
  if (Status s = Send(w, &c0, 1); !s) return Error::WithContext("Failed to encode c0", s.error());

  const uint32_t c1_time = UnixMillis32();
  ByteWriter c1(kHandshakeRecordSize);
  c1.put_u32(c1_time);
  // The 4-byte time, the 4-byte zero version and 1528 bytes of room make the 1536-byte record
  // (4+4+1528). The random bytes are then written over the zeros starting at offset 8.
  c1.put_zeros(4 + kHandshakeRandomSize);
  uint8_t* const c1_random = c1.buffer().data() + 8;
  if (Status s = SecureRandom(c1_random, kHandshakeRandomSize); !s) {
    return Error::WithContext("Failed to encode c1", s.error());
  }
  if (Status s = Send(w, c1.bytes().data(), c1.size()); !s) {
    return Error::WithContext("Failed to encode c1", s.error());
  }

  uint8_t s0;
  if (Status s = ReadFull(r, &s0, 1); !s)
    return Error::WithContext("Failed to decode s0", s.error());
  std::array<uint8_t, kHandshakeRecordSize> s1;
  if (Status s = ReadFull(r, s1.data(), s1.size()); !s) {
    return Error::WithContext("Failed to decode s1", s.error());
  }
  std::array<uint8_t, kHandshakeRecordSize> s2;
  if (Status s = ReadFull(r, s2.data(), s2.size()); !s) {
    return Error::WithContext("Failed to decode s2", s.error());
  }

  ByteWriter c2(kHandshakeRecordSize);
  c2.put_u32(c1_time);
  c2.put_u32(UnixMillis32());
  // After C1's own time and the current time comes S1 from offset 8, which is its 1528-byte random
  // part, bringing C2 to 1536 bytes.
  c2.put_bytes(std::span<const uint8_t>(s1).subspan(8));
  if (Status s = Send(w, c2.bytes().data(), c2.size()); !s) {
    return Error::WithContext("Failed to encode c2", s.error());
  }

  // This check runs after C2 is sent, so a bad echo still leaves C2 on the wire. `c1_random` still
  // points into `c1`, which lives until return.
  if (std::memcmp(s2.data() + 8, c1_random, kHandshakeRandomSize) != 0) {
    return Error("Random echo is not matched");
  }
  return Ok();
}

}  // namespace qb::rtmp
