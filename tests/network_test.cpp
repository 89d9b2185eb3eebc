/*
 * Checks network throughput, the parsing of /proc/net/dev and the boot time against files written
 * into temporary directories. NetworkTraffic keeps the previous counters and turns the difference
 * between two reads into megabits per second, so each test first makes a read that only sets the
 * baseline. The time of each read is passed in, which lets tests move seconds ahead without
 * sleeping. Machine builds the fake tree, net_dev the counter file, and shown turns both
 * directions into the text that would be published.
 */
#include "readings/host/network.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "mqtt/payload.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// /proc/net/dev with the byte counters of each interface (received, sent).
std::string net_dev(
    const std::vector<std::tuple<std::string, unsigned long long, unsigned long long>>& rows) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (const auto& [name, in, out] : rows) {
    // Names are right-aligned to six columns: eth0 gets two spaces. The min keeps a longer name
    // such as veth1a2b3c from wrapping the unsigned subtraction into a huge length. Received bytes
    // are the first number after the colon and sent bytes the ninth.
    text += std::string(6 - std::min<std::size_t>(6, name.size()), ' ') + name + ": " +
            std::to_string(in) + " 100 0 0 0 0 0 0 " + std::to_string(out) + " 90 0 0 0 0 0 0\n";
  }
  return text;
}

// A machine with a physical interface, a bond over two more, a bridge, lo and a veth: only the
// physical ones have a device.
struct Machine {
  Machine() {
    fs::create_directories(root.path() / "proc/net");
    for (const char* name : {"eth0", "eth1", "eth2", "bond0", "br0", "lo", "veth1a2b3c"}) {
      fs::create_directories(root.path() / "sys/class/net" / name);
    }
    fs::create_directories(root.path() / "sys/devices/pci0000:00/0000:00:1f.6");
    for (const char* name : {"eth0", "eth1", "eth2"}) {
      // The target is relative to the interface's own directory, three levels below sys, so the
      // link stays inside the temporary root. One device directory serves all three interfaces.
      fs::create_directory_symlink("../../../devices/pci0000:00/0000:00:1f.6",
                                   root.path() / "sys/class/net" / name / "device");
    }
  }
  // The interfaces that must not count move by different multiples of more, so including one by
  // mistake would change the total. No counter file exists until this is first called.
  void counters(unsigned long long eth0_in, unsigned long long eth0_out, unsigned long long more) {
    root.write("proc/net/dev", net_dev({{"lo", 5 * more, 5 * more},
                                        {"eth0", eth0_in, eth0_out},
                                        {"eth1", more, more},
                                        {"eth2", more, more},
                                        {"bond0", 2 * more, 2 * more},
                                        {"br0", 3 * more, 3 * more},
                                        {"veth1a2b3c", 7 * more, 7 * more}}));
  }
  test::TempDir root;
};

// An absent reading shows as an empty string, which keeps it distinct from a measured "0.0".
std::pair<std::string, std::string> shown(const Readings& r) {
  return {publish::payload(r.get("network_in")), publish::payload(r.get("network_out"))};
}

