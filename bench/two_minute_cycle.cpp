// Wall and CPU time of the two-minute cycle with every metric on, docker_total_ram included,
// against the engine of DOCKER_HOST (or the local socket), and the CPU time it makes the engine
// spend (dockerd, containerd and the shims, less what they spend idle over the same time).
// Messages go nowhere.
//
//   two_minute_cycle [CYCLES] [cgroups|engine]
//
// cgroups (the default) reads each container's memory from its control group; engine asks the
// engine for every container's statistics, as the service did before.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "publish/workers.hpp"
#include "readings/docker/docker_engine.hpp"
#include "readings/gpu/nvidia_smi.hpp"
#include "readings/host/df.hpp"
#include "readings/host/hwmon.hpp"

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

// CPU time of the engine's processes, in ms, from the scheduler's own per-thread accounting.
double engine_ms() {
  double ns = 0;
  std::error_code ec;
  for (const auto& p : std::filesystem::directory_iterator("/proc", ec)) {
    std::string comm;
    std::getline(std::ifstream(p.path() / "comm"), comm);
    if (comm != "dockerd" && comm != "containerd" && !comm.starts_with("containerd-shim")) continue;
    for (const auto& t : std::filesystem::directory_iterator(p.path() / "task", ec)) {
      double run = 0;
      std::ifstream(t.path() / "schedstat") >> run;
      ns += run;
    }
  }
  return ns / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 5;
  const bool from_engine = argc > 2 && std::string(argv[2]) == "engine";
  const auto config = ombrin::config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[TEMPERATURE]\ncpu = on\ngpu = on\n"
      "[STATS]\ndisks = on\ndocker_count = on\ndocker_total_ram = on\n");
  ombrin::readings::DockerClient docker(ombrin::readings::docker_endpoint_from_environment());
  ombrin::readings::ContainerReadings containers(
      docker, from_engine ? "/nonexistent" : std::string(ombrin::readings::cgroup_root));
  Nowhere nowhere;
  ombrin::publish::Context ctx;
  ctx.config = &config;
  ctx.topics = ombrin::publish::Topics::for_host("tower");
  ctx.client = &nowhere;
  ctx.sources.disks = &ombrin::readings::get_disk_percent;
  ctx.sources.docker_count = [&] { return containers.count(); };
  ctx.sources.docker_total_ram = [&] { return containers.memory_mib(); };
  ctx.sources.cpu_temperature = &ombrin::readings::get_cpu_temperature;
  ctx.sources.gpu_temperature = &ombrin::readings::get_gpu_temperature;
  ombrin::publish::FaultLog faults;

  ombrin::publish::cycle_2_minutes(ctx, faults);  // warm-up: the first connection and page-ins
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_ms();
  const double engine0 = engine_ms();
  for (int i = 0; i < cycles; ++i) ombrin::publish::cycle_2_minutes(ctx, faults);
  const double engine_busy = engine_ms() - engine0;
  const auto wall = std::chrono::steady_clock::now() - wall0;
  const double cpu = cpu_ms() - cpu0;
  // The engine's own work over the same time, with nobody asking.
  const double idle0 = engine_ms();
  std::this_thread::sleep_for(wall);
  const double engine_idle = engine_ms() - idle0;
  std::printf("%.1f %.1f %.1f\n", std::chrono::duration<double, std::milli>(wall).count() / cycles,
              cpu / cycles, (engine_busy - engine_idle) / cycles);
}
