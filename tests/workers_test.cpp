/*
 * Drives metric publication with canned readings and checks the messages that come out: order,
 * topics, payloads, QoS and what is said on stderr. The publication tests build a Fixture, whose
 * context joins a parsed configuration, a recording client and stub sources, then run steps or
 * cycles and inspect the recorder. The fault log lives in the fixture as well, so a run of calls
 * shows what is said once. Later tests cover rounding, starting and stopping the worker threads,
 * and a soak against a real broker.
 */
#include "publish/workers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "home_assistant/discovery.hpp"
#include "readings/docker/docker_engine.hpp"
#include "readings/gpu/nvidia_smi.hpp"
#include "readings/host/df.hpp"
#include "readings/host/hwmon.hpp"
#include "readings/host/meminfo.hpp"
#include "readings/host/proc_stat.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/subscriber.hpp"

namespace ombrin::publish {
namespace {

using namespace std::chrono_literals;
using readings::Reading;

using test::Recorder;
using test::Sent;

// [STATS] comes last so that a test can append a further line to it, as OrderOfMetrics does with
// docker_total_ram, which is not switched on here.
const char* all_on =
    "[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = on\nram = on\ngpu = on\n"
    "[TEMPERATURE]\ncpu = on\ngpu = on\n[STATS]\ndisks = on\ndocker_count = on\n";

// ctx holds the addresses of config and recorder, its neighbours in the same object, so a Fixture
// has to stay where it was built: a copy's context would still point into the first one.
struct Fixture {
  explicit Fixture(const std::string& text) : config(config::Config::parse(text)) {
    ctx.config = &config;
    ctx.topics = Topics::for_host("tower");
    ctx.client = &recorder;
    ctx.sources.cpu = [] { return Reading::of(12.5); };
    ctx.sources.ram = [] { return Reading::of(40.0); };
    ctx.sources.gpu = [] { return Reading::absent(); };
    ctx.sources.disks = [] { return Reading::of(68.18181818181819); };
    ctx.sources.docker_count = [] { return Reading::of(3LL); };
    ctx.sources.docker_total_ram = [] { return Reading::of(812.4); };
    ctx.sources.cpu_temperature = [] { return Reading::of(45.0); };
    ctx.sources.gpu_temperature = [] { return Reading::absent(); };
  }
  config::Config config;
  Recorder recorder;
  Context ctx;
  FaultLog faults;
};

TEST(PublicationStep, DiscoveryThenReadingTakenBetween) {
  Fixture f(all_on);
  std::size_t sent_when_read = 99;
  // Notes how many messages had gone out when the reading was taken. One means that discovery was
  // already sent and the reading was taken after it.
  const ReadingFn read = [&] {
    sent_when_read = f.recorder.count();
    return Reading::of(12.5);
  };
  publication_step(f.ctx, "cpu", "USAGE", "cpu", read, f.faults);
  const auto sent = f.recorder.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent_when_read, 1u);
  EXPECT_EQ(sent[0].topic, "homeassistant/sensor/UnRAID/tower_cpu/config");
  EXPECT_EQ(sent[0].payload, config_json("tower", "cpu"));
  EXPECT_EQ(sent[0].qos, 0);
  EXPECT_EQ(sent[1].topic, "UnRAID/tower/cpu");
  EXPECT_EQ(sent[1].payload, "12.5");
  EXPECT_EQ(sent[1].qos, 1);
}

TEST(PublicationStep, SwitchOffSendsNothingAndTakesNoReading) {
  // cpu is switched off outright and ram is not named, so the two calls below take the two ways of
  // being off. Discovery is on, which shows that the metric's switch holds back that message too.
  Fixture f("[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = off\n");
  bool read = false;
  publication_step(
      f.ctx, "cpu", "USAGE", "cpu",
      [&] {
        read = true;
        return Reading::of(1.0);
      },
      f.faults);
  publication_step(
      f.ctx, "ram", "USAGE", "ram",
      [&] {
        read = true;
        return Reading::of(1.0);
      },
      f.faults);  // absent switch: off
  EXPECT_FALSE(read);
  EXPECT_EQ(f.recorder.count(), 0u);
}

TEST(PublicationStep, DiscoveryOffSendsOnlyTheReading) {
  Fixture f("[MQTT]\nsend_discovery = no\n[USAGE]\ncpu = yes\n");
  publication_step(f.ctx, "cpu", "USAGE", "cpu", f.ctx.sources.cpu, f.faults);
  const auto sent = f.recorder.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].topic, "UnRAID/tower/cpu");
  EXPECT_EQ(sent[0].qos, 1);
}

