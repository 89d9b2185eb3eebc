/*
 * Checks how a Docker endpoint is derived from environment values, how the engine's JSON answers
 * are parsed, and how counts, memory totals and look-ups by name come out of them. The parsing
 * tests use captured files and literal text and need no engine. The client tests send requests
 * through DockerClient, first to a FakeEngine with canned answers, then to a real engine that is
 * also driven through the docker command line. Failures are expected as absent readings or error
 * texts, and the tests search those texts for the cause. Tests on the shared real engine compare
 * against a baseline or a second source, since other containers may already exist there.
 */
#include "readings/docker/docker_engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "tests/support/docker.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

// Ends in a slash, so that the tests can append a bare file name to it.
const std::string docker_fixtures = test::fixture("docker/");

// Feeds a map to docker_endpoint_from in place of the process environment, so a test is unaffected
// by the DOCKER_* variables of the machine it runs on. A name missing from the map gives nullopt,
// while a name mapped to "" gives an empty string: unset and set-but-empty reach the code as two
// different inputs.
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

  // With no port in the address and no TLS, the port falls back to 2375. The socket path must be
  // empty here, because the default socket would otherwise still be named beside the host.
  const DockerEndpoint tcp = endpoint({{"DOCKER_HOST", "tcp://10.0.0.5"}});
  EXPECT_EQ(tcp.http.host, "10.0.0.5");
  EXPECT_EQ(tcp.http.port, "2375");
  EXPECT_EQ(tcp.http.unix_socket, "");

  // The API version becomes a path prefix with a leading "/v", and the certificate folder is
  // expanded to the separate files inside it.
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
  // The default port depends on TLS: the same address without a port gives 2375 in plain form and
  // 2376 once verification is on.
  EXPECT_EQ(endpoint({{"DOCKER_HOST", "tcp://nas"}, {"DOCKER_TLS_VERIFY", "1"}}).http.port, "2376");

  // The brackets only separate an IPv6 address from its port, so they are stripped from the host.
  EXPECT_EQ(endpoint({{"DOCKER_HOST", "tcp://[::1]:2375"}}).http.host, "::1");
  // A variable set to nothing counts as unset and gives the default socket, not an error.
  EXPECT_EQ(endpoint({{"DOCKER_HOST", ""}}).http.unix_socket, "/var/run/docker.sock");
}

TEST(DockerEndpoint, MalformedValuesAreRefused) {
  // In order: a scheme that is not supported, a socket path that is not absolute, no host, a port
  // that is no number, a port above 65535, a path after the port, and a path with no scheme at
  // all.
  for (const char* host : {"ssh://nas", "unix://relative.sock", "tcp://", "tcp://nas:port",
                           "tcp://nas:70000", "tcp://nas:2375/api", "/var/run/docker.sock"}) {
    EXPECT_THROW(endpoint({{"DOCKER_HOST", host}}), DockerError) << host;
  }
  // The version ends up in the path of requests, so only a number of the form 1.43 may pass;
  // "1.43/../x" would otherwise alter the path that follows it.
  EXPECT_THROW(endpoint({{"DOCKER_API_VERSION", "latest"}}), DockerError);
  EXPECT_THROW(endpoint({{"DOCKER_API_VERSION", "1.43/../x"}}), DockerError);
}

TEST(ParseContainerList, CapturedAnswers) {
  const auto list = parse_container_list(test::read_file(docker_fixtures + "containers.json"));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(list->ids, (std::vector<std::string>{"8dfafdbc3a40", "9cd87474be90", "3176a2479c92"}));

  EXPECT_EQ(parse_container_list("[]")->count, 0u);
  // The count is the number of elements of whatever type: a number, a string, null, an array and
  // an object make 5.
  EXPECT_EQ(parse_container_list("[1, \"x\", null, [], {}]")->count, 5u);
  // An error object from the engine must not read as zero containers, hence no value instead of a
  // count of 0. "null" and "\"[]\"" are valid JSON but no arrays, and "[] []" has text after a
  // complete array.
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
  // Collected by name, so the comparison does not depend on the order in which the engine listed
  // them.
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
  // Stops the test here if an entry is missing, because the lines below index both entries.
  ASSERT_EQ(odd->entries.size(), 2u);
  EXPECT_EQ(odd->entries[0].id, "1f");
  // The engine writes names with a leading slash, which the entry drops: "/a" becomes "a".
  EXPECT_EQ(odd->entries[0].name, "a");
  EXPECT_EQ(odd->entries[0].state, "dead");
  // An empty list of names or a missing state leaves an empty string, and the entry is kept for
  // its id.
  EXPECT_EQ(odd->entries[1].name, "");
  EXPECT_EQ(odd->entries[1].state, "");
  EXPECT_EQ(odd->ids, (std::vector<std::string>{"1f", "2e"}));
}

