/*
 * Checks how ZFS figures are read from a kstat directory tree and what the two-minute cycle makes
 * of them. Tests that change state copy a recorded tree into a temporary directory and rewrite its
 * files between reads. Two objects carry memory from one read to the next and so are kept for a
 * whole test: ArcStats has the previous counters for the hit ratio, and CycleState lets pools that
 * vanish be withdrawn.
 */
#include "readings/host/zfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "config/ini.hpp"
#include "mqtt/payload.hpp"
#include "publish/workers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

namespace fs = std::filesystem;
using Shown = std::map<std::string, std::string>;

// Gives a reading as its payload, followed by a bar and the error if it has one. An empty string
// therefore means no value and no complaint, while a bar with text after it means a fault to
// report.
Shown zfs_shown(const NamedReadings& values) {
  Shown out;
  for (const auto& [name, r] : values) {
    out[std::string(name)] = publish::payload(r) + (r.error.empty() ? "" : "|" + r.error);
  }
  return out;
}

// A null result is a failed read and fails the calling test, but the caller still gets an empty
// map and carries on. Having no pools is a success with an empty list.
std::map<std::string, Shown> zfs_pools_of(const std::string& root) {
  std::string why;
  const auto pools = read_zfs_pools(root, why);
  EXPECT_TRUE(pools) << why;
  std::map<std::string, Shown> out;
  for (const Member& m : pools.value_or(std::vector<Member>{})) out[m.name] = zfs_shown(m.values);
  return out;
}

const std::string zfs_online = test::fixture("zfs/two_pools_online");
const std::string zfs_degraded = test::fixture("zfs/tank_degraded");

TEST(ParseKstat, TheTableOrNothing) {
  const std::string arcstats = test::read_text(zfs_online + "/spl/kstat/zfs/arcstats");
  const auto table = parse_kstat(arcstats);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->at("hits"), 2187429163ULL);
  EXPECT_EQ(table->at("size"), 16608641736ULL);
  EXPECT_FALSE(table->contains("memory_available_bytes")) << "a negative figure is no count";
  EXPECT_EQ(table->size(), 120u);
  // The whole text is refused in these cases, rather than giving the rows that could be read. The
  // cut case ends partway through a row, as a file caught half written might.
  const std::pair<const char*, std::string> bad[] = {
      {"empty", ""},
      {"cut mid-line", arcstats.substr(0, arcstats.find("size ") + 10)},
      {"no header", arcstats.substr(arcstats.find("name "))},
      {"no column names", "13 1 0x01 1 56 1 2\nhits 4 12\n"},
      {"a row of two columns", "13 1 0x01 1 56 1 2\nname type data\nhits 12\n"},
      {"a pool's state", "ONLINE\n"},
  };
  for (const auto& [name, text] : bad) EXPECT_FALSE(parse_kstat(text)) << name;
}

// A pool going DEGRADED then ONLINE again: its health and its problem follow.
TEST(ZfsPools, HealthAndProblemOfEachPool) {
  EXPECT_EQ(zfs_pools_of(zfs_online),
            (std::map<std::string, Shown>{{"cache", {{"health", "ONLINE"}, {"problem", "OFF"}}},
                                          {"tank", {{"health", "ONLINE"}, {"problem", "OFF"}}}}));
  EXPECT_EQ(zfs_pools_of(zfs_degraded),
            (std::map<std::string, Shown>{{"cache", {{"health", "ONLINE"}, {"problem", "OFF"}}},
                                          {"tank", {{"health", "DEGRADED"}, {"problem", "ON"}}}}));

  test::TempDir root;
  fs::copy(zfs_online, root.path(), fs::copy_options::recursive);
  const std::string tank = "spl/kstat/zfs/tank/state";
  for (const char* state : {"FAULTED", "SUSPENDED", "ONLINE"}) {
    root.write(tank, std::string(state) + "\n");
    EXPECT_EQ(zfs_pools_of(root.path().string())["tank"].at("health"), state);
  }
  // Something that is not the kernel's file, such as a FIFO, is not waited on.
  fs::remove(root.path() / tank);
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain open would hang
  // here. The pool is left out, and the read as a whole still succeeds.
  ASSERT_EQ(::mkfifo((root.path() / tank).c_str(), 0644), 0);
  EXPECT_FALSE(zfs_pools_of(root.path().string()).contains("tank"));
  // Removed first, since opening the FIFO to write would block for want of a reader.
  fs::remove(root.path() / tank);
  // An unknown state is not passed on as health: the payload is empty, with an error that names
  // the file, while problem turns ON.
  root.write(tank, "SPLIT\n");
  EXPECT_EQ(zfs_pools_of(root.path().string())["tank"],
            (Shown{{"health", "|" + root.path().string() +
                                  "/spl/kstat/zfs/tank/state: 'SPLIT' is not a pool state"},
                   {"problem", "ON"}}));
}

