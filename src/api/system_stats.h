// Live load of the device for the "stats" action: processor, memory and one
// network interface, from two readings of the kernel's counters half a
// second apart. Keeps no state between calls; calls may overlap freely.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "api/json_table.h"

namespace qb {

// Where the kernel's counters are read and how the pause between the two
// readings is spent. Production: "/proc" and a 500 ms sleep. Tests point
// `proc_root` at a fixture folder holding "stat", "meminfo" and "net/dev",
// and change the files during the pause.
struct StatsSource {
  std::string proc_root = "/proc";
  std::function<void()> pause;  // empty: sleep 500 ms
};

struct CpuReading {
  uint64_t busy = 0;   // clock ticks neither idle nor waiting for I/O
  uint64_t total = 0;  // all clock ticks
};

struct NetReading {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  uint64_t rx_packets = 0;
  uint64_t tx_packets = 0;
};

struct MemReading {
  uint64_t total_kb = 0;
  uint64_t available_kb = 0;
};

// The ten members "cores", "cpu_percent", "mem_avail_kb", "mem_total_kb",
// "mem_used_pct", "net_iface", "rx_mbps", "rx_pps", "tx_mbps", "tx_pps".
// A counter that ran backwards between the readings counts as no change.
JsonTable CollectStats(const StatsSource& source = {});

// The aggregate line of <root>/stat; zeros when it cannot be read.
CpuReading ReadCpuBusyTotal(const std::string& proc_root);
// The counters of `iface` in <root>/net/dev; zeros when the name is empty,
// the file cannot be read, no line belongs to it or the line is short.
NetReading ReadNet(const std::string& proc_root, std::string_view iface);
// "eth0" wherever it is listed, else the first interface that is not
// loopback, a container interface or a bridge, else "eth0".
std::string PickIface(const std::string& proc_root);
// "MemTotal:" and "MemAvailable:" of <root>/meminfo, in kB; a missing line
// reads 0.
MemReading ReadMem(const std::string& proc_root);

// Half-up rounding to one and two decimals. A value whose scaled form does
// not fit 32 bits gives 0.
double Round1(double x);
double Round2(double x);

// Logical processors this process may run on, counted once at start.
int ProcessorCount();

}  // namespace qb
