#include "readings/docker_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "tests/support/docker.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

const std::string docker_fixtures = test::fixture("docker/");

DockerEndpoint endpoint(std::map<std::string, std::string> env) {
  return docker_endpoint_from([&](const char* name) -> std::optional<std::string> {
    const auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  });
}

TEST(DockerEndpoint, FromTheEnvironment) {
  const DockerEndpoint d = endpoint({});
  EXPECT_EQ(d.http.unix_socket, "/var/run/docker.sock");
  EXPECT_FALSE(d.http.tls);
  EXPECT_EQ(d.api_prefix, "");

  const DockerEndpoint sock = endpoint({{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"}});
  EXPECT_EQ(sock.http.unix_socket, "/run/user/1000/docker.sock");

  const DockerEndpoint tcp = endpoint({{"DOCKER_HOST", "tcp://10.0.0.5"}});
  EXPECT_EQ(tcp.http.host, "10.0.0.5");
  EXPECT_EQ(tcp.http.port, "2375");
  EXPECT_EQ(tcp.http.unix_socket, "");

  const DockerEndpoint tls = endpoint({{"DOCKER_HOST", "tcp://nas:2376"},
                                       {"DOCKER_TLS_VERIFY", "1"},
                                       {"DOCKER_CERT_PATH", "/certs"},
                                       {"DOCKER_API_VERSION", "1.43"}});
  EXPECT_TRUE(tls.http.tls);
  EXPECT_EQ(tls.http.host, "nas");
  EXPECT_EQ(tls.http.port, "2376");
  EXPECT_EQ(tls.http.ca_file, "/certs/ca.pem");
  EXPECT_EQ(tls.http.key_file, "/certs/key.pem");
  EXPECT_EQ(tls.api_prefix, "/v1.43");
  EXPECT_EQ(endpoint({{"DOCKER_HOST", "tcp://nas"}, {"DOCKER_TLS_VERIFY", "1"}}).http.port, "2376");

  EXPECT_EQ(endpoint({{"DOCKER_HOST", "tcp://[::1]:2375"}}).http.host, "::1");
  EXPECT_EQ(endpoint({{"DOCKER_HOST", ""}}).http.unix_socket, "/var/run/docker.sock");
}

TEST(DockerEndpoint, MalformedValuesAreRefused) {
  for (const char* host : {"ssh://nas", "unix://relative.sock", "tcp://", "tcp://nas:port",
                           "tcp://nas:70000", "tcp://nas:2375/api", "/var/run/docker.sock"}) {
    EXPECT_THROW(endpoint({{"DOCKER_HOST", host}}), DockerError) << host;
  }
  EXPECT_THROW(endpoint({{"DOCKER_API_VERSION", "latest"}}), DockerError);
  EXPECT_THROW(endpoint({{"DOCKER_API_VERSION", "1.43/../x"}}), DockerError);
}

TEST(ParseContainerList, CapturedAnswers) {
  const auto list = parse_container_list(test::read_file(docker_fixtures + "containers.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(list->ids, (std::vector<std::string>{"8dfafdbc3a40", "9cd87474be90", "3176a2479c92"}));

  EXPECT_EQ(parse_container_list("[]")->count, 0u);
  EXPECT_EQ(parse_container_list("[1, \"x\", null, [], {}]")->count, 5u);
  for (const char* bad :
       {"", "{}", "{\"message\":\"page not found\"}", "[{]", "[1,", "null", "[] []", "\"[]\""}) {
    EXPECT_FALSE(parse_container_list(bad)) << bad;
  }
}

// Every container with its name and state, as the real engine listed them with ?all=1: one
// running, one that exited, one created and never started, one paused.
TEST(ParseContainerList, EveryContainerWithItsNameAndState) {
  const auto list = parse_container_list(test::read_file(docker_fixtures + "containers_all.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 4u);
  std::map<std::string, std::string> states;
  for (const ContainerEntry& e : list->entries) {
    EXPECT_EQ(e.id.size(), 64u) << e.name;
    states[e.name] = e.state;
  }
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"plex", "running"},
                                                        {"sonarr", "exited"},
                                                        {"fresh.one", "created"},
                                                        {"paused_app", "paused"}}));
  // The first name counts, an "Id" inside another object does not, and an element without an id
  // counts without an entry.
  const auto odd = parse_container_list(
      R"([{"Names":["/a","/b"],"Id":"1f","Labels":{"Id":"x","State":"y"},"State":"dead"},)"
      R"({"Names":[],"Id":"2e"},{"State":"running"}])");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->count, 3u);
  ASSERT_EQ(odd->entries.size(), 2u);
  EXPECT_EQ(odd->entries[0].id, "1f");
  EXPECT_EQ(odd->entries[0].name, "a");
  EXPECT_EQ(odd->entries[0].state, "dead");
  EXPECT_EQ(odd->entries[1].name, "");
  EXPECT_EQ(odd->entries[1].state, "");
  EXPECT_EQ(odd->ids, (std::vector<std::string>{"1f", "2e"}));
}

TEST(ParseContainerMemory, CapturedAnswers) {
  EXPECT_EQ(parse_container_memory(test::read_file(docker_fixtures + "stats_cgroup_v2.json")),
            52428800.0 - 31457280.0);
  EXPECT_EQ(parse_container_memory(test::read_file(docker_fixtures + "stats_cgroup_v1.json")),
            18874368.0 - 2097152.0);
  EXPECT_EQ(parse_container_memory(test::read_file(docker_fixtures + "stats_stopped.json")), 0.0);
  EXPECT_EQ(
      parse_container_memory(R"({"memory_stats":{"usage":100,"stats":{"inactive_file":500}}})"),
      100.0);
  EXPECT_FALSE(parse_container_memory("[]"));
  EXPECT_FALSE(parse_container_memory("{\"memory_stats\":"));
}

TEST(DockerClient, NothingListeningGivesAnAbsentCount) {
  test::TempDir dir;
  DockerClient client(endpoint({{"DOCKER_HOST", "unix://" + (dir.path() / "none.sock").string()}}));
  const Reading count = container_count(client);
  EXPECT_FALSE(count.present());
  EXPECT_NE(count.error.find("none.sock"), std::string::npos) << count.error;
  EXPECT_FALSE(containers_memory_mib(client).present());
}

TEST(FakeEngine, ContainerThatEndsBeforeItsStatsIsLeftOut) {
  const std::string v2 = test::read_file(docker_fixtures + "stats_cgroup_v2.json");
  test::FakeEngine engine({
      {"/containers/json", {200, R"([{"Id":"aa01"},{"Id":"bb02"},{"Id":"cc03"}])"}},
      {"/containers/aa01/stats?stream=false&one-shot=true", {200, v2}},
      {"/containers/cc03/stats?stream=false&one-shot=true", {200, v2}},
  });  // bb02 answers 404: it ended after the listing
  DockerClient client(endpoint({{"DOCKER_HOST", engine.docker_host()}}));
  EXPECT_EQ(std::get<long long>(container_count(client).value), 3);
  const Reading ram = containers_memory_mib(client);
  ASSERT_TRUE(ram.present()) << ram.error;
  EXPECT_EQ(std::get<double>(ram.value), 40.0);  // 2 x (50 MiB - 30 MiB inactive)
}

TEST(FakeEngine, FaultsGiveAbsentReadingsWithTheirCause) {
  struct Case {
    const char* name;
    std::map<std::string, test::FakeEngine::Answer> answers;
    const char* cause;
  };
  const Case cases[] = {
      {"server_error", {{"/containers/json", {500, R"({"message":"boom"})"}}}, "HTTP 500"},
      {"not_an_array", {{"/containers/json", {200, R"({"message":"hi"})"}}}, "JSON array"},
      {"truncated", {{"/containers/json", {200, R"([{"Id":"aa")"}}}, "JSON array"},
      {"silent", {{"/containers/json", {0, ""}}}, "imeout"},
  };
  for (const Case& c : cases) {
    test::FakeEngine engine(c.answers);
    DockerClient client(endpoint({{"DOCKER_HOST", engine.docker_host()}}),
                        std::chrono::milliseconds(300));
    const Reading count = container_count(client);
    EXPECT_FALSE(count.present()) << c.name;
    EXPECT_NE(count.error.find(c.cause), std::string::npos) << c.name << ": " << count.error;
    EXPECT_FALSE(containers_memory_mib(client).present()) << c.name;
  }
}

TEST(FakeEngine, IdThatIsNotHexNeverReachesAUrl) {
  test::FakeEngine engine({{"/containers/json", {200, R"([{"Id":"../../images/json?x"}])"}}});
  DockerClient client(endpoint({{"DOCKER_HOST", engine.docker_host()}}));
  const Reading ram = containers_memory_mib(client);
  EXPECT_FALSE(ram.present());
  EXPECT_NE(ram.error.find("not hexadecimal"), std::string::npos) << ram.error;
}

// Against the real engine.
class RealEngine : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::ensure_busybox_image(); }
  long long count() {
    const Reading r = container_count(client_);
    EXPECT_TRUE(r.present()) << r.error;
    return r.present() ? std::get<long long>(r.value) : -1;
  }
  test::ContainerLock lock_;
  DockerClient client_{docker_endpoint_from_environment()};
};