// No ZFS module: no pool and no ARC reading, and nothing to say.
TEST(ZfsPools, NoZfsAtAll) {
  test::TempDir root;
  fs::create_directories(root.path() / "spl/kstat");  // the SPL without ZFS
  EXPECT_TRUE(zfs_pools_of(root.path().string()).empty());
  // A root that does not exist is treated like one without ZFS: an empty list, not a failed read,
  // which zfs_pools_of would report.
  EXPECT_TRUE(zfs_pools_of((root.path() / "nothing").string()).empty());
  ArcStats arc(root.path().string());
  const Readings r = arc.read();
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(zfs_shown(r.values), (Shown{{"arc_size", ""}, {"arc_hit_ratio", ""}}));
}

// The hit ratio over the time between two reads, from the differences of the counters.
TEST(ArcStats, SizeAndHitRatioBetweenReads) {
  test::TempDir root;
  fs::copy(zfs_online, root.path(), fs::copy_options::recursive);
  // 16608641736 / 1048576 is 15839.2, so the size is given in MiB. One object serves the whole
  // test, since the ratio needs the counters from the read before: 9000 / (9000 + 1000) gives
  // 90.0.
  ArcStats arc(root.path().string());
  // 16608641736 bytes; nothing to compare with yet.
  EXPECT_EQ(zfs_shown(arc.read().values), (Shown{{"arc_size", "15839.2"}, {"arc_hit_ratio", ""}}));
  // 9000 hits and 1000 misses since.
  const std::string later = test::read_text(zfs_degraded + "/spl/kstat/zfs/arcstats");
  root.write("spl/kstat/zfs/arcstats", later);
  EXPECT_EQ(zfs_shown(arc.read().values),
            (Shown{{"arc_size", "15839.2"}, {"arc_hit_ratio", "90.0"}}));
  // Nothing read meanwhile: no ratio to give.
  EXPECT_EQ(zfs_shown(arc.read().values).at("arc_hit_ratio"), "");
  // The module reloaded, its counters from zero: no ratio across it.
  root.write("spl/kstat/zfs/arcstats", test::read_text(zfs_online + "/spl/kstat/zfs/arcstats"));
  // The counters are now lower than at the last read, so no ratio is given, yet they become the
  // new base: the next read gives 90.0 again.
  EXPECT_EQ(zfs_shown(arc.read().values).at("arc_hit_ratio"), "");
  root.write("spl/kstat/zfs/arcstats", later);
  EXPECT_EQ(zfs_shown(arc.read().values).at("arc_hit_ratio"), "90.0");
  // A table caught cut: the group's fault, and no ratio across it.
  root.write("spl/kstat/zfs/arcstats", later.substr(0, 200));
  EXPECT_EQ(arc.read().error, root.path().string() + "/spl/kstat/zfs/arcstats: not a kstat table");
  root.write("spl/kstat/zfs/arcstats", later);
  EXPECT_EQ(zfs_shown(arc.read().values).at("arc_hit_ratio"), "");
}