// What the engine's listing with no option holds, as the real engine (20.10) gave it beside
// ?all=1 for a container in each state: running, paused and restarting containers run for it.
TEST(ContainerCount, CountsWhatTheListingWithNoOptionGives) {
  // The empty state stands for an entry whose state was not given; it is not counted as running.
  for (const auto& [state, listed] : std::vector<std::pair<std::string, bool>>{{"running", true},
                                                                               {"paused", true},
                                                                               {"restarting", true},
                                                                               {"created", false},
                                                                               {"exited", false},
                                                                               {"dead", false},
                                                                               {"removing", false},
                                                                               {"", false}}) {
    EXPECT_EQ(listed_by_default(state), listed) << state;
  }
  // The flag says that the listing was made with ?all=1, so the states have to be filtered: the
  // file holds four containers and count_of must give 2. The ids must pass through the same
  // filter, or count and memory would speak of different containers.
  ContainerListing every;
  every.all = true;
  every.list = parse_container_list(test::read_file(docker_fixtures + "containers_all.json"));
  ASSERT_TRUE(every.list);
  // plex runs and paused_app is paused; sonarr exited and fresh.one was never started.
  EXPECT_EQ(std::get<long long>(count_of(every).value), 2);
  EXPECT_EQ(counted_ids(every),
            (std::vector<std::string>{
                "5339062ab28d4f8a91390d48c223158bf4d1b272b6ecaff5d15e614e7dbeb7a8",
                "2397dbc339e6e1cf6eb732a40d10fabba7e1871daea56b500f9f1be190197970"}));
}

// The container named exactly so: the filter as the engine takes it, URL-encoded, and the exact
// comparison of the names it lists.
TEST(ContainerNamed, TheFilterAndTheExactName) {
  // {"name":["^/db$"]}
  EXPECT_EQ(container_named_path("db"),
            "/containers/json?all=1&filters=%7B%22name%22%3A%5B%22%5E%2Fdb%24%22%5D%7D");
  // {"name":["^/a\\.b$"]}: the dot is a dot, not any character.
  EXPECT_EQ(container_named_path("a.b"),
            "/containers/json?all=1&filters=%7B%22name%22%3A%5B%22%5E%2Fa%5C%5C.b%24%22%5D%7D");
  // Both ids are 64 hexadecimal digits. The second one starts with "db", the name looked for, so a
  // match by id prefix instead of by name would show up in the cases below.
  const std::string id(64, 'd');
  const std::string other = "db" + std::string(62, '0');
  // The error is a part of the expected text, and "" means that no error may be given. Finding no
  // container is not an error: both the id and the error are then empty.
  struct Case {
    const char* name;
    std::string body;
    std::string id;
    const char* error;
  };
  const Case cases[] = {
      {"exact", R"([{"Id":")" + id + R"(","Names":["/db"]}])", id, ""},
      {"linked too", R"([{"Id":")" + id + R"(","Names":["/web/db","/db"]}])", id, ""},
      {"none", "[]", "", ""},
      {"another name only",
       R"([{"Id":")" + other + R"(","Names":["/db2"]},{"Id":")" + id + R"(","Names":["/web/db"]}])",
       "", ""},
      {"no names", R"([{"Id":")" + id + R"("}])", "", ""},
      {"not a listing", R"({"message":"page not found"})", "", "not a JSON array"},
      {"garbage", "[{", "", "not a JSON array"},
      {"two of one name",
       R"([{"Id":")" + id + R"(","Names":["/db"]},{"Id":")" + other + R"(","Names":["/db"]}])", "",
       "more than one"},
      {"short id", R"([{"Id":"dbdbdb","Names":["/db"]}])", "", "without its full id"},
      {"id not hex", R"([{"Id":")" + std::string(64, 'x') + R"(","Names":["/db"]}])", "",
       "without its full id"},
  };
  for (const Case& c : cases) {
    const ContainerFound found = parse_container_named(c.body, "db");
    // The id is compared in the failing cases too, so an answer with an error must not carry a
    // usable id. With two containers of one name, for example, neither is picked.
    EXPECT_EQ(found.id, c.id) << c.name;
    if (*c.error == '\0') {
      EXPECT_EQ(found.error, "") << c.name;
    } else {
      EXPECT_NE(found.error.find(c.error), std::string::npos) << c.name << ": " << found.error;
    }
  }
}

