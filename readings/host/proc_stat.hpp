#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::readings {

// The machine-wide processor time counters, in clock ticks.
struct CpuTimes {
  unsigned long long busy = 0;
  unsigned long long total = 0;
};

// The aggregate "cpu" line of /proc/stat. Idle and iowait count as idle; guest and guest_nice are
// left out because the kernel already counts them in user and nice. nullopt when the line is
// missing or has fewer than the four fields every kernel writes.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

// Busy share of the interval between two samples in percent, rounded to one decimal; 0.0 when
// no time passed, and clamped to 0..100 against counters that step back (iowait can).
double cpu_percent(const CpuTimes& before, const CpuTimes& after);

// Reads <proc_root>/stat.
std::optional<CpuTimes> read_cpu_times(const std::string& proc_root, std::string& error);

// Processor utilisation of the whole machine in percent: /proc/stat sampled twice, `interval`
// apart (the call blocks for it). Absent only when /proc/stat cannot be read.
Reading cpu_usage(const std::string& proc_root,
                  std::chrono::milliseconds interval = std::chrono::seconds(1));
Reading get_cpu_usage();

}  // namespace ombrin::readings
