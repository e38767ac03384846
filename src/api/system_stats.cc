#include "api/system_stats.h"

#include <sched.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "api/text_scan.h"

namespace qb {
namespace {

constexpr auto kSamplePause = std::chrono::milliseconds(500);

int CountProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

// Counted during static initialisation, that is when the process starts.
const int kCores = CountProcessors();

// A decimal field as an unsigned 64-bit number; 0 when it is not one.
uint64_t ParseCounter(std::string_view field) {
  uint64_t v = 0;
  const auto res = std::from_chars(field.data(), field.data() + field.size(), v);
  if (res.ec != std::errc{} || res.ptr != field.data() + field.size()) return 0;
  return v;
}

// Difference of two readings of a counter; 0 when it ran backwards (an
// interface created anew, a driver counter that wrapped).
uint64_t Grown(uint64_t before, uint64_t after) { return after >= before ? after - before : 0; }

// The integer part of `x` as a 32-bit int; 0 when it has none in that range.
int32_t TruncateToInt32(double x) {
  if (!(x > static_cast<double>(std::numeric_limits<int32_t>::min()) - 1.0 &&
        x < static_cast<double>(std::numeric_limits<int32_t>::max()) + 1.0)) {
    return 0;
  }
  return static_cast<int32_t>(x);
}

}  // namespace

double Round1(double x) { return TruncateToInt32(x * 10 + 0.5) / 10.0; }
double Round2(double x) { return TruncateToInt32(x * 100 + 0.5) / 100.0; }

int ProcessorCount() { return kCores; }

CpuReading ReadCpuBusyTotal(const std::string& proc_root) {
  std::ifstream in(proc_root + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  const std::vector<std::string_view> fields = SplitFields(line);
  uint64_t total = 0, idle = 0, iowait = 0;
  for (size_t i = 1; i < fields.size(); ++i) {
    const uint64_t v = ParseCounter(fields[i]);
    total += v;
    if (i == 4) idle = v;
    if (i == 5) iowait = v;
  }
  return {total - idle - iowait, total};
}

NetReading ReadNet(const std::string& proc_root, std::string_view iface) {
  if (iface.empty()) return {};
  std::ifstream in(proc_root + "/net/dev");
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view line = TrimUnicodeSpace(raw);
    if (line.size() <= iface.size() || line.substr(0, iface.size()) != iface ||
        line[iface.size()] != ':') {
      continue;
    }
    const std::vector<std::string_view> f = SplitFields(line.substr(iface.size() + 1));
    if (f.size() < 10) return {};
    return {ParseCounter(f[0]), ParseCounter(f[8]), ParseCounter(f[1]), ParseCounter(f[9])};
  }
  return {};
}

std::string PickIface(const std::string& proc_root) {
  std::ifstream in(proc_root + "/net/dev");
  if (!in) return "eth0";
  std::string candidate;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string_view line = TrimUnicodeSpace(raw);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimUnicodeSpace(line.substr(0, colon));
    if (name == "eth0") return "eth0";
    if (candidate.empty() && name != "lo" && !name.starts_with("docker") &&
        !name.starts_with("veth") && !name.starts_with("br-")) {
      candidate = name;
    }
  }
  return candidate.empty() ? "eth0" : candidate;
}

MemReading ReadMem(const std::string& proc_root) {
  std::ifstream in(proc_root + "/meminfo");
  if (!in) return {};
  MemReading m;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::vector<std::string_view> f = SplitFields(raw);
    if (f.size() < 2) continue;
    if (f[0] == "MemTotal:") m.total_kb = ParseCounter(f[1]);
    if (f[0] == "MemAvailable:") m.available_kb = ParseCounter(f[1]);
  }
  return m;
}

JsonTable CollectStats(const StatsSource& source) {
  const std::string& root = source.proc_root;
  const std::string iface = PickIface(root);
  const CpuReading cpu1 = ReadCpuBusyTotal(root);
  const NetReading net1 = ReadNet(root, iface);
  if (source.pause) {
    source.pause();
  } else {
    std::this_thread::sleep_for(kSamplePause);
  }
  const CpuReading cpu2 = ReadCpuBusyTotal(root);
  const NetReading net2 = ReadNet(root, iface);

  double cpu = 0;
  if (cpu2.total > cpu1.total) {
    cpu = static_cast<double>(Grown(cpu1.busy, cpu2.busy)) /
          static_cast<double>(cpu2.total - cpu1.total) * 100;
  }
  const MemReading mem = ReadMem(root);
  double used = 0;
  if (mem.total_kb != 0) {
    used = static_cast<double>(Grown(mem.available_kb, mem.total_kb)) /
           static_cast<double>(mem.total_kb) * 100;
  }
  // Rates per second from a half-second interval: bytes x 8 bits x 2.
  const auto mbps = [](uint64_t before, uint64_t after) {
    return Round2(static_cast<double>(Grown(before, after)) * 8 * 2 / 1000000);
  };
  const auto pps = [](uint64_t before, uint64_t after) {
    return TruncateToInt32(static_cast<double>(Grown(before, after)) * 2);
  };

  JsonTable t;
  t.SetDouble("cpu_percent", Round1(cpu));
  t.SetInt("cores", kCores);
  t.SetUint("mem_total_kb", mem.total_kb);
  t.SetUint("mem_avail_kb", mem.available_kb);
  t.SetDouble("mem_used_pct", Round1(used));
  t.SetString("net_iface", iface);
  t.SetDouble("rx_mbps", mbps(net1.rx_bytes, net2.rx_bytes));
  t.SetDouble("tx_mbps", mbps(net1.tx_bytes, net2.tx_bytes));
  t.SetInt("rx_pps", pps(net1.rx_packets, net2.rx_packets));
  t.SetInt("tx_pps", pps(net1.tx_packets, net2.tx_packets));
  return t;
}

}  // namespace qb