// Memory is the usage less the inactive file cache, in bytes: 50 MiB - 30 MiB = 20 MiB in the
// cgroup v2 capture and 18 MiB - 2 MiB = 16 MiB in the v1 one.
TEST(ParseContainerMemory, CapturedAnswers) {
  EXPECT_EQ(parse_container_memory(test::read_file(docker_fixtures + "stats_cgroup_v2.json")),
            52428800.0 - 31457280.0);
  EXPECT_EQ(parse_container_memory(test::read_file(docker_fixtures + "stats_cgroup_v1.json")),
            18874368.0 - 2097152.0);
  // A stopped container is a valid answer of 0 bytes, unlike the unreadable answers at the end,
  // which give no value.
  EXPECT_EQ(parse_container_memory(test::read_file(docker_fixtures + "stats_stopped.json")), 0.0);
  // When the inactive part is larger than the usage it is not subtracted: 100 stays 100 instead of
  // becoming -400.
  EXPECT_EQ(
      parse_container_memory(R"({"memory_stats":{"usage":100,"stats":{"inactive_file":500}}})"),
      100.0);
  EXPECT_FALSE(parse_container_memory("[]"));
  EXPECT_FALSE(parse_container_memory("{\"memory_stats\":"));
}

TEST(DockerClient, NothingListeningGivesAnAbsentCount) {
  test::TempDir dir;
  // The folder is new and nothing creates a socket in it, so the connection fails at once and the
  // error can be searched for the socket's name.
  DockerClient client(endpoint({{"DOCKER_HOST", "unix://" + (dir.path() / "none.sock").string()}}));
  const Reading count = container_count(client);
  EXPECT_FALSE(count.present());
  EXPECT_NE(count.error.find("none.sock"), std::string::npos) << count.error;
  EXPECT_FALSE(containers_memory_mib(client).present());
}

TEST(FakeEngine, ContainerThatEndsBeforeItsStatsIsLeftOut) {
  const std::string v2 = test::read_file(docker_fixtures + "stats_cgroup_v2.json");
  // Maps each request path, query included, to a status and a body. The stats paths must match
  // what the client sends to the letter, or the answer is not found.
  test::FakeEngine engine({
      {"/containers/json", {200, R"([{"Id":"aa01"},{"Id":"bb02"},{"Id":"cc03"}])"}},
      {"/containers/aa01/stats?stream=false&one-shot=true", {200, v2}},
      {"/containers/cc03/stats?stream=false&one-shot=true", {200, v2}},
  });  // bb02 answers 404: it ended after the listing
  DockerClient client(endpoint({{"DOCKER_HOST", engine.docker_host()}}));
  // The count comes from the listing alone, so it still includes bb02, which has no stats any
  // more.
  EXPECT_EQ(std::get<long long>(container_count(client).value), 3);
  const Reading ram = containers_memory_mib(client);
  ASSERT_TRUE(ram.present()) << ram.error;
  EXPECT_EQ(std::get<double>(ram.value), 40.0);  // 2 x (50 MiB - 30 MiB inactive)
}

// Each fault must make both the count and the memory absent, since both start from the listing.
TEST(FakeEngine, FaultsGiveAbsentReadingsWithTheirCause) {
  struct Case {
    const char* name;
    std::map<std::string, test::FakeEngine::Answer> answers;
    const char* cause;
  };
  // The "silent" case runs into the client's 300 ms limit. Its cause is written without the first
  // letter so that "Timeout" and "timeout" both match.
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

// Ids from the listing are put into the path of the stats request, where "../" and "?" would lead
// to another resource. Such an id makes the whole total absent, whereas a container that merely
// ended is left out of the sum.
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
  // Runs once before the first test of this suite, so the image is prepared before a test starts a
  // container.
  static void SetUpTestSuite() { test::ensure_busybox_image(); }
  // Uses EXPECT because the ASSERT macros need a function returning void. An absent reading gives
  // -1, which cannot be mistaken for a count.
  long long count() {
    const Reading r = container_count(client_);
    EXPECT_TRUE(r.present()) << r.error;
    return r.present() ? std::get<long long>(r.value) : -1;
  }
  test::ContainerLock lock_;
  DockerClient client_{docker_endpoint_from_environment()};
};

