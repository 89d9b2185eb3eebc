/*
 * Measures processor use from two samples of the kernel's running tick counters. cpu_usage reads
 * one, sleeps for the interval, reads another and has cpu_percent compare how much the busy and
 * total counts grew. If either sample fails, its cause becomes the absent reading.
 */
#include "readings/host/proc_stat.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include "readings/small_file.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  // The aggregate line comes first; "cpu0" and the rest follow.
  std::string_view line = text.substr(0, text.find('\n'));
  // The whole field is compared, so the line of a single processor such as "cpu0" does not pass.
  if (next_field(line) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal guest guest_nice
  std::array<unsigned long long, 8> v{};
  // A line with four to seven figures is accepted: the missing ones stay zero in v, so subtracting
  // an absent iowait below changes nothing.
  std::size_t count = 0;
  for (; count < v.size(); ++count) {
    const std::string_view field = next_field(line);
    if (field.empty()) break;
    const auto n = to_unsigned(field);
    if (!n) return std::nullopt;
    v[count] = *n;
  }
  if (count < 4) return std::nullopt;
  CpuTimes t;
  for (std::size_t k = 0; k < count; ++k) t.total += v[k];
  // Figures of 100 0 50 800 50 0 0 0 total 1000 and leave 150 busy.
  t.busy = t.total - v[3] - v[4];
  return t;
}

double cpu_percent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0.0;
  const double total = static_cast<double>(after.total - before.total);
  // Busy can fall while the total grows, when iowait steps back or idle is corrected, and the
  // unsigned difference would wrap. Going from 150 of 1000 to 200 of 1200 gives 50 / 200, or 25.0.
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  return round_one_decimal(std::clamp(busy / total * 100.0, 0.0, 100.0));
}

std::optional<CpuTimes> read_cpu_times(const std::string& proc_root, std::string& error) {
  // The first line is all that is needed; it is far shorter than this.
  std::array<char, 4096> buffer;
  const std::string path = proc_root + "/stat";
  thread_local KernelFile file;
  const auto text = file.read(path, buffer, error);
  if (!text) return std::nullopt;
  auto times = parse_proc_stat(*text);
  if (!times) error = path + ": no aggregate cpu line";
  return times;
}

Reading cpu_usage(const std::string& proc_root, std::chrono::milliseconds interval) {
  std::string error;
  const auto before = read_cpu_times(proc_root, error);
  if (!before) return Reading::absent(error);
  std::this_thread::sleep_for(interval);
  const auto after = read_cpu_times(proc_root, error);
  if (!after) return Reading::absent(error);
  return Reading::of(cpu_percent(*before, *after));
}

Reading get_cpu_usage() { return cpu_usage("/proc"); }

}  // namespace ombrin::readings
