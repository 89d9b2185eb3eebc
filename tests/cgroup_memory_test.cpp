/*
 * Checks the memory figure of containers in three stages. Parsing and subtraction are tried on
 * literal values, then memory_of() and ContainerReadings on fixture trees beside a FakeEngine, and
 * last on the running engine and the kernel's own groups. The fake engine's request counts show
 * whether a figure came from a group or from the engine, since the values alone are meant to be
 * equal. The trees and the stored statistics therefore have to be changed together.
 */
#include "readings/docker/cgroup_memory.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "readings/docker/docker_engine.hpp"
#include "tests/support/docker.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

const std::string all_fixtures = test::fixture("");
// Paths are joined as plain strings, so each prefix has to end in its slash. It is built from
// all_fixtures and must stay below it, because the constants of one file are initialised in the
// order they are written.
const std::string cgroups = all_fixtures + "cgroup/";
constexpr double mib = 1024.0 * 1024.0;

// The container of the captured answers, whose group each layout tree holds.
const std::string id = "8dfafdbc3a40";
// The fake engine's routes and request counts are keyed by this whole string, query included, so
// it must equal what memory_of() asks for or the counts below would stay at 0.
std::string stats_path(const std::string& container) {
  return "/containers/" + container + "/stats?stream=false&one-shot=true";
}

// The expected figures are bytes: 50 MiB less 30 MiB is 20 * mib, or 20971520. A tree that does
// not exist gives nullopt, not zero, so a caller can tell "no group" from "no memory used".
TEST(CgroupContainerMemory, EachLayoutOfTheEngine) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"v2_systemd", 20 * mib},   // 50 MiB current, 30 MiB inactive_file
      {"v2_cgroupfs", 20 * mib},  //
      {"v1_systemd", 16 * mib},   // 18 MiB usage, 2 MiB total_inactive_file (not inactive_file)
      {"v1_cgroupfs", 16 * mib},  //
      {"no_such_tree", std::nullopt},
  };
  for (const auto& [tree, expected] : cases) {
    EXPECT_EQ(cgroup_container_memory(cgroups + tree, id), expected) << tree;
  }
  EXPECT_EQ(cgroup_container_memory(cgroups + "v2_systemd", "3176a2479c92"), std::nullopt)
      << "no group of that container";
  EXPECT_EQ(cgroup_container_memory(cgroups + "v2_systemd", "9cd87474be90"), std::nullopt)
      << "a group without memory.stat";
}

// The key has to match a whole word at the start of a line. "active_file" is the tail of both
// longer keys here, so a plain substring search would wrongly give 7 for it.
TEST(ParseMemoryStat, Lines) {
  const std::string_view stat = "inactive_file 7\ntotal_inactive_file 9\nfile 3\n";
  EXPECT_EQ(parse_memory_stat(stat, "inactive_file"), 7u);
  EXPECT_EQ(parse_memory_stat(stat, "total_inactive_file"), 9u);
  EXPECT_EQ(parse_memory_stat(stat, "active_file"), std::nullopt);
  EXPECT_EQ(parse_memory_stat("", "file"), std::nullopt);
  EXPECT_EQ(parse_memory_stat("file lots\n", "file"), std::nullopt);
  EXPECT_EQ(parse_memory_stat("file 12", "file"), 12u) << "no line break at the end";
}

// The arguments are usage, total_inactive_file and inactive_file. The total is subtracted when it
// is there and not above usage, else the plain figure under the same condition, else nothing:
// (100, 200, 30) skips 200 and gives 100 - 30 = 70, and (100, none, 500) stays at 100.
TEST(MemoryInUse, AsTheEnginesClientsCountIt) {
  EXPECT_EQ(memory_in_use(100, std::nullopt, 30), 70);
  EXPECT_EQ(memory_in_use(100, 20, 1), 80) << "v1: the hierarchical total counts";
  EXPECT_EQ(memory_in_use(100, 200, 30), 70) << "a v1 total above usage falls back";
  EXPECT_EQ(memory_in_use(100, std::nullopt, 500), 100) << "never below zero";
  EXPECT_EQ(memory_in_use(100, std::nullopt, std::nullopt), 100);
}

