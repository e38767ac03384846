// The system's network interfaces as the MAC discovery needs them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb {

struct NetInterface {
  std::string name;
  bool loopback = false;
  std::vector<uint8_t> hardware_address;  // empty when the link has none
};

// One entry per link, in the order the kernel reports them; empty when the
// list cannot be obtained.
std::vector<NetInterface> ListNetInterfaces();

// The first non-loopback interface whose hardware address is exactly 6 bytes,
// as 12 lowercase hex digits without separators; empty text when none
// qualifies. Interfaces that are down still count.
std::string FirstMac(const std::vector<NetInterface>& interfaces);

}  // namespace qb
