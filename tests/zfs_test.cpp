#include "readings/zfs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "publish/payload.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

namespace fs = std::filesystem;
using Shown = std::map<std::string, std::string>;

Shown zfs_shown(const NamedReadings& values) {
  Shown out;
  for (const auto& [name, r] : values) {
    out[std::string(name)] = publish::payload(r) + (r.error.empty() ? "" : "|" + r.error);
  }
  return out;
}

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
  ASSERT_EQ(::mkfifo((root.path() / tank).c_str(), 0644), 0);
  EXPECT_FALSE(zfs_pools_of(root.path().string()).contains("tank"));
  fs::remove(root.path() / tank);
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
  EXPECT_EQ(zfs_shown(arc.read().values).at("arc_hit_ratio"), "");
  root.write("spl/kstat/zfs/arcstats", later);
  EXPECT_EQ(zfs_shown(arc.read().values).at("arc_hit_ratio"), "90.0");
  // A table caught cut: the group's fault, and no ratio across it.
  root.write("spl/kstat/zfs/arcstats", later.substr(0, 200));
  EXPECT_EQ(arc.read().error, root.path().string() + "/spl/kstat/zfs/arcstats: not a kstat table");
  root.write("spl/kstat/zfs/arcstats", later);
  EXPECT_EQ(zfs_shown(arc.read().values).at("arc_hit_ratio"), "");
}

}  // namespace
}  // namespace ombrin::readings
