// The real binary through broker outages, refusals and shut-down signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/startup.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"

namespace ombrin::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> every_metric = {
    "cpu", "ram", "gpu", "disks", "docker_count", "cpu_temperature", "gpu_temperature"};

bool every_state_since(const std::vector<Message>& m, std::size_t from) {
  for (const auto& metric : every_metric) {
    if (find(m, "UnRAID/" + this_host() + "/" + metric, from) < 0) return false;
  }
  return true;
}

std::string describe(const std::vector<Message>& m) {
  std::string out = std::to_string(m.size()) + " messages:\n";
  for (const auto& msg : m) out += msg.topic + " [" + msg.payload + "]\n";
  return out;
}

const Service::StandIns gpu = {{"nvidia-smi", "echo 37"}};

// A broker, a subscriber, and the service with every metric on, started.
class Outage : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.wait_started()); }
  static ServiceConfig config_for(const Broker& b) {
    ServiceConfig c;
    c.port = b.port();
    return c;
  }
  Broker broker;
  Subscriber sub{broker.port()};
  Service service{config_for(broker), gpu};
};

TEST_F(Outage, EveryMetricIsCurrentSoonAfterTheBrokerReturns) {
  ASSERT_TRUE(sub.wait_until([](const auto& m) { return every_state_since(m, 0); }, 10s));

  broker.stop();
  std::this_thread::sleep_for(20s);
  sub.clear();
  const auto back = std::chrono::steady_clock::now();
  broker.start();
  // The two-minute metrics are not due again for minutes: only the held messages bring them.
  EXPECT_TRUE(sub.wait_until([](const auto& m) { return every_state_since(m, 0); }, 12s))
      << describe(sub.messages()) << service.process().err();
  EXPECT_LT(std::chrono::steady_clock::now() - back, 12s);
  const std::string err = service.process().err();
  EXPECT_EQ(count_of(err, "connection lost"), 1) << err;
  EXPECT_EQ(count_of(err, "connection restored"), 1) << err;
}

TEST_F(Outage, BrokerRestartedManyTimesInARow) {
  for (int i = 0; i < 6; ++i) {
    broker.stop();
    std::this_thread::sleep_for(300ms);
    broker.start();
    std::this_thread::sleep_for(300ms);
  }
  sub.clear();
  EXPECT_TRUE(sub.wait_until(
      [](const auto& m) { return find(m, "UnRAID/" + this_host() + "/ram") >= 0; }, 15s));
  EXPECT_FALSE(service.process().wait(0ms)) << "the service stays up";
}