TEST(PublicationStep, ThrowingReadingGivesEmptyPayloadAndIsSaidOncePerChange) {
  Fixture f(all_on);
  bool fail = true;
  const ReadingFn read = [&]() -> Reading {
    if (fail) throw std::runtime_error("sensor on fire");
    return Reading::of(1.0);
  };
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) publication_step(f.ctx, "cpu", "USAGE", "cpu", read, f.faults);
  fail = false;
  for (int i = 0; i < 3; ++i) publication_step(f.ctx, "cpu", "USAGE", "cpu", read, f.faults);
  const std::string err = testing::internal::GetCapturedStderr();
  // Three failures give one line and three successes after them give one more, because the same
  // fault log is passed to all six calls.
  EXPECT_EQ(err, "ombrin: cpu: sensor on fire\nombrin: cpu: working again\n");
  const auto sent = f.recorder.sent();
  // Six steps of two messages make twelve, readings at the odd indexes: 1 is the first failed
  // reading, 11 the last good one. A failed reading is still published, as an empty payload.
  ASSERT_EQ(sent.size(), 12u);
  EXPECT_EQ(sent[1].payload, "");
  EXPECT_EQ(sent[11].payload, "1.0");
}

TEST(PublicationStep, RealThatIsNotFiniteGivesAnEmptyPayload) {
  Fixture f(all_on);
  for (const double v :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    testing::internal::CaptureStderr();
    publication_step(
        f.ctx, "ram", "USAGE", "ram", [v] { return Reading::of(v); }, f.faults);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.recorder.sent().back().payload, "") << v;
  }
}

TEST(PublicationStep, BadSwitchCostsOnlyThatMetric) {
  Fixture f("[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = maybe\nram = on\n");
  testing::internal::CaptureStderr();
  cycle_2_seconds(f.ctx, f.faults);
  cycle_2_seconds(f.ctx, f.faults);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("'maybe' is not a switch"), std::string::npos) << err;
  EXPECT_EQ(err.find("maybe", err.find("maybe") + 5), std::string::npos) << "said once: " << err;
  const auto sent = f.recorder.sent();
  // Two cycles with discovery and a reading for ram alone: 2 x 2 = 4. cpu's bad switch sends
  // nothing and gpu has no switch.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].topic, "UnRAID/tower/ram");
}

TEST(Cycles, OrderOfMetrics) {
  Fixture f(all_on + std::string("docker_total_ram = on\n"));
  cycle_2_seconds(f.ctx, f.faults);
  cycle_2_minutes(f.ctx, f.faults);
  std::vector<std::string> states;
  for (const Sent& s : f.recorder.sent()) {
    // QoS 1 picks the readings out from the discovery messages. 13 is the length of UnRAID/tower/,
    // so UnRAID/tower/cpu is cut to cpu.
    if (s.qos == 1) states.push_back(s.topic.substr(13) + "=" + s.payload);
  }
  // The first three come from the two-second cycle, the other five from the two-minute one. The
  // cycle rounds the disks source's 68.18181818181819 to 68, and absent GPU readings still appear,
  // with nothing after the equals sign.
  const std::vector<std::string> expected = {"cpu=12.5",
                                             "ram=40.0",
                                             "gpu=",
                                             "disks=68",
                                             "docker_count=3",
                                             "docker_total_ram=812.4",
                                             "cpu_temperature=45.0",
                                             "gpu_temperature="};
  EXPECT_EQ(states, expected);
}

