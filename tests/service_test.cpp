// The real binary end to end: a real broker, a real subscriber, stand-in tools.
#include "tests/support/service.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "app/startup.hpp"
#include "home_assistant/discovery.hpp"
#include "readings/host/hwmon.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/docker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/subscriber.hpp"

namespace ombrin::test {
namespace {

using namespace std::chrono_literals;

// Adding the comparison counts 0 or 1 for each message, so three "cpu" messages satisfy a `count`
// of up to 3. Only the topic is compared, in full: an empty payload counts as a state too, and a
// discovery document for the same metric does not.
bool has_state(const std::vector<Message>& m, const std::string& host, const std::string& metric,
               int count = 1) {
  int seen = 0;
  for (const auto& msg : m) seen += msg.topic == "UnRAID/" + host + "/" + metric;
  return seen >= count;
}

// The first discovery document of `metric` comes before its first reading, both with their flags.
void expect_discovery_then_reading(const std::vector<Message>& m, const std::string& host,
                                   const std::string& metric) {
  const publish::Topics topics = publish::Topics::for_host(host);
  // `find` gives the index of the first message on a topic, and a negative number when there is
  // none. Both results are asserted before they index `m`. A failing ASSERT leaves only this
  // helper, so the calling test goes on with its next metric.
  const int doc = find(m, topics.discovery_topic(metric));
  const int state = find(m, topics.state_topic(metric));
  ASSERT_GE(doc, 0) << metric;
  ASSERT_GE(state, 0) << metric;
  EXPECT_LT(doc, state) << metric;
  // The expected document comes from the service's own `config_json`, so this checks that it
  // arrives unchanged. The wording itself is checked where a test spells it out, as the host name
  // test does.
  EXPECT_EQ(m[doc].payload, publish::config_json(host, metric));
  EXPECT_EQ(m[doc].qos, 0) << metric;
  EXPECT_FALSE(m[doc].retain) << metric;
  EXPECT_EQ(m[state].qos, 1) << metric;
  EXPECT_FALSE(m[state].retain) << metric;
}

double percent(const std::string& payload) {
  // strtod turns an empty string into 0 with `end` at the terminator, which would pass every check
  // below, so emptiness is tested first.
  EXPECT_FALSE(payload.empty());
  char* end = nullptr;
  const double v = std::strtod(payload.c_str(), &end);
  // The whole payload has to be the number: for "37 %" `end` would stop at the space and the check
  // would fail.
  EXPECT_EQ(*end, '\0') << payload;
  EXPECT_GE(v, 0.0);
  EXPECT_LE(v, 100.0);
  return v;
}

// Each test gets a broker and a subscriber of its own, so messages of one test can't satisfy the
// waits of another. The subscriber exists before a test starts its service, which lets it see the
// first discovery documents.
class EndToEnd : public testing::Test {
 protected:
  ServiceConfig config() {
    ServiceConfig c;
    c.port = broker_.port();
    return c;
  }
  // Declared before `sub_`, whose initialiser asks it for the port. Members are destroyed in
  // reverse, so the subscriber goes first.
  Broker broker_;
  Subscriber sub_{broker_.port()};
};

TEST_F(EndToEnd, TwoSecondMetricsWithTheirDiscoveryDocuments) {
  Service service(config(), {{"nvidia-smi", "printf '37\\n12\\n'"}});
  ASSERT_TRUE(service.wait_started());
  const std::string h = this_host();
  ASSERT_TRUE(sub_.wait_until(
      [&](const auto& m) {
        return has_state(m, h, "cpu") && has_state(m, h, "ram") && has_state(m, h, "gpu");
      },
      10s));
  // One copy is taken after the wait and used for all checks, so the indexes from `find` stay
  // valid while further messages arrive.
  const auto m = sub_.messages();
  for (const char* metric : {"cpu", "ram", "gpu"}) expect_discovery_then_reading(m, h, metric);
  percent(m[find(m, "UnRAID/" + h + "/cpu")].payload);
  percent(m[find(m, "UnRAID/" + h + "/ram")].payload);
  EXPECT_EQ(m[find(m, "UnRAID/" + h + "/gpu")].payload, "37");
  // docker_total_ram is absent from this configuration: off.
  ASSERT_TRUE(
      sub_.wait_until([&](const auto& m) { return has_state(m, h, "gpu_temperature"); }, 10s));
  // Absence means little before anything else has come, so the scan follows the wait for a
  // temperature. Searching the whole topic covers both the state topic and the discovery topic of
  // the metric.
  for (const auto& msg : sub_.messages()) {
    EXPECT_EQ(msg.topic.find("docker_total_ram"), std::string::npos) << msg.topic;
  }
}

// With PATH holding only the stand-ins, and no sh anywhere on it, each tool is started by the
// service itself: each stand-in finds the service as its parent, not a shell between them.
TEST_F(EndToEnd, EveryToolStartedWithoutAShell) {
  // Shell builtins only: nothing else is on PATH.
  const std::string record = "echo \"$PPID ${0##*/} $*\" >> ran\n";
  Service service(
      config(),
      {{"df", record + "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
                       "echo 'shfs 22528 15360 7168 69% /mnt/user'"},
       {"nvidia-smi",
        record + "case \"$1\" in --query-gpu=temperature.gpu) echo 45;; *) echo 37;; esac"}},
      [] {
        ProcessOptions o;
        // A relative path, which is looked up from the service's working directory.
        o.env["PATH"] = "tools";
        return o;
      }());
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string h = this_host();
  ASSERT_TRUE(sub_.wait_until(
      [&](const auto& m) {
        return has_state(m, h, "disks") && has_state(m, h, "gpu") &&
               has_state(m, h, "gpu_temperature");
      },
      10s))
      << service.process().err();
  const auto m = sub_.messages();
  EXPECT_EQ(m[find(m, "UnRAID/" + h + "/disks")].payload, "68");
  EXPECT_EQ(m[find(m, "UnRAID/" + h + "/gpu")].payload, "37");
  EXPECT_EQ(m[find(m, "UnRAID/" + h + "/gpu_temperature")].payload, "45.0");

  std::istringstream ran(read_text(service.dir().path() / "ran"));
  // A set, because the same tool is started again for each reading and the number of runs depends
  // on timing.
  std::set<std::string> tools;
  for (std::string line; std::getline(ran, line);) {
    std::istringstream fields(line);
    pid_t parent = 0;
    std::string tool;
    fields >> parent >> tool;
    // With a shell in between, `$PPID` would be the shell's process ID and differ from the
    // service's.
    EXPECT_EQ(parent, service.process().pid()) << line;
    tools.insert(tool);
  }
  // Equality asks for both: each tool ran at least once, and nothing else wrote a line.
  EXPECT_EQ(tools, (std::set<std::string>{"df", "nvidia-smi"}));
  EXPECT_EQ(service.process().err().find("not found"), std::string::npos)
      << service.process().err();
}

TEST_F(EndToEnd, EveryMetricOfBothWorkersSoonAfterStart) {
  test::ensure_busybox_image();
  // Declared before the containers, so it is released only after both of them are gone.
  ContainerLock lock;
  Container a, b;
  // Counted after `a` and `b` exist, so they are included. The payload is compared with this
  // number later, which holds only while the number of running containers stays the same.
  const int running = running_containers();
  ServiceConfig c = config();
  // This switch is off when its key is absent, so it has to be set for all eight metrics to
  // appear.
  c.docker_total_ram = "on";
  // Declared before the service, so the mount point outlives the process that uses it.
  TempDir array;
  // The array: a real tmpfs named shfs in a mount namespace of the service's own.
  Service service(
      c,
      {{"nvidia-smi",
        "case \"$1\" in --query-gpu=temperature.gpu) echo 45;; *) printf '37\\n12\\n';; esac"}},
      {},
      {"unshare", "-m", "/bin/sh", "-c",
       "mount -t tmpfs -o size=22m shfs \"$1\" && head -c 15728640 /dev/zero > \"$1/data\" && "
       "exec \"$2\" --start",
       "sh", array.path().string(), OMBRIN_BINARY});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string h = this_host();
  const char* metrics[] = {"cpu",
                           "ram",
                           "gpu",
                           "disks",
                           "docker_count",
                           "docker_total_ram",
                           "cpu_temperature",
                           "gpu_temperature"};
  ASSERT_TRUE(sub_.wait_until(
      [&](const auto& m) {
        for (const char* metric : metrics) {
          if (!has_state(m, h, metric)) return false;
        }
        return true;
      },
      10s))
      << service.process().err();
  const auto m = sub_.messages();
  for (const char* metric : metrics) expect_discovery_then_reading(m, h, metric);
  // Needs a metric that has already arrived, since the result of `find` is not checked here; the
  // wait above makes sure of that.
  const auto payload = [&](const char* metric) {
    return m[find(m, "UnRAID/" + h + "/" + metric)].payload;
  };
  // The tmpfs holds 22 MiB, which is 22528 blocks of 1 KiB, and the file takes 15728640 bytes, or
  // 15360 blocks: 68.18 %, shown as "68".
  EXPECT_EQ(payload("disks"), "68");
  EXPECT_EQ(payload("docker_count"), std::to_string(running));
  EXPECT_GT(std::stod(payload("docker_total_ram")), 0.0);
  EXPECT_EQ(payload("gpu_temperature"), "45.0");
  // The test reads the sensor of the same machine to decide what to expect. Without one the
  // service still publishes, with an empty payload, so the wait above holds either way.
  if (readings::get_cpu_temperature().present()) {
    EXPECT_GT(std::stod(payload("cpu_temperature")), 0.0);
  } else {
    EXPECT_EQ(payload("cpu_temperature"), "") << "no coretemp here";
  }
}

TEST_F(EndToEnd, WithoutTheGpuToolTheGpuPayloadIsEmpty) {
  Service service(config());
  ASSERT_TRUE(service.wait_started());
  const std::string h = this_host();
  // Two messages are needed to show that the empty payload is repeated in later cycles and not
  // sent just once.
  ASSERT_TRUE(sub_.wait_until([&](const auto& m) { return has_state(m, h, "gpu", 2); }, 15s));
  const auto m = sub_.messages();
  const int first = find(m, "UnRAID/" + h + "/gpu");
  EXPECT_EQ(m[first].payload, "");
  EXPECT_EQ(m[find(m, "UnRAID/" + h + "/gpu", first + 1)].payload, "");
  EXPECT_EQ(service.process().err().find("nvidia-smi"), std::string::npos)
      << "no GPU is normal: " << service.process().err();
}

TEST_F(EndToEnd, SwitchOffAndDiscoveryOff) {
  ServiceConfig c = config();
  // Written with a capital on purpose: the switch has to be understood in either case.
  c.send_discovery = "Off";
  c.usage_ram = "off";
  c.temperature_cpu = c.temperature_gpu = c.disks = c.docker_count = "off";
  Service service(c);
  ASSERT_TRUE(service.wait_started());
  const std::string h = this_host();
  // A second cpu reading means that a full cycle has passed, so a metric that was wrongly left on
  // had its chance to appear.
  ASSERT_TRUE(sub_.wait_until([&](const auto& m) { return has_state(m, h, "cpu", 2); }, 15s));
  for (const auto& msg : sub_.messages()) {
    // Comparing whole topics rules out discovery documents as well as the metrics switched off.
    EXPECT_TRUE(msg.topic == "UnRAID/" + h + "/cpu" || msg.topic == "UnRAID/" + h + "/gpu")
        << msg.topic;
    EXPECT_EQ(msg.qos, 1);
  }
}

// NVIDIA's library kept open in place of a tool started for every reading: the same payloads,
// and no program started for them.
TEST_F(EndToEnd, GpuThroughNvmlGivesTheToolsBytesAndStartsNoProgram) {
  ServiceConfig c = config();
  c.usage_cpu = c.usage_ram = "off";
  c.temperature_cpu = c.disks = c.docker_count = "off";
  // FAKE_NVML_LIBRARY has to be a string literal, as it is joined with its neighbours at compile
  // time.
  c.extra = "[GPU]\nsource = nvml\nlibrary = " FAKE_NVML_LIBRARY "\n";
  ProcessOptions options;
  TempDir state;
  // Two devices with different figures: the payloads expected below, "37" and "45.0", are those of
  // the first.
  options.env["FAKE_NVML_STATE"] =
      state.write("state", "devices 2\nutilization 37 12\ntemperature 45 50\n").string();
  options.env["FAKE_NVML_LOG"] = (state.path() / "log").string();
  // A tool that would give other figures, and leaves a mark if it is ever started.
  const std::string mark = (state.path() / "started").string();
  Service service(c, {{"nvidia-smi", "touch " + mark + "; echo 99"}}, options);
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string h = this_host();
  // Three gpu readings make the single "init" in the log meaningful, as it then covers several
  // readings.
  ASSERT_TRUE(sub_.wait_until(
      [&](const auto& m) {
        return has_state(m, h, "gpu", 3) && has_state(m, h, "gpu_temperature");
      },
      15s))
      << service.process().err();
  const auto m = sub_.messages();
  for (const char* metric : {"gpu", "gpu_temperature"}) expect_discovery_then_reading(m, h, metric);
  EXPECT_EQ(m[find(m, "UnRAID/" + h + "/gpu")].payload, "37");
  EXPECT_EQ(m[find(m, "UnRAID/" + h + "/gpu_temperature")].payload, "45.0");
  EXPECT_FALSE(std::filesystem::exists(mark)) << "nvidia-smi was started";
  EXPECT_EQ(read_file(state.path() / "log"), "init\n") << "one initialisation for every reading";
  EXPECT_EQ(service.process().err(), "");
}

// A driver call that never returns costs the GPU payloads, said once, and nothing else: the other
// readings of both cycles keep coming, the GPU comes back when the call returns, and a stop while
// a call hangs still ends the process.
TEST_F(EndToEnd, AHangingGpuDriverCostsOnlyTheGpuReadings) {
  ServiceConfig c = config();
  c.disks = c.docker_count = "off";
  c.extra = "[GPU]\nsource = nvml\nlibrary = " FAKE_NVML_LIBRARY "\n";
  ProcessOptions options;
  TempDir state;
  const auto state_file =
      state.write("state", "temperature 45\nhang nvmlDeviceGetUtilizationRates\n");
  options.env["FAKE_NVML_STATE"] = state_file.string();
  const auto log = state.path() / "log";
  options.env["FAKE_NVML_LOG"] = log.string();
  Service service(c, {}, options);
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string h = this_host();
  // "*" accepts any payload. It can't be the empty string, because an empty payload is itself
  // something the test counts.
  const auto count = [&](const std::vector<Message>& m, const std::string& metric,
                         const std::string& payload = "*") {
    int n = 0;
    for (const auto& msg : m) {
      n += msg.topic == "UnRAID/" + h + "/" + metric && (payload == "*" || msg.payload == payload);
    }
    return n;
  };
  // Past the 10 s limit the GPU payloads are empty, and the rest goes on every cycle.
  ASSERT_TRUE(sub_.wait_until(
      [&](const auto& m) {
        return count(m, "gpu", "") >= 3 && count(m, "cpu") >= 4 &&
               count(m, "cpu_temperature") >= 1 && count(m, "gpu_temperature") >= 1;
      },
      45s))
      << service.process().err();
  EXPECT_EQ(count(sub_.messages(), "gpu", ""), count(sub_.messages(), "gpu"))
      << "no GPU figure while the call hangs";
  // At least three empty payloads have come by now, yet the cause may stand in the error stream
  // only once.
  const std::string cause = "NVML: nvmlDeviceGetUtilizationRates did not return within 10 s";
  EXPECT_EQ(count_of(service.process().err(), "ombrin: gpu: " + cause + "\n"), 1)
      << service.process().err();

  // Renaming a finished file over the old one is atomic, so the library can't read a half-written
  // state. The new state has no hang line, which lets the stuck call return.
  std::filesystem::rename(state.write("state.new", "utilization 37\ntemperature 45\n"), state_file);
  ASSERT_TRUE(sub_.wait_until([&](const auto& m) { return count(m, "gpu", "37") >= 1; }, 10s));
  EXPECT_NE(service.process().err().find("ombrin: gpu: working again"), std::string::npos);

  std::filesystem::rename(
      state.write("state.new", "temperature 45\nhang nvmlDeviceGetUtilizationRates\n"), state_file);
  // The first "hang" in the log is from the start of the test. The second shows that a call is
  // stuck again before the signal is sent.
  ASSERT_TRUE(eventually([&] { return count_of(read_file(log), "hang") == 2; })) << read_file(log);
  service.process().signal(SIGTERM);
  // Shorter than the 10 s limit of a driver call, so a stop that waited for that limit would fail
  // here.
  const auto finished = service.process().wait(5s);
  ASSERT_TRUE(finished.has_value()) << "a stop while a driver call hangs must end the process";
  EXPECT_EQ(finished->exit_status, 0);
}

TEST_F(EndToEnd, HostNameOutsideAsciiIsEscapedInDocumentsAndUtf8InTopics) {
  // The two bytes C3 B8 are the UTF-8 form of U+00F8. Topics carry them as they are, while the
  // JSON document writes the character as an escape.
  const std::string h = "t\xC3\xB8wer";
  ServiceConfig c = config();
  c.usage_ram = c.usage_gpu = "off";
  c.temperature_cpu = c.temperature_gpu = c.disks = c.docker_count = "off";
  Service service(c, {}, {},
                  {"unshare", "-u", "/bin/sh", "-c",
                   "printf %s \"$1\" > /proc/sys/kernel/hostname && exec \"$2\" --start", "sh", h,
                   OMBRIN_BINARY});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  ASSERT_TRUE(sub_.wait_until([&](const auto& m) { return has_state(m, h, "cpu"); }, 10s));
  const auto m = sub_.messages();
  expect_discovery_then_reading(m, h, "cpu");
  const std::string doc = m[find(m, "homeassistant/sensor/UnRAID/" + h + "_cpu/config")].payload;
  EXPECT_NE(doc.find(R"("name": "t\u00f8wer CPU Usage")"), std::string::npos) << doc;
}

}  // namespace
}  // namespace ombrin::test
