/*
 * Reads a container's cumulative processor time from the first control group layout that yields a
 * number, and turns a difference of two such readings into a percentage of the machine. The caller
 * keeps the earlier reading and the time between them.
 */
#include "readings/docker/cgroup_cpu.hpp"

#include <array>

#include "readings/docker/cgroup_memory.hpp"
#include "readings/small_file.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

struct Layout {
  std::string_view before_id;
  std::string_view after_id;
  bool v2;  // cpu.stat in microseconds; otherwise cpuacct.usage in nanoseconds
};

constexpr std::array<Layout, 4> layouts{{
    {"/system.slice/docker-", ".scope", true},
    {"/docker/", "", true},
    {"/cpuacct/system.slice/docker-", ".scope", false},
    {"/cpuacct/docker/", "", false},
}};

}  // namespace

std::optional<unsigned long long> cgroup_container_cpu_usec(const std::string& root,
                                                            std::string_view id) {
  std::array<char, 1024> buffer;
  std::string error;
  for (const Layout& layout : layouts) {
    const std::string dir = container_group(root, layout.before_id, id, layout.after_id);
    const auto text =
        read_small_file(dir + (layout.v2 ? "/cpu.stat" : "/cpuacct.usage"), buffer, error);
    if (!text) continue;
    // A file that was read but holds no usable figure does not end the search; the next layout is
    // tried.
    if (layout.v2) {
      // The same "key value" lines as memory.stat.
      if (const auto usec = parse_memory_stat(*text, "usage_usec")) return usec;
      continue;
    }
    if (const auto nsec = to_unsigned(trim(*text))) return *nsec / 1000;
  }
  return std::nullopt;
}

std::optional<double> share_of_machine(unsigned long long used_usec, double seconds,
                                       unsigned cores) {
  if (!(seconds > 0) || cores == 0) return std::nullopt;
  // For example, 3,000,000 us over 10 s on 4 cores is 3 / 10 / 4 * 100 = 7.5.
  return round_one_decimal(static_cast<double>(used_usec) / 1e6 / seconds / cores * 100.0);
}

}  // namespace ombrin::readings