// A worker keeps its metrics' switches, topics and documents from one cycle to the next: what it
// sends is what a cycle from a fresh state sends, at every cycle and after the context it is
// handed changes host, options or configuration.
TEST(Cycles, AStateKeptAcrossCyclesSendsWhatAFreshOneWould) {
  Fixture f(all_on);
  const config::Config cpu_off = config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = off\nram = on\ngpu = on\n");
  const auto shown = [](const std::vector<Outgoing>& batch) {
    std::vector<std::string> out;
    for (const Outgoing& o : batch) {
      out.push_back(std::to_string(static_cast<int>(o.kind)) + " " + o.topic + " " + o.payload +
                    " " + std::to_string(o.qos));
    }
    return out;
  };
  struct Change {
    const char* name;
    std::function<void(Context&)> apply;
  };
  // The changes pile up, as none is undone: by the time the device is turned on, the host is nas
  // and statistics are on. The last change stores the address of cpu_off in the context, so
  // cpu_off has to outlive the loop.
  const Change changes[] = {
      {"the same context", [](Context&) {}},
      {"another host", [](Context& c) { c.topics = Topics::for_host("nas"); }},
      {"statistics on",
       [](Context& c) {
         c.discovery.statistics = true;
         c.discovery.home_assistant = true;
       }},
      {"a device", [](Context& c) { c.discovery.device = true; }},
      {"another configuration", [&cpu_off](Context& c) { c.config = &cpu_off; }},
  };
  CycleState kept;
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply(f.ctx);
    // The first pass shows whether kept notices the change just made, the second whether it still
    // agrees when nothing has changed since.
    for (int cycle = 0; cycle < 2; ++cycle) {
      CycleState fresh;
      const auto expected = shown(cycle_messages(f.ctx, Cycle::two_seconds, fresh));
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(shown(cycle_messages(f.ctx, Cycle::two_seconds, kept)), expected);
    }
  }
}

TEST(Cycles, AllSwitchesOffSendNothing) {
  Fixture f(
      "[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = 0\nram = 0\ngpu = 0\n"
      "[TEMPERATURE]\ncpu = 0\ngpu = 0\n[STATS]\ndisks = 0\ndocker_count = 0\n");
  cycle_2_seconds(f.ctx, f.faults);
  cycle_2_minutes(f.ctx, f.faults);
  EXPECT_EQ(f.recorder.count(), 0u);
}

TEST(RoundedDiskPercent, HalfToEven) {
  // Exact halves go to the even neighbour: 2.5 gives 2 and 69.5 gives 70. 57.49999999999999 has to
  // stay 57; rounding it to one decimal first would make it 57.5 and then 58.
  const std::pair<double, long long> cases[] = {{0.5, 0},
                                                {1.5, 2},
                                                {2.5, 2},
                                                {68.5, 68},
                                                {69.5, 70},
                                                {68.18181818181819, 68},
                                                {57.49999999999999, 57},
                                                {3.99, 4},
                                                {100.0, 100}};
  for (const auto& [percent, expected] : cases) {
    const Reading r = rounded_disk_percent([p = percent] { return Reading::of(p); });
    // std::get throws if the value is held as a double, so this also checks that the result is an
    // integer reading.
    EXPECT_EQ(std::get<long long>(r.value), expected) << percent;
  }
  EXPECT_FALSE(rounded_disk_percent([] { return Reading::absent("no shfs"); }).present());
}

// A df line with absurd figures once gave a payload of -9223372036854775808.
TEST(RoundedDiskPercent, OutsideWhatTheIntegerHoldsIsNoReading) {
  // The first case is 2^63, one more than the largest long long. Converting a double outside the
  // integer's range is undefined in C++, so these have to be turned away before the conversion.
  const double cases[] = {9223372036854775808.0,
                          -9223372036854775808.0 * 2,
                          1e300,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::quiet_NaN()};
  for (const double percent : cases) {
    const Reading r = rounded_disk_percent([p = percent] { return Reading::of(p); });
    EXPECT_FALSE(r.present()) << percent;
    EXPECT_FALSE(r.error.empty()) << percent;
  }
  // Doubles just below 2^63 are 1024 apart, so 2^63 - 1024 is the largest one that still fits, and
  // it has to come through unchanged.
  const Reading largest = rounded_disk_percent([] { return Reading::of(9223372036854774784.0); });
  EXPECT_EQ(std::get<long long>(largest.value), 9223372036854774784LL);
}

TEST(Threads, StopBeforeStartDoesNothing) { stop_threads(); }

TEST(Threads, StopWaitsForBothWorkersToFinishTheirCycles) {
  Fixture f(all_on);
  f.ctx.period_2_seconds = 20ms;
  f.ctx.period_2_minutes = 300ms;
  start_threads(f.ctx);
  std::this_thread::sleep_for(100ms);
  // The stop is asked for about 100 ms into the long worker's 300 ms sleep, which leaves some 200
  // ms to wait; the check for 150 ms allows for loose timing.
  const auto start = std::chrono::steady_clock::now();
  stop_threads();
  const auto took = std::chrono::steady_clock::now() - start;
  // The two-minute worker finishes its sleep: the stop is not cut short.
  EXPECT_GE(took, 150ms);
  const std::size_t after = f.recorder.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.recorder.count(), after) << "nothing is sent once stopped";
  std::size_t two_second_cycles = 0;
  std::size_t two_minute_cycles = 0;
  for (const Sent& s : f.recorder.sent()) {
    if (s.topic == "UnRAID/tower/ram") ++two_second_cycles;
    if (s.topic == "UnRAID/tower/disks") ++two_minute_cycles;
  }
  EXPECT_GE(two_second_cycles, 3u);
  // One, because the long worker runs its cycle before it sleeps, and on waking finds the stop and
  // does not start another.
  EXPECT_EQ(two_minute_cycles, 1u);
}

