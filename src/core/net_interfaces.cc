/*
 * Lists the host's network links from getifaddrs and turns the first usable hardware address into
 * hex text. ListNetInterfaces keeps only AF_PACKET entries, so each link gives one record with its
 * name, loopback flag and address bytes. FirstMac scans any such list in order and needs nothing
 * else from the system.
 */
#include "core/net_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

namespace qb {

std::vector<NetInterface> ListNetInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return {};
  // The list is freed with freeifaddrs on each return path, including the normal end of the loop.
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> list(raw, &::freeifaddrs);
  std::vector<NetInterface> out;
  // Every link appears once with an AF_PACKET address (its hardware address),
  // in link order; the AF_INET/AF_INET6 entries of the same links follow.
  for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface nif;
    nif.name = a->ifa_name != nullptr ? a->ifa_name : "";
    nif.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // The reported length is clamped to the size of sll_addr, so a larger sll_halen cannot read
    // past the array.
    const size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    nif.hardware_address.assign(ll->sll_addr, ll->sll_addr + len);
    out.push_back(std::move(nif));
  }
  return out;
}

std::string FirstMac(const std::vector<NetInterface>& interfaces) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& nif : interfaces) {
    if (nif.loopback || nif.hardware_address.size() != 6) continue;
    std::string mac;
    for (const uint8_t b : nif.hardware_address) {
      // The high nibble comes first: byte 0x2C gives kHex[2] then kHex[12], which is "2c".
      mac.push_back(kHex[b >> 4]);
      mac.push_back(kHex[b & 0xF]);
    }
    return mac;
  }
  return "";
}

}  // namespace qb
