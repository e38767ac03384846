/*
 * Checks the CRC-32C routine against published check values and checks that continuing a checksum
 * across any split point gives the checksum of the whole input.
 */
#include "core/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Builds an n-byte buffer whose byte i is at(i).
std::vector<uint8_t> Fill(size_t n, uint8_t (*at)(size_t)) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = at(i);
  return v;
}

TEST(Crc32cTest, MatchesTheStandardCheckValues) {
  // The common check value, and the iSCSI test vectors of RFC 3720 B.4.
  const struct {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t want;
  } cases[] = {
      {"empty", {}, 0x00000000u},
      {"123456789", Bytes("123456789"), 0xE3069283u},
      {"32 zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},
      {"32 x FF", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {"0..31", Fill(32, [](size_t i) { return static_cast<uint8_t>(i); }), 0x46DD794Eu},
      {"31..0", Fill(32, [](size_t i) { return static_cast<uint8_t>(31 - i); }), 0x113FDB5Cu},
  };
  for (const auto& c : cases) EXPECT_EQ(Crc32c(c.data), c.want) << c.name;
}

TEST(Crc32cTest, AnySplitGivesTheWholeChecksum) {
  // Long enough for the eight-byte steps and every tail length around them.
  const std::vector<uint8_t> data =
      Fill(100, [](size_t i) { return static_cast<uint8_t>(i * 37 + 11); });
  const uint32_t whole = Crc32c(data);
  const std::span<const uint8_t> all(data);
  // The cut runs from 0 to 100 inclusive, so both an empty first piece and an empty second piece
  // are tried, and the 8-byte loop meets every tail length.
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    EXPECT_EQ(ExtendCrc32c(Crc32c(all.first(cut)), all.subspan(cut)), whole) << cut;
  }
}

}  // namespace
}  // namespace qb
