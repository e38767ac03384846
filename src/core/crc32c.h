// CRC-32C (Castagnoli polynomial, reflected, initial value and final xor
// 0xFFFFFFFF): the checksum of the spool's files, where it must catch torn
// and half-flushed writes after a power cut, not deliberate tampering.
#pragma once

#include <cstdint>
#include <span>

namespace qb {

// Continues a checksum over `bytes`: start with crc = 0, feed the data in any
// number of pieces, each call taking the previous call's result.
uint32_t ExtendCrc32c(uint32_t crc, std::span<const uint8_t> bytes);

inline uint32_t Crc32c(std::span<const uint8_t> bytes) { return ExtendCrc32c(0, bytes); }

}  // namespace qb