// Answers for DOCKER_HOST alone and reports other variables as unset, so the settings of the
// machine running the tests cannot lead the client to a real engine.
DockerEndpoint endpoint_of(const test::FakeEngine& engine) {
  return docker_endpoint_from([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "DOCKER_HOST") return engine.docker_host();
    return std::nullopt;
  });
}

// The kernel's figure and the engine's are the same figure: the payload must not tell which way
// it was taken.
TEST(ContainerMemory, SameFigureFromTheGroupAndFromTheEngine) {
  const std::pair<const char*, const char*> cases[] = {{"v2_systemd", "stats_cgroup_v2.json"},
                                                       {"v2_cgroupfs", "stats_cgroup_v2.json"},
                                                       {"v1_systemd", "stats_cgroup_v1.json"},
                                                       {"v1_cgroupfs", "stats_cgroup_v1.json"}};
  // Both readings use one listing and one client. The request counts add up over the engine's
  // life, so the check for 0 has to come before the reading that makes it 1.
  for (const auto& [tree, stats] : cases) {
    test::FakeEngine engine(
        {{"/containers/json", {200, R"([{"Id":")" + id + R"("}])"}},
         {stats_path(id), {200, test::read_file(all_fixtures + "docker/" + stats)}}});
    DockerClient client(endpoint_of(engine));
    const ContainerListing listing = list_containers(client);
    const Reading from_group = memory_of(client, listing, cgroups + tree);
    EXPECT_EQ(engine.requests(stats_path(id)), 0) << tree << ": the engine was asked";
    // A tree that does not exist leaves no group to read, which forces the way through the engine.
    const Reading from_engine = memory_of(client, listing, cgroups + "no_such_tree");
    EXPECT_EQ(engine.requests(stats_path(id)), 1) << tree;
    ASSERT_TRUE(from_group.present()) << tree << ": " << from_group.error;
    ASSERT_TRUE(from_engine.present()) << tree << ": " << from_engine.error;
    EXPECT_EQ(std::get<double>(from_group.value), std::get<double>(from_engine.value)) << tree;
  }
}

TEST(ContainerMemory, GroupsWhereTheyCanBeReadTheEngineForTheRest) {
  test::FakeEngine engine({
      {"/containers/json",
       {200, test::read_file(all_fixtures + "docker/containers.json")}},  // 8dfa…, 9cd8…, 3176…
      {stats_path("9cd87474be90"),
       {200, test::read_file(all_fixtures + "docker/stats_cgroup_v2.json")}},
  });  // 3176… has no group and answers 404: it ended after the listing
  DockerClient client(endpoint_of(engine));
  const Reading r = memory_of(client, list_containers(client), cgroups + "v2_systemd");
  ASSERT_TRUE(r.present()) << r.error;
  // In MiB: 20 from the group of 8dfa…, 20 from the engine's statistics for 9cd8…, whose group has
  // no memory.stat, and nothing for 3176…. The container that ended does not make the whole
  // reading fail.
  EXPECT_EQ(std::get<double>(r.value), 40.0);
  EXPECT_EQ(engine.requests(stats_path(id)), 0);
  EXPECT_EQ(engine.requests(stats_path("9cd87474be90")), 1);
  EXPECT_EQ(engine.requests(stats_path("3176a2479c92")), 1);
}

