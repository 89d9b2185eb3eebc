// Microbenchmarks of the work done on every cycle.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/ini.hpp"
#include "home_assistant/discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "mqtt/payload.hpp"
#include "publish/workers.hpp"
#include "readings/host/df.hpp"
#include "readings/host/meminfo.hpp"
#include "readings/host/network.hpp"
#include "readings/host/proc_stat.hpp"
#include "readings/host/zfs.hpp"
#include "readings/unraid/emhttp.hpp"
#include "readings/unraid/parity_history.hpp"
#include "readings/unraid/smart.hpp"
#include "readings/ups/ups.hpp"

namespace {

const char* typical_config = R"(# the NAS
[MQTT]
broker = 192.168.1.10
port = 1883
user = nas
pass = 50%%off
send_discovery = on

[USAGE]
cpu = on
ram = on
gpu = on

[TEMPERATURE]
cpu = on
gpu = on

[STATS]
disks = on
docker_count = on
docker_total_ram = off
)";

const char* proc_stat =
    "cpu  4705 356 584 3699 23 23 0 0 0 0\ncpu0 1393 280 134 1827 5 10 0 0 0 0\n"
    "cpu1 3312 76 450 1872 18 13 0 0 0 0\nintr 114930548 113199788 3 0 5 263 0 4\n";

const char* meminfo =
    "MemTotal:       16318940 kB\nMemFree:         1151624 kB\nMemAvailable:   12238400 kB\n"
    "Buffers:          533180 kB\nCached:         10530544 kB\nSwapCached:            0 kB\n";

const char* df_report =
    "Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
    "/dev/sda1         41152736  11384212  27654980      30% /\n"
    "tmpfs               65536         0     65536       0% /dev\n"
    "shfs         23622320128 943718400 22678601728       4% /mnt/user\n";

void config_json(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ombrin::publish::config_json("tower", "cpu_temperature"));
}
BENCHMARK(config_json);

void payload_real(benchmark::State& state) {
  const auto r = ombrin::readings::Reading::of(12.5);
  for (auto _ : state) benchmark::DoNotOptimize(ombrin::publish::payload(r));
}
BENCHMARK(payload_real);

void parse_proc_stat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrin::readings::parse_proc_stat(proc_stat));
}
BENCHMARK(parse_proc_stat);

void parse_meminfo(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ombrin::readings::parse_meminfo(meminfo));
}
BENCHMARK(parse_meminfo);

void parse_df_report(benchmark::State& state) {
  std::string error;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ombrin::readings::parse_df_field(df_report, ombrin::readings::DfField::used, error));
  }
}
BENCHMARK(parse_df_report);

void load_typical_config(benchmark::State& state) {
  for (auto _ : state) {
    const auto config = ombrin::config::Config::parse(typical_config);
    benchmark::DoNotOptimize(config.get("MQTT", "pass"));
  }
}
BENCHMARK(load_typical_config);

// A client whose broker accepted the TCP connection but never answered: nothing is sent, every
// message is kept, as during an outage.
void publication_step_not_connected(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  ombrin::publish::BrokerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = ntohs(addr.sin_port);
  ombrin::publish::MqttClient client(settings);

  const auto config = ombrin::config::Config::parse(typical_config);
  ombrin::publish::Context ctx;
  ctx.config = &config;
  ctx.topics = ombrin::publish::Topics::for_host("tower");
  ctx.client = &client;
  ombrin::publish::FaultLog faults;
  const ombrin::publish::ReadingFn read = [] { return ombrin::readings::Reading::of(12.5); };
  for (auto _ : state) ombrin::publish::publication_step(ctx, "cpu", "USAGE", "cpu", read, faults);
  ::close(listener);
}
BENCHMARK(publication_step_not_connected);

// What [UPS] source = nut adds to every two-second cycle besides the read on the socket: upsd's
// answer to LIST VAR (a dummy-ups UPS's, as upsd sent it) made into the UPS readings.
void ups_nut_answer(benchmark::State& state) {
  const std::string answer =
      "BEGIN LIST VAR dummy\nVAR dummy battery.charge \"100\"\nVAR dummy battery.runtime "
      "\"1800\"\nVAR dummy device.mfr \"Dummy Manufacturer\"\nVAR dummy device.model \"Dummy "
      "UPS\"\nVAR dummy device.type \"ups\"\nVAR dummy driver.name \"dummy-ups\"\nVAR dummy "
      "driver.parameter.mode \"dummy-once\"\nVAR dummy driver.parameter.pollinterval \"2\"\nVAR "
      "dummy driver.parameter.port \"/tmp/nut/dummy.dev\"\nVAR dummy driver.parameter.synchronous "
      "\"auto\"\nVAR dummy driver.version \"2.8.0\"\nVAR dummy driver.version.internal "
      "\"0.15\"\nVAR dummy input.voltage \"230.0\"\nVAR dummy ups.load \"18\"\nVAR dummy ups.mfr "
      "\"Dummy Manufacturer\"\nVAR dummy ups.model \"Dummy UPS\"\nVAR dummy ups.realpower.nominal "
      "\"900\"\nVAR dummy ups.status \"OL\"\nEND LIST VAR dummy\n";
  for (auto _ : state) {
    std::string error;
    const auto figures = ombrin::readings::parse_nut_list(answer, "dummy", error,
                                                          ombrin::readings::nut_figures_read);
    benchmark::DoNotOptimize(
        ombrin::readings::ups_readings(ombrin::readings::UpsDaemon::nut, *figures));
  }
}
BENCHMARK(ups_nut_answer);

