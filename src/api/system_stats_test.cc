#include "api/system_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "child_process.h"  // TempDir

namespace qb {
namespace {

// A fake /proc: "stat", "meminfo" and "net/dev" under a temporary folder.
class ProcFixture {
 public:
  ProcFixture() { std::filesystem::create_directories(root() + "/net"); }
  const std::string& root() const { return dir_.path(); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(root() + "/" + name, std::ios::trunc) << text;
  }

 private:
  testing::TempDir dir_;
};

constexpr char kNetHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

std::string NetLine(const std::string& name, uint64_t rx_bytes, uint64_t rx_packets,
                    uint64_t tx_bytes, uint64_t tx_packets) {
  return "  " + name + ": " + std::to_string(rx_bytes) + " " + std::to_string(rx_packets) +
         " 0 0 0 0 0 0 " + std::to_string(tx_bytes) + " " + std::to_string(tx_packets) +
         " 0 0 0 0 0 0\n";
}

TEST(CollectStatsTest, TurnsTwoReadingsIntoPercentagesAndRates) {
  ProcFixture proc;
  // busy = total - idle - iowait: 200 of 1000, then 450 of 2000.
  proc.Write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1 1 1 1 1 1 1\n");
  proc.Write("meminfo", "MemTotal:       100000 kB\nMemFree:  5 kB\nMemAvailable:    25000 kB\n");
  const std::string others = NetLine("lo", 9, 9, 9, 9) + NetLine("eth0.100", 5, 5, 5, 5);
  proc.Write("net/dev", kNetHeader + others + NetLine("eth0", 1000, 10, 2000, 20));

  StatsSource source{proc.root(), [&] {
                       proc.Write("stat", "cpu  300 0 150 1400 150 0 0 0 0 0\n");
                       proc.Write("net/dev",
                                  kNetHeader + others + NetLine("eth0", 126000, 17, 2001, 20));
                     }};
  EXPECT_EQ(CollectStats(source).Encode(),
            "{\"cores\":" + std::to_string(ProcessorCount()) +
                ",\"cpu_percent\":25,\"mem_avail_kb\":25000,\"mem_total_kb\":100000,"
                "\"mem_used_pct\":75,\"net_iface\":\"eth0\",\"rx_mbps\":2,\"rx_pps\":14,"
                "\"tx_mbps\":0,\"tx_pps\":0}");
}

TEST(CollectStatsTest, CountersThatRunBackwardsOrStandStillReportZero) {
  ProcFixture proc;
  proc.Write("stat", "cpu  500 0 0 500 0\n");
  proc.Write("meminfo", "MemTotal: 100 kB\n");  // no MemAvailable: all in use
  proc.Write("net/dev", kNetHeader + NetLine("wlan0", 900000, 900, 900000, 900));
  StatsSource source{proc.root(), [&] {
                       // The interface was created anew; the processor counters did not move.
                       proc.Write("net/dev", kNetHeader + NetLine("wlan0", 10, 1, 10, 1));
                     }};
  const JsonTable t = CollectStats(source);
  EXPECT_EQ(std::get<double>(*t.Find("cpu_percent")), 0);
  EXPECT_EQ(std::get<double>(*t.Find("mem_used_pct")), 100);
  EXPECT_EQ(std::get<std::string>(*t.Find("net_iface")), "wlan0");
  EXPECT_EQ(std::get<double>(*t.Find("rx_mbps")), 0);
  EXPECT_EQ(std::get<double>(*t.Find("tx_mbps")), 0);
  EXPECT_EQ(std::get<int64_t>(*t.Find("rx_pps")), 0);
  EXPECT_EQ(std::get<int64_t>(*t.Find("tx_pps")), 0);
}

TEST(CollectStatsTest, MissingKernelFilesGiveZeros) {
  ProcFixture proc;
  const JsonTable t = CollectStats({proc.root() + "/absent", [] {}});
  EXPECT_EQ(t.Encode(),
            "{\"cores\":" + std::to_string(ProcessorCount()) +
                ",\"cpu_percent\":0,\"mem_avail_kb\":0,\"mem_total_kb\":0,\"mem_used_pct\":0,"
                "\"net_iface\":\"eth0\",\"rx_mbps\":0,\"rx_pps\":0,\"tx_mbps\":0,\"tx_pps\":0}");
}

TEST(RoundTest, RoundsHalfUpAndGivesZeroOutsideTheIntRange) {
  EXPECT_EQ(Round1(12.345), 12.3);
  EXPECT_EQ(Round1(12.35), 12.4);
  EXPECT_EQ(Round1(250.0 / 1000 * 100), 25);
  EXPECT_EQ(Round2(125000.0 * 8 * 2 / 1000000), 2);
  EXPECT_EQ(Round2(1.0 * 8 * 2 / 1000000), 0);
  EXPECT_EQ(Round2(0.125), 0.13);
  EXPECT_EQ(Round1(1e12), 0);
  EXPECT_EQ(Round2(NAN), 0);
}

TEST(PickIfaceTest, PrefersEth0ThenTheFirstPlainInterface) {
  ProcFixture proc;
  const struct {
    std::vector<std::string> names;
    std::string want;
  } cases[] = {
      {{"lo", "docker0", "veth12ab", "br-1f2e", "wlan0", "eth0"}, "eth0"},
      {{"lo", "docker0", "veth12ab", "br-1f2e", "wlan0", "eth1"}, "wlan0"},
      {{"lo"}, "eth0"},
      {{"eth0.100", "eth1"}, "eth0.100"},  // a VLAN of eth0 is not eth0
  };
  for (const auto& c : cases) {
    std::string text = kNetHeader;
    for (const auto& n : c.names) text += NetLine(n, 1, 1, 1, 1);
    proc.Write("net/dev", text);
    EXPECT_EQ(PickIface(proc.root()), c.want);
  }
  EXPECT_EQ(PickIface(proc.root() + "/absent"), "eth0");
}

TEST(ReadNetTest, TakesOnlyTheLineOfTheExactNameWithTenNumbers) {
  ProcFixture proc;
  proc.Write("net/dev", std::string(kNetHeader) + NetLine("eth0.100", 5, 5, 5, 5) +
                            "  eth1: 1 2 3 4 5 6 7 8 9\n" +     // nine numbers only
                            "eth0:7 x 0 0 0 0 0 0 8 9 0 0\n");  // no blank after ':'; x reads 0
  const NetReading eth0 = ReadNet(proc.root(), "eth0");
  EXPECT_EQ(eth0.rx_bytes, 7u);
  EXPECT_EQ(eth0.rx_packets, 0u);
  EXPECT_EQ(eth0.tx_bytes, 8u);
  EXPECT_EQ(eth0.tx_packets, 9u);
  const NetReading eth1 = ReadNet(proc.root(), "eth1");
  EXPECT_EQ(eth1.rx_bytes + eth1.tx_bytes, 0u);
  EXPECT_EQ(ReadNet(proc.root(), "").rx_bytes, 0u);
}

TEST(ReadCpuTest, AddsEveryNumberOfTheFirstLine) {
  ProcFixture proc;
  proc.Write("stat", "total 10 20 30 40 50 60 70 80 90 100 110 -5\ncpu 1 1 1 1 1\n");
  const CpuReading r = ReadCpuBusyTotal(proc.root());
  EXPECT_EQ(r.total, 660u);
  EXPECT_EQ(r.busy, 660u - 40 - 50);
  proc.Write("stat", "");
  EXPECT_EQ(ReadCpuBusyTotal(proc.root()).total, 0u);
}

TEST(ReadMemTest, ALaterLineReplacesAnEarlierOne) {
  ProcFixture proc;
  proc.Write("meminfo", "MemTotal: 10 kB\nMemTotal: 20 kB\nMemAvailable:\nMemAvailable: 7\n");
  const MemReading m = ReadMem(proc.root());
  EXPECT_EQ(m.total_kb, 20u);
  EXPECT_EQ(m.available_kb, 7u);
}

}  // namespace
}  // namespace qb
