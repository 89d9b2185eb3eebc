#include "readings/docker/cgroup_cpu.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "readings/docker/cgroup_memory.hpp"
#include "readings/docker/docker_engine.hpp"
#include "tests/support/docker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

const std::string cgroup_fixtures = test::fixture("cgroup/");

// The same container under each layout of the engine's drivers: 8.541234567 s of processor time.
TEST(CgroupContainerCpu, EachLayoutOfTheEngine) {
  for (const char* layout : {"v2_systemd", "v2_cgroupfs", "v1_systemd", "v1_cgroupfs"}) {
    EXPECT_EQ(cgroup_container_cpu_usec(cgroup_fixtures + layout, "8dfafdbc3a40"), 8541234u)
        << layout;
  }
}

TEST(CgroupContainerCpu, NoGroupOrNoFigureIsNoReading) {
  // A group with memory accounting only, and a container that has no group at all.
  EXPECT_EQ(cgroup_container_cpu_usec(cgroup_fixtures + "v2_systemd", "9cd87474be90"),
            std::nullopt);
  EXPECT_EQ(cgroup_container_cpu_usec(cgroup_fixtures + "v2_systemd", "0123456789ab"),
            std::nullopt);
  test::TempDir root;
  root.write("docker/aa/cpu.stat", "user_usec 5\nsystem_usec 6\n");
  root.write("docker/bb/cpu.stat", "usage_usec lots\n");
  root.write("cpuacct/docker/cc/cpuacct.usage", "");
  for (const char* id : {"aa", "bb", "cc"}) {
    EXPECT_EQ(cgroup_container_cpu_usec(root.path().string(), id), std::nullopt) << id;
  }
}

TEST(ShareOfMachine, AllCoresAreAHundred) {
  struct Case {
    unsigned long long used_usec;
    double seconds;
    unsigned cores;
    std::optional<double> share;
  };
  const Case cases[] = {
      {120'000'000, 120.0, 4, 25.0},  // one core busy all the time
      {120'000'000, 120.0, 1, 100.0}, {0, 120.0, 4, 0.0},
      {1'234, 120.0, 2, 0.0},         {60'120'000, 120.0, 2, 25.1},
      {1'000, 0.0, 2, std::nullopt},  {1'000, 120.0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_of_machine(c.used_usec, c.seconds, c.cores), c.share)
        << c.used_usec << " us over " << c.seconds << " s on " << c.cores;
  }
}

// Against the real engine and the kernel's real groups: the group is where the engine's driver
// puts it, its figure is the engine's own, and a busy container makes one core's share.
TEST(RealCpuGroups, AgreeWithTheEngineAndABusyContainerTakesOneCore) {
  test::ensure_busybox_image();
  // Its own containers only, measured alone: beside the others that start only their own.
  test::ContainerLock lock(test::ContainerLock::Access::shared);
  test::Container busy("while :; do :; done");
  test::Container idle;
  DockerClient client(docker_endpoint_from_environment());
  ASSERT_TRUE(test::shell("sleep 0.5"));
  for (const std::string& id : {busy.id(), idle.id()}) {
    const auto before = cgroup_container_cpu_usec(std::string(cgroup_root), id);
    ASSERT_TRUE(before) << id << ": its group is not where the engine's driver puts it";
    const HttpAnswer stats = client.get("/containers/" + id + "/stats?stream=false&one-shot=true");
    ASSERT_EQ(stats.status, 200) << stats.error;
    const auto after = cgroup_container_cpu_usec(std::string(cgroup_root), id);
    ASSERT_TRUE(after);
    const auto json = nlohmann::json::parse(stats.body);
    const unsigned long long theirs =
        json["cpu_stats"]["cpu_usage"]["total_usage"].get<unsigned long long>() / 1000;
    EXPECT_LE(*before, theirs) << id;
    EXPECT_LE(theirs, *after) << id;
  }
  const unsigned cores = std::thread::hardware_concurrency();
  const auto share = [&](const std::string& id) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto u0 = cgroup_container_cpu_usec(std::string(cgroup_root), id);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto u1 = cgroup_container_cpu_usec(std::string(cgroup_root), id);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return share_of_machine(*u1 - *u0, seconds, cores).value_or(-1);
  };
  // At most one core of `cores`; the other tests running beside it may take part of that core.
  const double busy_share = share(busy.id());
  EXPECT_LE(busy_share, 100.0 / cores + 2.0);
  EXPECT_GT(busy_share, 100.0 / cores / 4);
  EXPECT_LT(share(idle.id()), 1.0);
}

}  // namespace
}  // namespace ombrin::readings
