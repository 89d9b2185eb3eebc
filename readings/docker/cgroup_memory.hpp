#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrin::readings {

// Where the kernel's control groups are mounted.
inline constexpr std::string_view cgroup_root = "/sys/fs/cgroup";

// The directory of container `id`'s group under `root` in one layout of the engine's drivers:
// <root><before_id><id><after_id>, such as /sys/fs/cgroup/system.slice/docker-<id>.scope.
std::string container_group(std::string_view root, std::string_view before_id, std::string_view id,
                            std::string_view after_id);

// Memory in use as the engine's clients count it: usage less the inactive file cache, taking
// total_inactive_file (cgroup v1) when it is below usage, else inactive_file.
double memory_in_use(double usage, std::optional<double> total_inactive_file,
                     std::optional<double> inactive_file);

// The figure `key` of a memory.stat text ("inactive_file 4096" lines); nullopt without it.
std::optional<unsigned long long> parse_memory_stat(std::string_view text, std::string_view key);

// Memory in use by the container `id`, in bytes, from the kernel's accounting of its control
// group under `root` (the directory standing for /sys/fs/cgroup): under cgroup v2 memory.current
// less inactive_file of memory.stat, under v1 memory.usage_in_bytes less total_inactive_file,
// the figures the engine's statistics report, so the result is the same either way. The group
// is looked for where the engine's systemd and cgroupfs drivers put it, v2 then v1:
// system.slice/docker-<id>.scope, docker/<id>, memory/system.slice/docker-<id>.scope,
// memory/docker/<id>. nullopt when no such group can be read (another layout, a container that
// ended, groups not visible from inside a container). `id` must be hexadecimal.
std::optional<double> cgroup_container_memory(const std::string& root, std::string_view id);

}  // namespace ombrin::readings