// The messages of one two-second cycle past its first (readings given, nothing read), without
// [UPS] (0) and with it (1): the UPS's share of the cycle's own work before the client's.
void two_second_cycle_messages(benchmark::State& state) {
  const bool ups = state.range(0) != 0;
  const auto config = ombrin::config::Config::parse(std::string(typical_config) +
                                                    (ups ? "[UPS]\nsource = nut\n" : ""));
  ombrin::publish::Context ctx;
  ctx.config = &config;
  ctx.topics = ombrin::publish::Topics::for_host("tower");
  ctx.sources.cpu = [] { return ombrin::readings::Reading::of(12.5); };
  ctx.sources.ram = [] { return ombrin::readings::Reading::of(40.1); };
  ctx.sources.gpu = [] { return ombrin::readings::Reading::of(7LL); };
  const ombrin::readings::UpsFigures figures{
      {"ups.status", "OL"}, {"battery.charge", "100"},        {"battery.runtime", "1800"},
      {"ups.load", "18"},   {"ups.realpower.nominal", "900"}, {"input.voltage", "230.0"}};
  ctx.sources.ups = [&figures] {
    ombrin::readings::Readings r =
        ombrin::readings::ups_readings(ombrin::readings::UpsDaemon::nut, figures);
    r.values.emplace_back("ups_energy", ombrin::readings::Reading::of(0.006));
    return r;
  };
  ombrin::publish::CycleState cycle;
  ombrin::publish::cycle_messages(ctx, ombrin::publish::Cycle::two_seconds, cycle);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ombrin::publish::cycle_messages(ctx, ombrin::publish::Cycle::two_seconds, cycle));
  }
}
BENCHMARK(two_second_cycle_messages)->Arg(0)->Arg(1);

// What [USAGE] network adds to every two-second cycle: one read of this machine's /proc/net/dev
// through the kept descriptor, its parsing and the sums; the physical-interface lookups are made
// on the first read only.
void network_read(benchmark::State& state) {
  ombrin::readings::NetworkTraffic traffic;
  traffic.read();
  for (auto _ : state) benchmark::DoNotOptimize(traffic.read());
}
BENCHMARK(network_read);

// The same with a hundred containers' virtual interfaces in the file.
void network_parse_many(benchmark::State& state) {
  std::string text =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n";
  for (int i = 0; i < 100; ++i) {
    text += "veth" + std::to_string(1000 + i) +
            ": 123456789 98765 0 0 0 0 0 0 987654321 87654 0 0 0 0 0 0\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(ombrin::readings::parse_net_dev(text));
}
BENCHMARK(network_parse_many);

// The fixtures of the test tree, whole files as the real system writes them.
std::string fixture(const std::string& name) {
  std::string why;
  return ombrin::readings::read_bounded_file(
             std::string(OMBRIN_SOURCE_DIR) + "/tests/fixtures/" + name, 1 << 20, why)
      .value_or("");
}

// What [UNRAID] smart adds to a two-minute cycle for each disk: one cached smartctl output
// parsed (a whole `-a` output, the larger form), and an NVMe log.
void parse_smart_ata(benchmark::State& state) {
  const std::string text = fixture("smart/wd_red_wd40efrx_full_a");
  for (auto _ : state) benchmark::DoNotOptimize(ombrin::readings::parse_smart(text));
}
BENCHMARK(parse_smart_ata);

void parse_smart_nvme(benchmark::State& state) {
  const std::string text = fixture("smart/nvme_samsung_970_evo_plus");
  for (auto _ : state) benchmark::DoNotOptimize(ombrin::readings::parse_smart(text));
}
BENCHMARK(parse_smart_nvme);

// The SMART readings of the six slots of the fixture server, read from their files.
void smart_cache_six_slots(benchmark::State& state) {
  ombrin::readings::SmartCache cache(std::string(OMBRIN_SOURCE_DIR) +
                                     "/tests/fixtures/emhttp/server");
  for (auto _ : state) {
    for (const char* slot : {"parity", "disk1", "disk3", "cache", "cache2", "fast.pool"}) {
      ombrin::readings::Member m{slot, {}};
      cache.add_to(m);
      benchmark::DoNotOptimize(m);
    }
  }
}
BENCHMARK(smart_cache_six_slots);

// [UNRAID] parity_history when the file changed: its newest line of a history of every form.
void parity_history_parse(benchmark::State& state) {
  const std::string text = fixture("parity/parity-checks.log");
  for (auto _ : state) benchmark::DoNotOptimize(ombrin::readings::parity_readings(text, 0));
}
BENCHMARK(parity_history_parse);

// And when it did not: a stat of the file.
void parity_history_unchanged(benchmark::State& state) {
  ombrin::readings::ParityHistory history(std::string(OMBRIN_SOURCE_DIR) +
                                          "/tests/fixtures/parity/parity-checks.log");
  history.read();
  for (auto _ : state) benchmark::DoNotOptimize(history.read());
}
BENCHMARK(parity_history_unchanged);

// [UNRAID] zfs: the whole arcstats table.
void parse_arcstats(benchmark::State& state) {
  const std::string text = fixture("zfs/two_pools_online/spl/kstat/zfs/arcstats");
  for (auto _ : state) benchmark::DoNotOptimize(ombrin::readings::parse_kstat(text));
}
BENCHMARK(parse_arcstats);

}  // namespace

BENCHMARK_MAIN();
