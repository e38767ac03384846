/*
 * Tests FirstMac on hand-built lists: empty, loopback only, a loopback ahead of a real link,
 * addresses of other lengths, and two qualifying links where order decides. It also checks
 * ListNetInterfaces on the live host. That list must include a loopback link, and any MAC taken
 * from it must be 12 lowercase hex digits.
 */
#include "core/net_interfaces.h"

#include <regex>

#include <gtest/gtest.h>

namespace qb {
namespace {

// Every interface gets the same name because FirstMac never reads it.
NetInterface Nif(bool loopback, std::vector<uint8_t> hw) {
  return NetInterface{"if", loopback, std::move(hw)};
}

TEST(FirstMACTest, PicksFirstNonLoopbackSixByteAddress) {
  const std::vector<uint8_t> eth0 = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  const std::vector<uint8_t> eth1 = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA};
  const struct {
    const char* name;
    std::vector<NetInterface> list;
    const char* want;
  } cases[] = {
      {"none", {}, ""},
      {"only loopback", {Nif(true, {0, 0, 0, 0, 0, 0})}, ""},
      {"loopback skipped", {Nif(true, eth1), Nif(false, eth0)}, "0a1b2c3d4e5f"},
      {"no or other-length addresses skipped",
       {Nif(false, {}), Nif(false, {1, 2, 3, 4}), Nif(false, std::vector<uint8_t>(8, 1)),
        Nif(false, eth1)},
       "ffeeddccbbaa"},
      {"first qualifying wins", {Nif(false, eth1), Nif(false, eth0)}, "ffeeddccbbaa"},
  };
  // The case name is streamed into the failure message, so a failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(FirstMac(c.list), c.want) << c.name;
}

TEST(ListNetInterfacesTest, ReportsLoopbackAndGivesAWellFormedMAC) {
  const auto list = ListNetInterfaces();
  bool saw_loopback = false;
  for (const auto& nif : list) saw_loopback = saw_loopback || nif.loopback;
  EXPECT_TRUE(saw_loopback) << "every Linux host has lo";
  const std::string mac = FirstMac(list);
  // An empty result passes because the host may have no non-loopback link with a six-byte address.
  EXPECT_TRUE(mac.empty() || std::regex_match(mac, std::regex("[0-9a-f]{12}"))) << mac;
}

}  // namespace
}  // namespace qb