// The two-minute cycle of [UNRAID] zfs, computed without a broker: a pool going DEGRADED and back
// ONLINE, then the module gone (no pool, an empty ARC, nothing said).
TEST(ZfsCycle, APoolDegradedThenOnlineThenNoZfs) {
  // The other metrics are off, and discovery too, so the cycle's list holds ZFS messages alone and
  // can be compared whole.
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = off\n[USAGE]\ncpu = off\nram = off\ngpu = off\n"
      "[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\ndisks = off\ndocker_count = off\n"
      "[UNRAID]\nzfs = on\n");
  test::TempDir root;
  fs::copy(zfs_online, root.path(), fs::copy_options::recursive);
  ArcStats arc(root.path().string());
  // No client is set: cycle_messages hands back the messages instead of sending them.
  publish::Context ctx;
  ctx.config = &config;
  ctx.topics = publish::Topics::for_host("tower");
  ctx.sources.zfs_arc = [&] { return arc.read(); };
  ctx.sources.zfs_pools = [&] {
    publish::Members m;
    // read is set when the pools could be listed, even if there are none, which keeps an empty
    // list apart from a failed read and its error.
    if (auto pools = read_zfs_pools(root.path().string(), m.error)) {
      m.read = true;
      m.list = std::move(*pools);
    }
    return m;
  };
  publish::CycleState state;
  const auto cycle = [&] {
    std::vector<std::string> out;
    for (const auto& o : publish::cycle_messages(ctx, publish::Cycle::two_minutes, state)) {
      out.push_back(o.topic + (o.kind == publish::Outgoing::Kind::reading ? " '" + o.payload + "'"
                                                                          : " withdrawn"));
    }
    return out;
  };
  const std::string p = "UnRAID/tower/";
  const auto pools = [&](const char* tank_health, const char* tank_problem) {
    return std::vector<std::string>{p + "zfs_pool/cache/health 'ONLINE'",
                                    p + "zfs_pool/cache/problem 'OFF'",
                                    p + "zfs_pool/tank/health '" + tank_health + "'",
                                    p + "zfs_pool/tank/problem '" + tank_problem + "'"};
  };
  testing::internal::CaptureStderr();
  std::vector<std::string> expected{p + "arc_size '15839.2'", p + "arc_hit_ratio ''"};
  for (const auto& line : pools("ONLINE", "OFF")) expected.push_back(line);
  EXPECT_EQ(cycle(), expected);

  root.write("spl/kstat/zfs/tank/state", "DEGRADED\n");
  root.write("spl/kstat/zfs/arcstats", test::read_text(zfs_degraded + "/spl/kstat/zfs/arcstats"));
  expected = {p + "arc_size '15839.2'", p + "arc_hit_ratio '90.0'"};
  for (const auto& line : pools("DEGRADED", "ON")) expected.push_back(line);
  EXPECT_EQ(cycle(), expected);

  root.write("spl/kstat/zfs/tank/state", "ONLINE\n");
  // arcstats was not rewritten this time, so hits and misses have not moved and there is no ratio.
  expected = {p + "arc_size '15839.2'", p + "arc_hit_ratio ''"};
  for (const auto& line : pools("ONLINE", "OFF")) expected.push_back(line);
  EXPECT_EQ(cycle(), expected);

  // The module unloaded: the pools go as members do, the ARC's payloads are empty.
  fs::remove_all(root.path() / "spl/kstat/zfs");
  const auto last = cycle();
  EXPECT_EQ(std::vector<std::string>(last.begin(), last.begin() + 2),
            (std::vector<std::string>{p + "arc_size ''", p + "arc_hit_ratio ''"}));
  // Compared as a set, so the order of the withdrawals is left open; the ARC's two lines must
  // still come first.
  EXPECT_EQ(std::set<std::string>(last.begin() + 2, last.end()),
            (std::set<std::string>{
                p + "zfs_pool/cache/health withdrawn", p + "zfs_pool/cache/problem withdrawn",
                p + "zfs_pool/tank/health withdrawn", p + "zfs_pool/tank/problem withdrawn"}));
  // A withdrawal is not repeated in the next cycle, while the ARC's empty payloads go out again.
  EXPECT_EQ(cycle(), (std::vector<std::string>{p + "arc_size ''", p + "arc_hit_ratio ''"}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no ZFS is nothing to say";
}

}  // namespace
}  // namespace ombrin::readings
