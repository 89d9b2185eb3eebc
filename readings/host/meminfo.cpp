/*
 * Computes the share of memory in use: ram_usage reads the kernel's text into a stack buffer and
 * parse_meminfo takes the total and available figures from it, with any failure ending as an
 * absent reading.
 */
#include "readings/host/meminfo.hpp"

#include <array>

#include "readings/small_file.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {

std::optional<double> parse_meminfo(std::string_view text) {
  std::optional<unsigned long long> total, available;
  // Stops as soon as both figures are known, leaving the rest of the text unparsed.
  while (!text.empty() && !(total && available)) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::string_view key = next_field(line);
    if (key == "MemTotal:") total = to_unsigned(next_field(line));
    if (key == "MemAvailable:") available = to_unsigned(next_field(line));
  }
  if (!total || !available || *total == 0) return std::nullopt;
  // The figures are unsigned, so an available above the total would wrap round; it counts as
  // nothing used. A total of 16000 with 12000 available gives 25.0.
  const double used = *available < *total ? static_cast<double>(*total - *available) : 0.0;
  return round_one_decimal(used / static_cast<double>(*total) * 100.0);
}

Reading ram_usage(const std::string& proc_root) {
  std::array<char, 8192> buffer;
  std::string error;
  const std::string path = proc_root + "/meminfo";
  // One per thread, kept from call to call, so threads do not share it.
  thread_local KernelFile file;
  const auto text = file.read(path, buffer, error);
  if (!text) return Reading::absent(error);
  const auto percent = parse_meminfo(*text);
  if (!percent) return Reading::absent(path + ": no MemTotal and MemAvailable figures");
  return Reading::of(*percent);
}

Reading get_ram_usage() { return ram_usage("/proc"); }

}  // namespace ombrin::readings