TEST(NetworkTraffic, PhysicalInterfacesOverTheTimeBetweenReads) {
  Machine m;
  NetworkTraffic traffic(m.root.path().string());
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  m.counters(1'000'000, 2'000'000, 10'000);
  const Readings first = traffic.read(t0);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(shown(first), std::make_pair(std::string(), std::string())) << "nothing to compare yet";

  // In 2 s: eth0 receives 2.5 MB and sends 0.5 MB, each bond member 1 MB either way. The bond,
  // the bridge, lo and the veth count nothing, though their counters move too.
  m.counters(3'500'000, 2'500'000, 1'010'000);
  // Received: 2.5 + 1 + 1 = 4.5 MB in 2 s, times 8 bits, is 18.0 Mbit/s. Sent: 0.5 + 1 + 1 = 2.5
  // MB gives 10.0.
  EXPECT_EQ(shown(traffic.read(t0 + 2s)), std::make_pair(std::string("18.0"), std::string("10.0")));

  // Nothing moves: 0.0, not absent.
  EXPECT_EQ(shown(traffic.read(t0 + 4s)), std::make_pair(std::string("0.0"), std::string("0.0")));
}

TEST(NetworkTraffic, ACounterThatGoesBackwardsGivesNoReadingThatCycle) {
  Machine m;
  NetworkTraffic traffic(m.root.path().string());
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  m.counters(5'000'000, 5'000'000, 0);
  traffic.read(t0);
  m.counters(1'000'000, 6'000'000, 0);  // the driver was reloaded
  const Readings r = traffic.read(t0 + 2s);
  // Only the received counter fell, yet both directions are left out for this cycle.
  EXPECT_EQ(shown(r), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(r.error, "") << "a reset counter is no fault";
  m.counters(1'250'000, 6'250'000, 0);
  // The read after the reset became the new baseline: 250,000 bytes in 2 s is 1.0 Mbit/s each way.
  EXPECT_EQ(shown(traffic.read(t0 + 4s)), std::make_pair(std::string("1.0"), std::string("1.0")));
}

TEST(NetworkTraffic, WhetherAnInterfaceIsPhysicalIsLookedUpOnce) {
  Machine m;
  NetworkTraffic traffic(m.root.path().string());
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  m.counters(0, 0, 0);
  traffic.read(t0);
  // The device link going away later changes nothing: the answer was kept.
  fs::remove(m.root.path() / "sys/class/net/eth0/device");
  // If eth0 were looked up again it would no longer count as physical, and its 250,000 bytes would
  // be missing from the result.
  m.counters(250'000, 0, 0);
  EXPECT_EQ(shown(traffic.read(t0 + 2s)).first, "1.0");
}

// Each container start adds an interface; what is known of those gone is forgotten, so memory
// stays flat under churn.
TEST(NetworkTraffic, WhatIsKnownFollowsTheFileUnderContainerChurn) {
  Machine m;
  NetworkTraffic traffic(m.root.path().string());
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  for (int i = 0; i < 50; ++i) {
    const std::string veth = "veth" + std::to_string(1000 + i);
    fs::create_directories(m.root.path() / "sys/class/net" / veth);
    m.root.write("proc/net/dev", net_dev({{"lo", 1, 1}, {"eth0", 1000u * i, 0}, {veth, 5, 5}}));
    EXPECT_EQ(traffic.read(t0 + i * 2s).error, "");
    // lo, eth0 and this round's veth make three. A growing number would mean that veths from
    // earlier rounds are still remembered.
    EXPECT_EQ(traffic.known_interfaces(), 3u) << veth;
  }
  m.root.write("proc/net/dev", net_dev({{"lo", 1, 1}, {"eth0", 0, 0}}));
  traffic.read(t0 + 200s);
  EXPECT_EQ(traffic.known_interfaces(), 2u);
}

TEST(NetworkTraffic, AMissingOrGarbledFileIsAFaultAndStartsAfresh) {
  Machine m;
  NetworkTraffic traffic(m.root.path().string());
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  // Machine creates proc/net but not the dev file, so this read fails to open it.
  const Readings missing = traffic.read(t0);
  EXPECT_NE(missing.error.find("proc/net/dev: No such file or directory"), std::string::npos)
      << missing.error;
  m.counters(0, 0, 0);
  traffic.read(t0 + 2s);
  m.root.write("proc/net/dev", "eth0: lots of bytes\n");
  EXPECT_NE(traffic.read(t0 + 4s).error.find("not in the format"), std::string::npos);
  m.counters(250'000, 0, 0);
  // Had the counters read at t0 + 2s survived the garbled read, this would show 250,000 bytes over
  // 4 s, or 0.5. The fault drops them, and this read only sets a new baseline.
  EXPECT_EQ(shown(traffic.read(t0 + 6s)).first, "") << "no comparison across a fault";
}

TEST(NetworkTraffic, NoPhysicalInterfaceAtAllIsSaid) {
  // What a container on a network of its own sees.
  test::TempDir root;
  fs::create_directories(root.path() / "proc/net");
  // The interface directories exist but hold no device link, so neither one counts as physical.
  fs::create_directories(root.path() / "sys/class/net/eth0");
  fs::create_directories(root.path() / "sys/class/net/lo");
  root.write("proc/net/dev", net_dev({{"lo", 1, 1}, {"eth0", 100, 100}}));
  NetworkTraffic traffic(root.path().string());
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  traffic.read(t0);
  root.write("proc/net/dev", net_dev({{"lo", 1, 1}, {"eth0", 200, 200}}));
  // A baseline exists and eth0 has moved, so the empty result comes from having no physical
  // interface, not from a first read.
  const Readings r = traffic.read(t0 + 2s);
  EXPECT_EQ(shown(r), std::make_pair(std::string(), std::string()));
  EXPECT_NE(r.error.find("no physical network interface"), std::string::npos) << r.error;
}

TEST(ParseNetDev, Forms) {
  EXPECT_FALSE(parse_net_dev(""));
  EXPECT_FALSE(parse_net_dev("hello\n"));
  // Three numbers stop short of the ninth, the sent bytes. The next row has enough numbers, so it
  // is the minus sign that gets it refused.
  EXPECT_FALSE(parse_net_dev(net_dev({}) + "eth0: 1 2 3\n"));
  EXPECT_FALSE(parse_net_dev(net_dev({}) + "eth0: -1 2 3 4 5 6 7 8 9 10\n"));
  // The largest unsigned 64-bit value must come through exactly, without passing through a signed
  // or floating type.
  const auto many = parse_net_dev(net_dev({{"eth0", 18446744073709551615ULL, 1}}));
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ((*many)[0].received, 18446744073709551615ULL);
  EXPECT_EQ((*many)[0].sent, 1u);
}

TEST(BootTime, IsoTimeInUtc) {
  EXPECT_EQ(iso_8601_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(iso_8601_utc(1797400000), "2026-12-16T05:46:40+00:00");
  // This is the last second that fits a four-digit year, and one more gives no value. At the other
  // end, the second before year 0000 is refused too.
  EXPECT_EQ(iso_8601_utc(253402300799LL), "9999-12-31T23:59:59+00:00");
  EXPECT_FALSE(iso_8601_utc(253402300800LL));
  EXPECT_FALSE(iso_8601_utc(-62167219201LL));

  test::TempDir proc;
  // boot_time takes the proc directory itself, so stat lies directly under it, whereas
  // NetworkTraffic takes the root above proc.
  proc.write("stat", "cpu  1 2 3 4\nintr 1 2 3\nctxt 99\nbtime 1797400000\nprocesses 7\n");
  EXPECT_EQ(publish::payload(boot_time(proc.path().string())), "2026-12-16T05:46:40+00:00");
  // An unreadable btime and a missing one are told apart by their error texts.
  proc.write("stat", "cpu  1 2 3 4\nbtime soon\n");
  EXPECT_NE(boot_time(proc.path().string()).error.find("btime is not a time"), std::string::npos);
  proc.write("stat", "cpu  1 2 3 4\n");
  EXPECT_NE(boot_time(proc.path().string()).error.find("no btime line"), std::string::npos);
  // The machine this runs on booted some time.
  EXPECT_TRUE(boot_time("/proc").present());
}

}  // namespace
}  // namespace ombrin::readings
