// The real binary against a real broker: start-up sequence, command line and banner.
#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "app/cli.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"

namespace ombrin::test {
namespace {

using namespace std::chrono_literals;

const std::string help = app::help_text();
// `version_line` has no line break of its own, and the expected output is compared byte for byte.
const std::string version = app::version_line() + "\n";

// The expected banner for a default configuration, with PORT as a placeholder because the broker's
// port is known only at run time. `send_discovery` is a parameter because the banner repeats the
// value as it was written. "Application started" is not part of it, so tests of a refused start
// can use it as it is.
std::string banner(const std::string& send_discovery) {
  return "Config loaded.\n"
         "----------------------------------------\n"
         "MQTT.broker: 127.0.0.1\n"
         "MQTT.port: PORT\n"
         "MQTT.user: \n"
         "MQTT.send_discovery: " +
         send_discovery +
         "\n"
         "----------------------------------------\n"
         "USAGE.cpu: on\n"
         "USAGE.ram: on\n"
         "USAGE.gpu: on\n"
         "----------------------------------------\n"
         "TEMPERATURE.cpu: on\n"
         "TEMPERATURE.gpu: on\n"
         "----------------------------------------\n"
         "STATS.disks: on\n"
         "STATS.docker_count: on\n"
         "----------------------------------------\n";
}

std::string with_port(std::string text, int port) {
  // Replaces the first "PORT" only; the key in "MQTT.port" is in small letters and does not match.
  // The text must hold the placeholder, as `replace` throws for a position that was not found.
  text.replace(text.find("PORT"), 4, std::to_string(port));
  return text;
}

// Gives each test a fresh broker and an empty directory. The binary looks for config.ini in its
// working directory, so every run has to have `cwd` set to `dir_`.
class Startup : public testing::Test {
 protected:
  // Runs the binary to its end in a directory holding `config_text`.
  Finished run_with(const std::string& config_text, std::vector<std::string> args,
                    ProcessOptions options = {}, std::chrono::milliseconds limit = 20s) {
    dir_.write("config.ini", config_text);
    options.cwd = dir_.path();
    // The binary becomes the first element, so callers pass only its arguments. A run that is
    // still going at `limit` comes back with exit status -1, which some tests below use as a sign
    // that the service kept running.
    args.insert(args.begin(), OMBRIN_BINARY);
    return run(args, options, limit);
  }
  ServiceConfig config() {
    ServiceConfig c;
    c.port = broker_.port();
    return c;
  }
  Broker broker_;
  TempDir dir_;
};

struct CommandCase {
  std::vector<std::string> args;
  int exit_status;
  std::string out;           // exact standard output
  // The empty default is found in any text, so a case without it makes no demand on the error
  // stream.
  const char* err_has = "";  // part of the error stream
};

TEST_F(Startup, CommandLine) {
  // The version ends with status 1 and wins over `--start`, while help wins over both with status
  // 0. Long options may be shortened, as in `--v`, but are case-sensitive. No arguments at all
  // print the help with status 1, and what can't be understood ends with 2.
  const CommandCase cases[] = {
      {{}, 1, help},
      {{"--version"}, 1, version},
      {{"--version", "--start"}, 1, version},
      {{"--v"}, 1, version},
      {{"-h"}, 0, help},
      {{"--h"}, 0, help},
      {{"-h", "--version"}, 0, help},
      {{"--start", "--help"}, 0, help},
      {{"--START"}, 2, "", "unrecognized arguments: --START"},
      {{"--start=1"}, 2, "", "ignored explicit argument"},
      {{"extra"}, 2, "", "usage: ombrin [-h] [--start] [--version]\n"},
  };
  for (const CommandCase& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Finished f = run_with(config().text(), c.args);
    EXPECT_EQ(f.exit_status, c.exit_status) << shown << f.err;
    EXPECT_EQ(f.out, c.out) << shown;
    EXPECT_NE(f.err.find(c.err_has), std::string::npos) << shown << f.err;
  }
}

TEST_F(Startup, BannerByteForByteThenRunsUntilTerminated) {
  std::string text = config().text();
  // 19 is the length of "send_discovery = on". The key is accepted in capitals, and the banner has
  // to show its usual name with the value "TRUE" as written.
  text.replace(text.find("send_discovery = on"), 19, "SEND_DISCOVERY = TRUE");
  dir_.write("config.ini", text);
  ProcessOptions options;
  options.cwd = dir_.path();
  Process p({OMBRIN_BINARY, "--start"}, options);
  const std::string expected = with_port(banner("TRUE"), broker_.port()) + "Application started\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Stops as soon as enough bytes have come; the deadline keeps a service that prints too little
  // from blocking the test.
  while (p.out().size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // A little longer, so that output beyond the expected text would arrive and break the equality
  // below.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(p.out(), expected);
  EXPECT_FALSE(p.wait(500ms)) << "a started service does not end by itself";
  p.signal(SIGTERM);
  const auto f = p.wait(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->exit_status, 0);
}

TEST(Banner, MultiLineValueIsPrintedWithItsLineBreaks) {
  ServiceConfig c;
  // The indented second line continues the value. The banner prints it without its indentation.
  c.user = "first\n  second";
  char* text = nullptr;
  std::size_t size = 0;
  // Lets the banner be printed into memory without starting the binary. `text` and `size` are
  // reliable only after the stream is flushed or closed, hence the fclose before they are read,
  // and the buffer belongs to the caller, who frees it.
  std::FILE* out = open_memstream(&text, &size);
  const config::Config parsed = config::Config::parse(c.text());
  app::print_application_started(parsed, app::StartSettings(parsed), out);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  EXPECT_NE(printed.find("\nMQTT.user: first\nsecond\nMQTT.send_discovery: on\n"),
            std::string::npos)
      << printed;
  EXPECT_TRUE(printed.ends_with("\nApplication started\n"));
}

// Every metric's switch is checked before the banner's last line, the one the banner leaves out
// too.
TEST(Banner, EveryMetricSwitchIsCheckedBeforeTheLastLine) {
  using Field = std::string ServiceConfig::*;
  // The first seven switches are reached through a pointer to a string member. The row with
  // nullptr stands for `docker_total_ram`, which is set by name in the loop.
  const std::pair<Field, const char*> switches[] = {
      {&ServiceConfig::usage_cpu, "[USAGE], key 'cpu'"},
      {&ServiceConfig::usage_ram, "[USAGE], key 'ram'"},
      {&ServiceConfig::usage_gpu, "[USAGE], key 'gpu'"},
      {&ServiceConfig::temperature_cpu, "[TEMPERATURE], key 'cpu'"},
      {&ServiceConfig::temperature_gpu, "[TEMPERATURE], key 'gpu'"},
      {&ServiceConfig::disks, "[STATS], key 'disks'"},
      {&ServiceConfig::docker_count, "[STATS], key 'docker_count'"},
      {nullptr, "[STATS], key 'docker_total_ram'"},
  };
  for (const auto& [field, named] : switches) {
    ServiceConfig c;
    if (field != nullptr) {
      c.*field = "maybe";
    } else {
      c.docker_total_ram = "maybe";
    }
    // Parsing stands outside the try block: a bad switch is still valid configuration text, and
    // the refusal has to come from the steps after it.
    const config::Config parsed = config::Config::parse(c.text());
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    // Stays empty when nothing is thrown, and the search for the message then fails.
    std::string error;
    try {
      app::print_application_started(parsed, app::StartSettings(parsed), out);
    } catch (const config::ConfigError& e) {
      error = e.what();
    }
    // Runs after a refusal too, so the lines printed before it can be examined.
    std::fclose(out);
    const std::string printed(text, size);
    std::free(text);
    EXPECT_NE(error.find(std::string(named) + ": 'maybe' is not a switch"), std::string::npos)
        << named << ": " << error;
    EXPECT_EQ(printed.find("Application started"), std::string::npos) << named;
  }
}

TEST_F(Startup, BrokerDownEndsBeforeTheBanner) {
  ServiceConfig c = config();
  // No broker listens on this port, so the connection is refused.
  c.port = free_port();
  const Finished f = run_with(c.text(), {"--start"});
  EXPECT_NE(f.exit_status, 0);
  EXPECT_NE(f.exit_status, -1) << "it must not hang";
  // An empty output shows that the connection is tried before the first banner line.
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("127.0.0.1:" + std::to_string(c.port)), std::string::npos) << f.err;
}

// The first process of the service's own PID namespace, as in a container.
std::vector<std::string> as_pid_1(const std::string& args) {
  // A new PID namespace applies to the children of `unshare`, so `--fork` is needed to make the
  // binary its first process. `--mount-proc` gives it a /proc that matches. `args` is passed as
  // one single argument.
  return {"unshare", "--pid", "--fork", "--mount-proc", OMBRIN_BINARY, args};
}

// The PID 1 that `unshare` forked, once it runs the binary; -1 if it does not within `limit`.
pid_t pid_1_of(const Process& unshare, std::chrono::milliseconds limit) {
  // The kernel keeps at most 15 characters of a process name in `comm`, and reading the file adds
  // a line break.
  const std::string comm =
      std::filesystem::path(OMBRIN_BINARY).filename().string().substr(0, 15) + "\n";
  pid_t child = -1;
  eventually(
      [&] {
        const std::string pid = std::to_string(unshare.pid());
        // The `children` file lists the process IDs as the test sees them, which is what it needs
        // to send a signal from outside the namespace.
        std::istringstream children(read_file("/proc/" + pid + "/task/" + pid + "/children"));
        if (!(children >> child)) return false;
        // Between fork and exec the child still bears the name of `unshare`; waiting for the
        // binary's name makes sure that the exec has happened.
        return read_file("/proc/" + std::to_string(child) + "/comm") == comm;
      },
      limit);
  return child;
}

struct FirstConnectionCase {
  const char* name;
  bool drops_packets;  // an address that drops packets, else a listener that never answers
  bool tls;
};

// In a container the service is PID 1, where the kernel drops a signal that has no handler: a
// stop that comes while the first connection waits on the broker ends the service all the same,
// at once and with the status of an orderly end.
TEST_F(Startup, AStopAsPid1DuringTheFirstConnectionEndsItAtOnce) {
  const FirstConnectionCase cases[] = {
      {"address_that_drops_packets", true, false},
      {"tls_handshake_never_answered", false, true},
  };
  // Each case makes its own `ServiceConfig`, so the fixture's broker plays no part here.
  for (const FirstConnectionCase& c : cases) {
    ServiceConfig config;
    config.port = free_port();
    const Silent broker(config.port, c.drops_packets);
    std::string text = config.text();
    // Replacing zero characters inserts the line before `send_discovery`, which keeps it in the
    // [MQTT] section.
    if (c.tls) text.replace(text.find("send_discovery"), 0, "tls = on\n");
    dir_.write("config.ini", text);
    ProcessOptions options;
    options.cwd = dir_.path();
    Process p(as_pid_1("--start"), options);
    // The signal has to go to this process and not to `p`, which is `unshare` waiting for it.
    const pid_t service = pid_1_of(p, 5s);
    ASSERT_GT(service, 0) << c.name;
    const std::string status = read_file("/proc/" + std::to_string(service) + "/status");
    // NSpid lists the process ID in each namespace from the outside in. Ending in 1 proves that
    // the service really is PID 1, without which the test would show nothing about dropped
    // signals.
    EXPECT_NE(status.find("NSpid:\t" + std::to_string(service) + "\t1\n"), std::string::npos)
        << c.name << ": " << status;
    // Gives the service time to get into the connection attempt; the check after it shows that it
    // has not given up by itself.
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(p.wait(0ms)) << c.name << ": still connecting";
    ::kill(service, SIGTERM);
    // Two seconds are far below the 10 s of an attempt, so an end within them is due to the
    // signal. `unshare` passes on the exit status of its child.
    const auto f = p.wait(2s);
    ASSERT_TRUE(f) << c.name << ": still running 2 s after the signal";
    EXPECT_EQ(f->exit_status, 0) << c.name << ": " << f->err;
    // No banner line may appear, as the connection was never made.
    EXPECT_EQ(f->out, "") << c.name;
  }
}

// The first connection is made as a reconnection is: an address that drops packets is a failed
// start after the 10 s of an attempt, not after the kernel's two minutes of retries.
TEST_F(Startup, AnAddressThatDropsPacketsIsAFailedStartWithinTheAttemptsLimit) {
  ServiceConfig c = config();
  c.port = free_port();
  const Silent black_hole(c.port, true);
  // The limit is above the 20 s asked for below, so a slow failure is reported with its own status
  // and duration rather than as a run cut off.
  const Finished f = run_with(c.text(), {"--start"}, {}, 30s);
  EXPECT_EQ(f.exit_status, 3) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("cannot connect to the MQTT broker at 127.0.0.1:" + std::to_string(c.port)),
            std::string::npos)
      << f.err;
  EXPECT_LT(f.took, 20s);
}

// A name that gives ::1 before 127.0.0.1, and a broker on 127.0.0.1 alone: the start reaches it
// through the second address, as it always did. The service's /etc/hosts is a file of the test's,
// bound in a mount namespace of its own.
TEST_F(Startup, TheFirstConnectionTriesEachAddressOfTheBrokersName) {
  // The order of the lines matters: the IPv6 address comes first for the name, and nothing of the
  // fixture's broker answers there.
  const auto hosts = dir_.write(
      "hosts", "127.0.0.1 localhost\n::1 ombrin-broker.test\n127.0.0.1 ombrin-broker.test\n");
  ServiceConfig c = config();
  c.broker = "ombrin-broker.test";
  dir_.write("config.ini", c.text());
  ProcessOptions options;
  options.cwd = dir_.path();
  // `--version` ends by itself with status 1, so no stop is needed. The paths go in as "$1" and
  // "$2", which spares quoting them inside the script.
  const Finished f = run(
      {"unshare", "-m", "/bin/sh", "-c", "mount --bind \"$1\" /etc/hosts && exec \"$2\" --version",
       "sh", hosts.string(), OMBRIN_BINARY},
      options);
  EXPECT_EQ(f.exit_status, 1) << f.err;
  EXPECT_EQ(f.out, version);
}

TEST_F(Startup, VersionNeedsAConfigurationFile) {
  ProcessOptions options;
  options.cwd = dir_.path();
  const Finished f = run({OMBRIN_BINARY, "--version"}, options);
  EXPECT_NE(f.exit_status, 0);
  // Status 1 is what a successful `--version` gives, so it has to be ruled out along with 0.
  EXPECT_NE(f.exit_status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("config.ini was not found"), std::string::npos) << f.err;
}

TEST_F(Startup, BadSwitchEndsAfterTheBannerWithoutPublishing) {
  // Subscribed before the service runs, so that anything it published would be seen.
  Subscriber sub(broker_.port());
  ServiceConfig c = config();
  c.usage_gpu = "maybe";
  const Finished f = run_with(c.text(), {"--start"});
  EXPECT_EQ(f.exit_status, 3);
  std::string expected = with_port(banner("on"), broker_.port());
  // 13 is the length of "USAGE.gpu: on". The banner shows the bad value as written and is complete
  // except for its closing "Application started".
  expected.replace(expected.find("USAGE.gpu: on"), 13, "USAGE.gpu: maybe");
  EXPECT_EQ(f.out, expected);
  EXPECT_NE(f.err.find("[USAGE], key 'gpu': 'maybe' is not a switch"), std::string::npos) << f.err;
  // The empty list counts only once the subscriber has caught up with the broker; before that a
  // message could still be on its way.
  ASSERT_TRUE(sub.caught_up());
  EXPECT_TRUE(sub.messages().empty());
}

TEST_F(Startup, BadDockerTotalRamSwitchIsRefusedToo) {
  ServiceConfig c = config();
  // The banner has no line for this switch, so only the error stream can tell the user about it.
  c.docker_total_ram = "2";
  const Finished f = run_with(c.text(), {"--start"});
  EXPECT_EQ(f.exit_status, 3);
  EXPECT_EQ(f.out.find("Application started"), std::string::npos);
  EXPECT_NE(f.err.find("docker_total_ram"), std::string::npos) << f.err;
}

// Optional keys are checked with the switches: after the banner's lines, before any worker.
TEST_F(Startup, OptionalKeysWithBadValuesEndTheStart) {
  const std::pair<const char*, const char*> cases[] = {
      {"[GPU]\nsource = cuda\n",
       "section [GPU], key 'source': 'cuda' is not a GPU source; write nvidia-smi or nvml"},
      {"[GPU]\nsource =\n", "key 'source': '' is not a GPU source"},
      {"[GPU]\nsource = nvml\nlibrary =\n", "section [GPU], key 'library': '' is empty"},
      {"[TEMPERATURE2]\n", ""},  // a section it does not know is ignored
  };
  for (const auto& [extra, err_has] : cases) {
    ServiceConfig c = config();
    c.extra = extra;
    std::string text = c.text();
    // Three seconds are enough for a refusal. The case with the unknown section uses them up in
    // full, because that service starts and keeps running.
    const Finished f = run_with(text, {"--start"}, {}, 3s);
    // An empty `err_has` marks the case that must not be refused: the run was cut off at the
    // limit, hence -1.
    if (*err_has == '\0') {
      EXPECT_EQ(f.exit_status, -1) << extra << ": it runs";
      continue;
    }
    EXPECT_EQ(f.exit_status, 3) << extra;
    EXPECT_EQ(f.out, with_port(banner("on"), broker_.port())) << extra;
    EXPECT_NE(f.err.find(err_has), std::string::npos) << extra << ": " << f.err;
  }
  // The key lives in a section that the banner prints.
  std::string text = config().text();
  // "gpu = on" occurs in two sections; the [STATS] header after it picks the one in [TEMPERATURE].
  // Only its 8 characters are replaced, which adds an empty `cpu_sensor` below it.
  text.replace(text.find("gpu = on\n\n[STATS]"), 8, "gpu = on\ncpu_sensor =");
  const Finished f = run_with(text, {"--start"});
  EXPECT_EQ(f.exit_status, 3);
  EXPECT_NE(f.err.find("section [TEMPERATURE], key 'cpu_sensor': '' is empty"), std::string::npos)
      << f.err;
}

TEST_F(Startup, MissingBannerKeyEndsAfterTheLinesBeforeIt) {
  std::string text = config().text();
  // 18 characters, the line break included, so the whole line goes and no blank one is left.
  text.erase(text.find("docker_count = on\n"), 18);
  const Finished f = run_with(text, {"--start"});
  EXPECT_EQ(f.exit_status, 3);
  // The lines before the missing key are already out, which shows that the banner is printed key
  // by key.
  EXPECT_TRUE(f.out.ends_with("STATS.disks: on\n")) << f.out;
  EXPECT_NE(f.err.find("key 'docker_count' is missing"), std::string::npos) << f.err;
}

TEST_F(Startup, PortMustBeAWholeNumberInRange) {
  // One that is no number, one below and one above the range 1 to 65535, and one with a space
  // inside.
  for (const char* port : {"http", "0", "70000", "1_8 83"}) {
    std::string text = config().text();
    const auto at = text.find("port = ");
    text.replace(at, text.find('\n', at) - at, std::string("port = ") + port);
    const Finished f = run_with(text, {"--version"});
    EXPECT_EQ(f.exit_status, 3) << port;
    EXPECT_EQ(f.out, "") << port;
    EXPECT_NE(f.err.find("key 'port'"), std::string::npos) << f.err;
  }
  std::string text = config().text();
  const auto at = text.find("port = ");
  // Only the 7 characters before the number change, so a port of 1883 would become "+0_1883" and
  // still mean 1883.
  text.replace(at, 7, "port = +0_");
  EXPECT_EQ(run_with(text, {"--version"}).out, version) << "leading zeros and underscores";
}

TEST_F(Startup, MalformedDockerHostIsAStartUpError) {
  ProcessOptions options;
  // A scheme that is refused at start-up, even for a run that only prints the version.
  options.env["DOCKER_HOST"] = "ssh://nas";
  const Finished f = run_with(config().text(), {"--version"}, options);
  EXPECT_EQ(f.exit_status, 3);
  EXPECT_NE(f.err.find("DOCKER_HOST"), std::string::npos) << f.err;
}

// The binary with `args` on a host of the given name, in a UTS namespace of its own.
std::vector<std::string> on_host(const std::string& name, const std::string& args) {
  // `name` travels as "$1" and may hold any byte, while `args` becomes part of the script text and
  // is read by the shell. `exec` lets the binary take the shell's place, so signals and exit
  // status are its own.
  return {"unshare",
          "-u",
          "/bin/sh",
          "-c",
          "printf %s \"$1\" > /proc/sys/kernel/hostname && exec \"$2\" " + args,
          "sh",
          name,
          OMBRIN_BINARY};
}

struct HostCase {
  const char* name;
  std::string hostname;
  const char* err_has;  // empty: the version line, as on any host
};

TEST_F(Startup, HostNames) {
  // 64 bytes is the longest host name that Linux accepts. The literal with \x01 is split because
  // the hexadecimal escape would otherwise take in the "1" that follows. Messages show such bytes
  // as escapes, so the expected text holds a backslash, "x01" and then "1".
  const HostCase cases[] = {
      {"longest_legal", std::string(64, 'n'), ""},
      {"plus", "nas+1", "the host name 'nas+1' cannot stand in an MQTT topic: it holds '+' or '#'"},
      {"hash", "nas#1", "it holds '+' or '#'"},
      {"control_character",
       "nas\x01"
       "1",
       "'nas\\x011' cannot stand in an MQTT topic: it holds a control"},
      {"not_utf8", "nas\xff", "'nas\\xff' cannot stand in an MQTT topic: it is not valid UTF-8"},
  };
  dir_.write("config.ini", config().text());
  ProcessOptions options;
  options.cwd = dir_.path();
  for (const HostCase& c : cases) {
    const Finished f = run(on_host(c.hostname, "--version"), options);
    if (*c.err_has == '\0') {
      EXPECT_EQ(f.exit_status, 1) << c.name << ": " << f.err;
      EXPECT_EQ(f.out, version) << c.name;
    } else {
      EXPECT_EQ(f.exit_status, 3) << c.name;
      EXPECT_EQ(f.out, "") << c.name;
      EXPECT_NE(f.err.find(c.err_has), std::string::npos) << c.name << ": " << f.err;
    }
  }
}

// Home Assistant drops such discovery topics with a warning in its own log only.
TEST_F(Startup, HostNameThatHomeAssistantRefusesIsSaidOnceWhenDiscoveryIsOn) {
  for (const char* discovery : {"on", "off"}) {
    ServiceConfig c = config();
    c.send_discovery = discovery;
    Service service(c, {}, {}, on_host("nas.lan", "--start"));
    ASSERT_TRUE(service.wait_started()) << service.process().err();
    // The message may come shortly after the start, and a second one would need time to show.
    std::this_thread::sleep_for(500ms);
    const std::string err = service.process().err();
    // The dot in "nas.lan" matters only for discovery topics, so with discovery off nothing is
    // said, and the service starts in both cases.
    EXPECT_EQ(count_of(err, "Home Assistant ignores"), std::string(discovery) == "on" ? 1 : 0)
        << discovery << ": " << err;
    if (std::string(discovery) == "on") {
      EXPECT_NE(err.find("the host name 'nas.lan' holds characters other than"), std::string::npos)
          << err;
    }
  }
}

TEST(StartupCredentials, PasswordWithPercentAndDelimitersReachesTheBroker) {
  const std::string password = "se%cr=t:#;x";
  Broker broker(Broker::Users{{"nas", password}});
  Subscriber sub(broker.port(), "nas", password);
  // In the file a percent sign is written twice, so "se%%cr" reaches the broker as "se%cr". The
  // `:`, `#`, `=` and `;` need no such treatment.
  const ServiceConfig c = ServiceConfig::login(broker.port(), "nas", "se%%cr=t:#;x");
  Service service(c);
  ASSERT_TRUE(service.wait_started());
  // The broker knows only this user, so a message from the service shows that its password came
  // through intact.
  EXPECT_TRUE(sub.wait_until([](const auto& m) { return !m.empty(); }, 10s));
  EXPECT_EQ(service.process().out().find(password), std::string::npos);
  EXPECT_EQ(service.process().err().find(password), std::string::npos);
  EXPECT_EQ(service.process().err().find("refused"), std::string::npos) << service.process().err();
}

TEST(StartupCredentials, RefusedLoginIsSaidOnceAndTheServiceStaysUp) {
  Broker broker(Broker::Users{{"nas", "right"}});
  const ServiceConfig c = ServiceConfig::login(broker.port(), "nas", "wrong-secret");
  Service service(c);
  ASSERT_TRUE(service.wait_started());
  // Long enough for more than one attempt to connect, so a message repeated with each refusal
  // would show up.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(service.process().wait(0ms));
  const std::string err = service.process().err();
  const auto first = err.find("refused the connection");
  ASSERT_NE(first, std::string::npos) << err;
  // The search goes on one character after the first match, so any second mention fails the test.
  EXPECT_EQ(err.find("refused the connection", first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("wrong-secret"), std::string::npos) << err;
}

}  // namespace
}  // namespace ombrin::test