TEST(Refusal, ThenAcceptedAfterThePasswordFileIsReloaded) {
  Broker broker(Broker::Users{{"nas", "old-secret"}, {"watcher", "w"}});
  Subscriber sub(broker.port(), "watcher", "w");
  const ServiceConfig c = ServiceConfig::login(broker.port(), "nas", "new-secret");
  Service service(c, gpu);
  ASSERT_TRUE(service.wait_started());
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(sub.messages().empty());
  broker.set_credentials({{"nas", "new-secret"}, {"watcher", "w"}});
  EXPECT_TRUE(sub.wait_until([](const auto& m) { return every_state_since(m, 0); }, 15s));
  const std::string err = service.process().err();
  EXPECT_EQ(count_of(err, "refused the connection"), 1) << err;
  EXPECT_EQ(count_of(err, "connection restored"), 1) << err;
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

// The broker's name stops resolving while the broker is away, then resolves again: the service
// stays up, says so once, and publishes again. Its /etc/hosts is a file of the test's, bound in a
// mount namespace of the service's own.
TEST(Resolution, BrokerNameThatStopsResolving) {
  Broker broker;
  Subscriber sub(broker.port());
  TempDir dir;
  const auto hosts = dir.write("hosts", "127.0.0.1 localhost\n127.0.0.1 ombrin-broker.test\n");
  ServiceConfig c;
  c.broker = "ombrin-broker.test";
  c.port = broker.port();
  Service service(
      c, gpu, {},
      {"unshare", "-m", "/bin/sh", "-c", "mount --bind \"$1\" /etc/hosts && exec \"$2\" --start",
       "sh", hosts.string(), OMBRIN_BINARY});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  ASSERT_TRUE(sub.wait_until([](const auto& m) { return !m.empty(); }, 10s));

  dir.write("hosts", "127.0.0.1 localhost\n");  // same file, so the bound copy changes too
  broker.stop();
  std::this_thread::sleep_for(2s);
  broker.start();
  // The subscriber takes about a second to come back, and may then be handed again a message
  // whose acknowledgement the broker had not seen before it stopped.
  std::this_thread::sleep_for(2s);
  sub.clear();
  std::this_thread::sleep_for(5s);
  const auto after = sub.messages();
  EXPECT_TRUE(after.empty()) << "the broker is back, but its name does not resolve; got "
                             << after.front().topic;
  EXPECT_FALSE(service.process().wait(0ms)) << "the service stays up";
  dir.write("hosts", "127.0.0.1 localhost\n127.0.0.1 ombrin-broker.test\n");
  EXPECT_TRUE(sub.wait_until([](const auto& m) { return every_state_since(m, 0); }, 15s));
  const std::string err = service.process().err();
  EXPECT_EQ(count_of(err, "connection lost"), 1) << err;
  EXPECT_EQ(count_of(err, "connection restored"), 1) << err;
}

TEST(Secrets, PasswordIsNeitherInTheCommandLineNorInTheEnvironment) {
  Broker broker(Broker::Users{{"nas", "hunter2-pw"}});
  const ServiceConfig c = ServiceConfig::login(broker.port(), "nas", "hunter2-pw");
  Service service(c, gpu);
  ASSERT_TRUE(service.wait_started());
  const std::string proc = "/proc/" + std::to_string(service.process().pid());
  EXPECT_EQ(read_file(proc + "/cmdline").find("hunter2"), std::string::npos);
  EXPECT_EQ(read_file(proc + "/environ").find("hunter2"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service.process().out().find("hunter2"), std::string::npos);
  EXPECT_EQ(service.process().err().find("hunter2"), std::string::npos);
}

struct SignalCase {
  const char* name;
  int signal;
  std::string nvidia_smi;  // the stand-in's script
  std::string extra = "";  // further sections of config.ini
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class Shutdown : public testing::TestWithParam<SignalCase> {};

TEST_P(Shutdown, CleanExitWithinTwoSecondsLeavingNoChild) {
  const SignalCase& param = GetParam();
  Broker broker;
  ServiceConfig c;
  c.port = broker.port();
  c.extra = param.extra;
  Service service(c, {{"nvidia-smi", param.nvidia_smi}});
  ASSERT_TRUE(service.wait_started());
  std::this_thread::sleep_for(2500ms);
  const std::string marker = service.dir().path().string();
  service.process().signal(param.signal);
  const auto f = service.process().wait(2s);
  ASSERT_TRUE(f) << "still running 2 s after the signal";
  EXPECT_EQ(f->exit_status, 0) << f->err;
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(broker.log().find("Received DISCONNECT"), std::string::npos);
  EXPECT_FALSE(shell("pgrep -f '" + marker + "/tools/nvidia-sm[i]'")) << "a stand-in is left";
  // A reading cut off by the service's own end is no fault.
  EXPECT_EQ(f->err.find("gpu:"), std::string::npos) << f->err;
}

// The service connected to `broker`, which is then killed as a crash would end it.
struct BrokerGone {
  BrokerGone() : service(config(broker.port()), gpu) {
    EXPECT_TRUE(service.wait_started());
    EXPECT_TRUE(broker.wait_for_log("Sending CONNACK"));
    broker.kill();
  }
  static ServiceConfig config(int port) {
    ServiceConfig c;
    c.port = port;
    return c;
  }
  Broker broker;
  Service service;
};

// The broker gone and its port dropping every connection attempt: the reconnection hangs in the
// kernel's retries, and a stop still ends the process within two seconds.
TEST(StopWhileReconnecting, ToAnAddressThatDropsPackets) {
  BrokerGone gone;
  Service& service = gone.service;
  const Silent black_hole(gone.broker.port(), true);
  // The loss is seen, the first retry waits 1 s, then the connection attempt hangs.
  ASSERT_TRUE(eventually(
      [&] { return service.process().err().find("connection lost") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(2s);
  service.process().signal(SIGTERM);
  const auto f = service.process().wait(2s);
  ASSERT_TRUE(f) << "still running 2 s after the signal";
  EXPECT_EQ(f->exit_status, 0) << f->err;
}

// A broker that takes the connection and never answers: the attempt fails after its limit and is
// made again, so the service comes back when the real broker does, rather than waiting on the
// silent connection.
TEST(StopWhileReconnecting, ABrokerThatNeverAnswersIsAFailedAttempt) {
  BrokerGone gone;
  Service& service = gone.service;
  Silent mute(gone.broker.port(), false);
  std::this_thread::sleep_for(3s);
  mute.stop_listening();
  gone.broker.start();
  EXPECT_TRUE(eventually(
      [&] { return service.process().err().find("connection restored") != std::string::npos; },
      20s))
      << service.process().err();
}

// libmosquitto's sockets are not close-on-exec: a tool that inherited them could write into the
// broker connection, and would hold it half-open after the service was killed.
TEST(Tools, AHangingToolHoldsOnlyItsStandardStreams) {
  Broker broker;
  ServiceConfig c;
  c.port = broker.port();
  Service service(c, {{"nvidia-smi", "echo $$ > \"$0.pid\"; exec sleep 60"}});
  ASSERT_TRUE(service.wait_started());
  const auto pid_file = service.dir().path() / "tools" / "nvidia-smi.pid";
  std::string proc;
  for (int i = 0; i < 500 && proc.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    const std::string pid = read_file(pid_file);
    if (!pid.empty() &&
        read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/comm") == "sleep\n") {
      proc = "/proc/" + pid.substr(0, pid.find('\n'));
    }
  }
  ASSERT_FALSE(proc.empty()) << "the stand-in did not start";
  // sleep opens its locale files as it starts; what it inherited stays open for good.
  std::this_thread::sleep_for(300ms);
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
    fds.push_back(e.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  std::string targets;
  for (const auto& fd : fds)
    targets += fd + " -> " + std::filesystem::read_symlink(proc + "/fd/" + fd).string() + "\n";
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << targets;
  EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0"), "/dev/null");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Shutdown,
    testing::Values(SignalCase{"term_while_sleeping", SIGTERM, "echo 37"},
                    SignalCase{"int_while_sleeping", SIGINT, "echo 37"},
                    SignalCase{"term_during_hung_tool", SIGTERM, "while :; do sleep 1; done"},
                    SignalCase{"int_during_hung_tool", SIGINT, "while :; do sleep 1; done"},
                    // The two-minute worker waiting on Unraid's folders.
                    SignalCase{"term_while_watching", SIGTERM, "echo 37",
                               "[UNRAID]\narray = on\nhealth = on\nlive = on\nnotifications = "
                               "on\nstate_dir = " +
                                   fixture("emhttp/server") +
                                   "\nnotifications_dir = " + fixture("notifications") + "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrin::test