// Many short cycles through every real reading and a real client: under the sanitizers this is
// where a leak or a fault on any path shows.
TEST(Soak, ShortCyclesThroughEveryRealReading) {
  test::Broker broker;
  test::Subscriber sub(broker.port());
  MqttClient client(test::local_broker(broker.port()));
  std::thread loop([&] { client.run_loop(); });
  readings::DockerClient docker(readings::docker_endpoint_from_environment());

  const config::Config config =
      config::Config::parse(std::string(all_on) + "docker_total_ram = on\n");
  Context ctx;
  // The context holds the addresses of config and client, and two sources capture docker by
  // reference, so these must outlive the workers; stop_threads runs before they go out of scope.
  ctx.config = &config;
  ctx.topics = Topics::for_host("tower");
  ctx.client = &client;
  ctx.sources.cpu = [] { return readings::cpu_usage("/proc", 1ms); };
  ctx.sources.ram = &readings::get_ram_usage;
  ctx.sources.gpu = [] { return readings::gpu_usage(200ms); };
  ctx.sources.disks = &readings::get_disk_percent;
  ctx.sources.docker_count = [&] { return readings::container_count(docker); };
  ctx.sources.docker_total_ram = [&] { return readings::containers_memory_mib(docker); };
  ctx.sources.cpu_temperature = &readings::get_cpu_temperature;
  ctx.sources.gpu_temperature = [] { return readings::gpu_temperature(200ms); };
  ctx.period_2_seconds = 1ms;
  ctx.period_2_minutes = 1ms;

  testing::internal::CaptureStderr();
  start_threads(ctx);
  std::this_thread::sleep_for(3s);
  stop_threads();
  testing::internal::GetCapturedStderr();
  // gpu_temperature comes last in the two-minute cycle, so its arrival shows that a whole cycle
  // got through; ram stands for the other worker. An absent reading is still published, so no GPU
  // is needed.
  EXPECT_TRUE(sub.wait_until(
      [](const auto& m) {
        return test::find(m, "UnRAID/tower/gpu_temperature") >= 0 &&
               test::find(m, "UnRAID/tower/ram") >= 0;
      },
      5s));
  client.request_stop();
  loop.join();
}

// A group that cannot read its file says so once; its metrics neither repeat their own faults nor
// say "working again" until the group is read again.
TEST(Groups, AGroupsFaultIsNoRecoveryOfItsMetrics) {
  Fixture f(std::string(all_on) + "[UNRAID]\narray = on\n");
  readings::Readings next;
  f.ctx.sources.array = [&] { return next; };
  readings::Readings no_state;
  no_state.values.emplace_back("array_state", Reading::absent("var.ini has no mdState"));
  readings::Readings whole;
  whole.values.emplace_back("array_state", Reading::text("STARTED"));
  readings::Readings unreadable;
  unreadable.error = "/state/var.ini: it is empty";

  testing::internal::CaptureStderr();
  // Six cycles in turn: the metric's fault is said; the group's fault is said; its repeat is
  // silent; no_state ends the group's fault, while the metric's unchanged fault stays unsaid; the
  // group fails anew and is said again; whole ends the group's fault and then the metric's.
  for (const auto* r : {&no_state, &unreadable, &unreadable, &no_state, &unreadable, &whole}) {
    next = *r;
    cycle_2_minutes(f.ctx, f.faults);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ombrin: array_state: var.ini has no mdState\n"
            "ombrin: Unraid array: /state/var.ini: it is empty\n"
            "ombrin: Unraid array: working again\n"
            "ombrin: Unraid array: /state/var.ini: it is empty\n"
            "ombrin: Unraid array: working again\n"
            "ombrin: array_state: working again\n");
}

}  // namespace
}  // namespace ombrin::publish
