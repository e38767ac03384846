#include "rtmp/handshake.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "rtmp/buffered_reader.h"

namespace qb::rtmp {
namespace {

uint32_t UnixMillis32() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<uint32_t>(ms);
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

Status Send(ByteSink& w, const uint8_t* p, size_t n) {
  iovec iov{const_cast<uint8_t*>(p), n};
  return w.WriteV(&iov, 1);
}

}  // namespace

Status SecureRandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, GRND_NONBLOCK);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error(std::string("getrandom: ") + std::strerror(errno));
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Status HandshakeWithServer(ByteSource& r, ByteSink& w, const HandshakeConfig& config) {
  const uint8_t c0 = 3;
  if (Status s = Send(w, &c0, 1); !s) return Error::WithContext("Failed to encode c0", s.error());

  std::array<uint8_t, kHandshakeRecordSize> c1{};
  const uint32_t c1_time = UnixMillis32();
  PutU32(c1.data(), c1_time);
  if (Status s = SecureRandom(c1.data() + 8, kHandshakeRandomSize); !s) {
    return Error::WithContext("Failed to encode c1", s.error());
  }
  if (Status s = Send(w, c1.data(), c1.size()); !s) {
    return Error::WithContext("Failed to encode c1", s.error());
  }

  uint8_t s0;
  if (Status s = ReadFull(r, &s0, 1); !s) return Error::WithContext("Failed to decode s0", s.error());
  std::array<uint8_t, kHandshakeRecordSize> s1;
  if (Status s = ReadFull(r, s1.data(), s1.size()); !s) {
    return Error::WithContext("Failed to decode s1", s.error());
  }
  std::array<uint8_t, kHandshakeRecordSize> s2;
  if (Status s = ReadFull(r, s2.data(), s2.size()); !s) {
    return Error::WithContext("Failed to decode s2", s.error());
  }

  std::array<uint8_t, kHandshakeRecordSize> c2;
  PutU32(c2.data(), c1_time);
  PutU32(c2.data() + 4, UnixMillis32());
  std::memcpy(c2.data() + 8, s1.data() + 8, kHandshakeRandomSize);
  if (Status s = Send(w, c2.data(), c2.size()); !s) {
    return Error::WithContext("Failed to encode c2", s.error());
  }

  if (!config.SkipHandshakeVerification &&
      std::memcmp(s2.data() + 8, c1.data() + 8, kHandshakeRandomSize) != 0) {
    return Error("Random echo is not matched");
  }
  return Ok();
}

}  // namespace qb::rtmp
