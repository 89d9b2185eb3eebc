// Wall and CPU time of the two-minute cycle with every metric on, docker_total_ram included,
// against the engine of DOCKER_HOST (or the local socket). Messages go nowhere.
//
//   two_minute_cycle [CYCLES]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "publish/workers.hpp"
#include "readings/df.hpp"
#include "readings/docker_engine.hpp"
#include "readings/hwmon.hpp"
#include "readings/nvidia_smi.hpp"

namespace {

class Nowhere : public ombrin::publish::Publisher {
 public:
  bool publish(std::string_view, std::string_view, int) override { return true; }
};

double cpu_ms() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(children.ru_utime) + ms(children.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto config = ombrin::config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[TEMPERATURE]\ncpu = on\ngpu = on\n"
      "[STATS]\ndisks = on\ndocker_count = on\ndocker_total_ram = on\n");
  ombrin::readings::DockerClient docker(ombrin::readings::docker_endpoint_from_environment());
  Nowhere nowhere;
  ombrin::publish::Context ctx;
  ctx.config = &config;
  ctx.topics = ombrin::publish::Topics::for_host("tower");
  ctx.client = &nowhere;
  ctx.sources.disks = &ombrin::readings::get_disk_percent;
  ctx.sources.docker_count = [&] { return ombrin::readings::container_count(docker); };
  ctx.sources.docker_total_ram = [&] { return ombrin::readings::containers_memory_mib(docker); };
  ctx.sources.cpu_temperature = &ombrin::readings::get_cpu_temperature;
  ctx.sources.gpu_temperature = &ombrin::readings::get_gpu_temperature;
  ombrin::publish::FaultLog faults;

  ombrin::publish::cycle_2_minutes(ctx, faults);  // warm-up: the first connection and page-ins
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_ms();
  for (int i = 0; i < cycles; ++i) ombrin::publish::cycle_2_minutes(ctx, faults);
  const double wall =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
  std::printf("%.1f %.1f\n", wall / cycles, (cpu_ms() - cpu0) / cycles);
}