// No statistics route is given to the engine, so the 16 MiB can only come from the group. count()
// makes the listing and memory_mib() uses it up, which keeps the number of listings equal to the
// number of cycles.
TEST(ContainerReadings, OneListingServesBothMetricsOfACycle) {
  test::FakeEngine engine({{"/containers/json", {200, R"([{"Id":")" + id + R"("}])"}}});
  DockerClient client(endpoint_of(engine));
  ContainerReadings readings(client, cgroups + "v1_cgroupfs");
  for (int cycle = 1; cycle <= 3; ++cycle) {
    EXPECT_EQ(std::get<long long>(readings.count().value), 1);
    EXPECT_EQ(std::get<double>(readings.memory_mib().value), 16.0);
    EXPECT_EQ(engine.requests("/containers/json"), cycle);
  }
  // docker_count switched off: the memory reading lists for itself, every time.
  readings.memory_mib();
  readings.memory_mib();
  // Three cycles made 3 listings and the two memory readings without a count made one each, 3 + 2
  // = 5. A listing kept for longer would give a smaller number and stale containers.
  EXPECT_EQ(engine.requests("/containers/json"), 5);
}

// Against the real engine and the kernel's real groups.
class RealGroups : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The lock is a member, so it is taken before a
  // test's containers start and let go after they are destroyed at the end of the test body.
  static void SetUpTestSuite() { test::ensure_busybox_image(); }
  test::ContainerLock lock_;
  DockerClient client_{docker_endpoint_from_environment()};
};

TEST_F(RealGroups, EveryRunningContainerAgreesWithTheEnginesStatistics) {
  // Files in /dev/shm are held in memory and charged to the container, and they do not count as
  // inactive_file, so the 8 MiB stay in the figure. The long sleep keeps the container running
  // while it is read.
  test::Container a("dd if=/dev/zero of=/dev/shm/fill bs=1M count=8 2>/dev/null; sleep 3600");
  test::Container b;
  test::Container c("dd if=/dev/zero of=/dev/shm/fill bs=1M count=3 2>/dev/null; sleep 3600");
  ASSERT_TRUE(test::shell("sleep 1"));
  const ContainerListing listing = list_containers(client_);
  ASSERT_TRUE(listing.list) << listing.error;
  // At least 3, not exactly 3: the listing also holds whatever else runs on the machine, and the
  // loop checks those containers too.
  ASSERT_GE(listing.list->ids.size(), 3u);
  for (const std::string& container : listing.list->ids) {
    const auto ours = cgroup_container_memory(std::string(cgroup_root), container);
    ASSERT_TRUE(ours) << container << ": its group is not where the engine's driver puts it";
    const HttpAnswer stats = client_.get(stats_path(container));
    ASSERT_EQ(stats.status, 200) << stats.error;
    const auto theirs = parse_container_memory(stats.body);
    ASSERT_TRUE(theirs);
    // What a container's memory moves between two reads a second apart.
    EXPECT_NEAR(*ours, *theirs, 512 * 1024) << container;
  }
}

TEST_F(RealGroups, ContainerRemovedBetweenTheListingAndTheReadIsLeftOut) {
  test::Container a("dd if=/dev/zero of=/dev/shm/fill bs=1M count=8 2>/dev/null; sleep 3600");
  test::Container b("dd if=/dev/zero of=/dev/shm/fill bs=1M count=8 2>/dev/null; sleep 3600");
  ASSERT_TRUE(test::shell("sleep 1"));
  const ContainerListing listing = list_containers(client_);
  ASSERT_TRUE(listing.list) << listing.error;
  // The same listing serves both reads, so the second one still names b after it is gone.
  const Reading before = memory_of(client_, listing, std::string(cgroup_root));
  b.stop();  // removed: no group, and the engine answers 404
  const Reading after = memory_of(client_, listing, std::string(cgroup_root));
  ASSERT_TRUE(before.present()) << before.error;
  ASSERT_TRUE(after.present()) << after.error;
  // What the other listed containers use appears in both sums and cancels out, leaving the 8 MiB
  // that b wrote. The margin of 1.5 MiB covers b's own processes and small movements elsewhere.
  EXPECT_NEAR(std::get<double>(before.value) - std::get<double>(after.value), 8.0, 1.5);
}

}  // namespace
}  // namespace ombrin::readings