TEST_F(RealEngine, CountsRunningContainersOnly) {
  // Containers that already run on this engine are part of the baseline, so the later checks look
  // at differences only: three started give +3, the merely created one adds nothing, and stopping
  // b leaves +2.
  const long long before = count();
  ASSERT_EQ(before, test::running_containers());
  test::Container a, b, c;
  test::Container created("sleep 3600", false);
  EXPECT_EQ(count(), before + 3);
  b.stop();
  EXPECT_EQ(count(), before + 2);
}

// The count and the memory from the shared ?all=1 listing are those of the engine's listing with
// no option, which holds a paused container: its memory counts too.
TEST_F(RealEngine, TheSharedListingCountsAPausedContainerAsTheEngineDoes) {
  // One container in each relevant state. The paused one first writes 8 MiB to /dev/shm, which
  // makes its share of the memory recognisable.
  test::Container running, paused("dd if=/dev/zero of=/dev/shm/fill bs=1M count=8; sleep 3600");
  test::Container created("sleep 3600", false);
  test::Container exited("exit 3");
  // The second's wait lets dd finish and the third container exit; a pause that came too early
  // would freeze dd before the 8 MiB are written.
  ASSERT_TRUE(test::shell("sleep 1; docker pause " + paused.id() + " >/dev/null"));
  ContainerReadings shared(client_, std::string(cgroup_root), true);
  shared.begin_cycle();
  const Reading counted = shared.count();
  ASSERT_TRUE(counted.present()) << counted.error;
  EXPECT_EQ(std::get<long long>(counted.value), count());
  EXPECT_EQ(std::get<long long>(counted.value), test::running_containers());
  const Reading memory = shared.memory_mib();
  const Reading by_itself = containers_memory_mib(client_);
  // Resumed only after both memory readings are taken, and before the ASSERT lines, which could
  // leave the test and so skip this step.
  test::shell("docker unpause " + paused.id() + " >/dev/null");
  ASSERT_TRUE(memory.present()) << memory.error;
  ASSERT_TRUE(by_itself.present()) << by_itself.error;
  EXPECT_GE(std::get<double>(memory.value), 8.0) << "the paused container's 8 MiB";
  // The two totals are taken one after the other, so they may differ a little; 1 MiB is allowed.
  EXPECT_NEAR(std::get<double>(memory.value), std::get<double>(by_itself.value), 1.0);
}

// The engine takes a bare name as an id's prefix too; the control's look-up does not.
TEST_F(RealEngine, OnlyTheContainerNamedExactlyIsFound) {
  test::Container target;
  const std::string prefix = target.id().substr(0, 8);
  // The engine's own resolution of that string lands on the container whose id starts so.
  EXPECT_EQ(client_.get("/containers/" + prefix + "/json").status, 200);
  // The same string that the engine just resolved must find nothing here, and finding nothing is
  // no error.
  EXPECT_EQ(find_container(client_, prefix).id, "") << "no container is named " << prefix;
  EXPECT_EQ(find_container(client_, prefix).error, "");
  // The process id keeps the names of test runs at the same time apart. This name also ends in the
  // target's id prefix, so a loose match would have something to hit.
  const std::string name = "ombrin-" + std::to_string(::getpid()) + "-" + prefix;
  const std::string like = "ombrin-" + std::to_string(::getpid()) + "-a.b";
  // Both containers are created and not started, so they can only be found in a listing that
  // includes stopped ones. The second is named "...-a.bx", one character longer than the name
  // looked up first.
  ASSERT_TRUE(test::shell("docker create --network none --label ombrin-test=1 --name " + name +
                          " " + test::busybox_image +
                          " sleep 1 >/dev/null && docker create "
                          "--network none --label ombrin-test=1 --name " +
                          like + "x " + test::busybox_image + " sleep 1 >/dev/null"));
  const ContainerFound named = find_container(client_, name);
  // The first 64 characters are the full id; the cut drops the newline that ends the command's
  // output.
  const std::string id = test::shell_output("docker inspect -f '{{.Id}}' " + name).substr(0, 64);
  const ContainerFound dotted = find_container(client_, like);
  const ContainerFound dotted_whole = find_container(client_, like + "x");
  const std::string dotted_id =
      test::shell_output("docker inspect -f '{{.Id}}' " + like + "x").substr(0, 64);
  // No Container object owns these two, so they are removed by hand once everything needed from
  // them has been read.
  test::shell("docker rm -f " + name + " " + like + "x >/dev/null");
  EXPECT_EQ(named.error, "");
  EXPECT_EQ(named.id, id);
  EXPECT_NE(named.id, target.id());
  EXPECT_EQ(dotted.id, "") << "a.b does not name a.bx";
  EXPECT_EQ(dotted.error, "");
  EXPECT_EQ(dotted_whole.id, dotted_id) << "a name with a dot, as the engine's filter takes it";
}

