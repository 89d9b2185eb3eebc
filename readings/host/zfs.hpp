#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readings/reading.hpp"

namespace ombrin::readings {

// What a ZFS pool can be, as the kernel's <pool>/state names it.
inline constexpr std::string_view zfs_pool_states[] = {"ONLINE",  "DEGRADED", "FAULTED",  "OFFLINE",
                                                       "UNAVAIL", "REMOVED",  "SUSPENDED"};

// A kstat file of the ZFS module: a header line of numbers, a `name type data` line, then one
// `name type value` line for each figure. The whole numbers by name; nullopt for text of another
// form or cut short.
std::optional<std::map<std::string, unsigned long long, std::less<>>> parse_kstat(
    std::string_view text);

// The pools of <proc_root>/spl/kstat/zfs, each the folder of a pool with its `state` file:
// health (the state's word) and problem (ON for any state but ONLINE). None, and no cause, on a
// machine without ZFS; nullopt with the cause in `why` when the folder cannot be read.
std::optional<std::vector<Member>> read_zfs_pools(const std::string& proc_root, std::string& why);

// The ARC from <proc_root>/spl/kstat/zfs/arcstats: arc_size (MiB, one decimal) and arc_hit_ratio
// (% of the reads since the previous call that the ARC answered, one decimal; absent on the
// first call, when nothing was read meanwhile, and after the counters start again). Every reading
// absent, without a cause, on a machine without ZFS.
class ArcStats {
 public:
  explicit ArcStats(std::string proc_root) : root_(std::move(proc_root)) {}
  Readings read();

 private:
  std::string root_;
  std::mutex mutex_;
  std::optional<std::pair<unsigned long long, unsigned long long>> previous_;  // hits, misses
};

}  // namespace ombrin::readings
