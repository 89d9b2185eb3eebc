#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrin::readings {

// The processor time used by the container `id` since it started, in microseconds, from the
// kernel's accounting of its control group under `root` (the directory standing for
// /sys/fs/cgroup): usage_usec of cpu.stat under cgroup v2, cpuacct.usage (nanoseconds) under v1.
// The group is looked for where the engine's systemd and cgroupfs drivers put it, v2 then v1:
// system.slice/docker-<id>.scope, docker/<id>, cpuacct/system.slice/docker-<id>.scope,
// cpuacct/docker/<id>. nullopt when no such group can be read (another layout, a container that
// ended, groups not visible from inside a container). `id` must be hexadecimal.
std::optional<unsigned long long> cgroup_container_cpu_usec(const std::string& root,
                                                            std::string_view id);

// The share of the whole machine (all cores = 100 %) that `used_usec` of processor time over
// `seconds` of wall time makes on `cores` processors, rounded to one decimal; nullopt when the
// time or the cores are not positive.
std::optional<double> share_of_machine(unsigned long long used_usec, double seconds,
                                       unsigned cores);

}  // namespace ombrin::readings
