// The client side of the RTMP handshake, on the raw socket before any chunk:
//   C0/S0  version (1)                                   = 3 from the client
//   C1/S1  time (4) | version (4, zero) | random (1528)  = 1536 bytes
//   C2/S2  time (4) | time2 (4) | random (1528)          = 1536 bytes
// The client sends C0 and C1, reads S0, S1 and S2, sends C2 (echoing S1's
// time and random part), then checks that S2 echoes C1's random part.
#pragma once

#include <array>
#include <cstdint>

#include "core/error.h"
#include "rtmp/io.h"

namespace qb::rtmp {

inline constexpr size_t kHandshakeRecordSize = 1536;
inline constexpr size_t kHandshakeRandomSize = 1528;

// Each step's failure is wrapped with its own text: "Failed to encode c0",
// "Failed to encode c1" (also when the random source fails), "Failed to
// decode s0", "Failed to decode s1", "Failed to decode s2", "Failed to encode
// c2". A wrong echo fails with "Random echo is not matched" after C2 was sent.
// Reads take exactly the handshake's bytes from `r`; any time limit is the
// source's.
Status HandshakeWithServer(ByteSource& r, ByteSink& w);

// Fills `out` from the kernel's cryptographically secure source without
// blocking (an uninitialised pool right after boot is an error, not a wait).
Status SecureRandom(uint8_t* out, size_t n);

}  // namespace qb::rtmp