TEST_F(RealEngine, TotalMemoryIsCloseToWhatDockerStatsShows) {
  // Each container keeps 8 MiB in its /dev/shm, which counts as its memory.
  test::Container a("dd if=/dev/zero of=/dev/shm/fill bs=1M count=8 2>/dev/null; sleep 3600");
  test::Container b("dd if=/dev/zero of=/dev/shm/fill bs=1M count=8 2>/dev/null; sleep 3600");
  // Gives dd time to fill both files before the memory is read.
  ASSERT_TRUE(test::shell("sleep 1"));
  const Reading ours = containers_memory_mib(client_);
  ASSERT_TRUE(ours.present()) << ours.error;
  const double mib = std::get<double>(ours.value);
  // Two containers with 8 MiB each make 16 MiB the least possible total.
  EXPECT_GE(mib, 16.0);
  EXPECT_EQ(mib, std::round(mib * 10) / 10) << "one decimal";
  // docker stats prints e.g. "8.43MiB / 23.4GiB" per container.
  const std::string shown = test::shell_output(
      "docker stats --no-stream --format '{{.MemUsage}}' | awk '"
      "{v=$1; u=v; sub(/[0-9.]+/, \"\", u); sub(/[A-Za-z]+/, \"\", v);"
      " f=(u==\"GiB\")?1024:(u==\"KiB\"||u==\"kB\")?1/1024:(u==\"B\")?1/1048576:1;"
      " s+=v*f} END {printf \"%.3f\", s}'");
  const double theirs = std::stod(shown);
  // The margin is 10% but at least 1 MiB, because the two figures are sampled at different
  // moments: around 20 MiB it is 2 MiB, around 5 MiB it stays 1 MiB.
  EXPECT_NEAR(mib, theirs, std::max(1.0, theirs * 0.1)) << "docker stats: " << shown;
}

// Stops the engine: an engine of its own, so that the others need not wait for it.
TEST(RealOwnEngine, StoppedAndStartedAgain) {
  test::PrivateEngine engine;
  DockerClient client(endpoint({{"DOCKER_HOST", engine.docker_host()}}));
  const auto count = [&] {
    const Reading r = container_count(client);
    EXPECT_TRUE(r.present()) << r.error;
    return r.present() ? std::get<long long>(r.value) : -1;
  };
  // Fails on the -1 of an absent reading, so the engine is stopped only after it has been seen to
  // answer.
  ASSERT_GE(count(), 0);
  engine.stop();
  // Both readings are taken while the engine is down and checked after it is started again. The
  // same client object is used throughout, so it has to recover from the failed requests.
  const Reading down = container_count(client);
  const Reading down_ram = containers_memory_mib(client);
  engine.start();
  EXPECT_FALSE(down.present());
  EXPECT_NE(down.error.find("docker.sock"), std::string::npos) << down.error;
  EXPECT_FALSE(down_ram.present());
  test::Container a("sleep 3600", true, engine.docker_host());
  EXPECT_EQ(count(), test::running_containers(engine.docker_host()));
  // Rules out that the two counts above agree only because both are 0.
  EXPECT_GE(count(), 1);
}

}  // namespace
}  // namespace ombrin::readings