TEST_F(RealEngine, CountsRunningContainersOnly) {
  const long long before = count();
  ASSERT_EQ(before, test::running_containers());
  test::Container a, b, c;
  test::Container created("sleep 3600", false);
  EXPECT_EQ(count(), before + 3);
  b.stop();
  EXPECT_EQ(count(), before + 2);
}

TEST_F(RealEngine, TotalMemoryIsCloseToWhatDockerStatsShows) {
  // Each container keeps 8 MiB in its /dev/shm, which counts as its memory.
  test::Container a("dd if=/dev/zero of=/dev/shm/fill bs=1M count=8 2>/dev/null; sleep 3600");
  test::Container b("dd if=/dev/zero of=/dev/shm/fill bs=1M count=8 2>/dev/null; sleep 3600");
  ASSERT_TRUE(test::shell("sleep 1"));
  const Reading ours = containers_memory_mib(client_);
  ASSERT_TRUE(ours.present()) << ours.error;
  const double mib = std::get<double>(ours.value);
  EXPECT_GE(mib, 16.0);
  EXPECT_EQ(mib, std::round(mib * 10) / 10) << "one decimal";
  // docker stats prints e.g. "8.43MiB / 23.4GiB" per container.
  const std::string shown = test::shell_output(
      "docker stats --no-stream --format '{{.MemUsage}}' | awk '"
      "{v=$1; u=v; sub(/[0-9.]+/, \"\", u); sub(/[A-Za-z]+/, \"\", v);"
      " f=(u==\"GiB\")?1024:(u==\"KiB\"||u==\"kB\")?1/1024:(u==\"B\")?1/1048576:1;"
      " s+=v*f} END {printf \"%.3f\", s}'");
  const double theirs = std::stod(shown);
  EXPECT_NEAR(mib, theirs, std::max(1.0, theirs * 0.1)) << "docker stats: " << shown;
}

TEST_F(RealEngine, StoppedAndStartedAgain) {
  ASSERT_GE(count(), 0);
  test::stop_engine();
  const Reading down = container_count(client_);
  const Reading down_ram = containers_memory_mib(client_);
  test::start_engine();
  EXPECT_FALSE(down.present());
  EXPECT_NE(down.error.find("docker.sock"), std::string::npos) << down.error;
  EXPECT_FALSE(down_ram.present());
  test::Container a;
  EXPECT_EQ(count(), test::running_containers());
  EXPECT_GE(count(), 1);
}

}  // namespace
}  // namespace ombrin::readings
