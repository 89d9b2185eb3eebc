/*
 * Works out a container's memory in use from two files of its control group, the usage and
 * memory.stat, trying the known layouts in order. The subtraction and the memory.stat parser stand
 * on their own because the engine's statistics and the processor time reader need them too.
 */
#include "readings/docker/cgroup_memory.hpp"

#include <array>

#include "readings/small_file.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

struct Layout {
  std::string_view before_id;
  std::string_view after_id;
  std::string_view usage_file;  // memory.current only under v2
};

constexpr std::array<Layout, 4> layouts{{
    {"/system.slice/docker-", ".scope", "memory.current"},
    {"/docker/", "", "memory.current"},
    {"/memory/system.slice/docker-", ".scope", "memory.usage_in_bytes"},
    {"/memory/docker/", "", "memory.usage_in_bytes"},
}};

std::optional<double> as_real(std::optional<unsigned long long> v) {
  return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

}  // namespace

std::string container_group(std::string_view root, std::string_view before_id, std::string_view id,
                            std::string_view after_id) {
  std::string dir(root);
  dir += before_id;
  dir += id;
  dir += after_id;
  return dir;
}

double memory_in_use(double usage, std::optional<double> total_inactive_file,
                     std::optional<double> inactive_file) {
  // With usage 1000, a total of 300 gives 700; a total of 1200 is passed over and inactive_file is
  // tried. If that is not below usage either, usage is returned whole, so the result never goes
  // negative.
  if (total_inactive_file && *total_inactive_file < usage) return usage - *total_inactive_file;
  const double inactive = inactive_file.value_or(0.0);
  return inactive < usage ? usage - inactive : usage;
}

std::optional<unsigned long long> parse_memory_stat(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // The whole first field must match, so "inactive_file" does not stop at a
    // "total_inactive_file" line.
    if (next_field(line) == key) return to_unsigned(next_field(line));
  }
  return std::nullopt;
}

std::optional<double> cgroup_container_memory(const std::string& root, std::string_view id) {
  // memory.stat of v1 runs to a few kilobytes with its hierarchical totals.
  std::array<char, 8192> buffer;
  std::string error;
  for (const Layout& layout : layouts) {
    const std::string dir = container_group(root, layout.before_id, id, layout.after_id);
    const auto usage_text =
        read_small_file(dir + "/" + std::string(layout.usage_file), buffer, error);
    if (!usage_text) continue;
    // The number is taken out before the same buffer is used for memory.stat below.
    const auto usage = to_unsigned(trim(*usage_text));
    if (!usage) continue;
    const auto stat = read_small_file(dir + "/memory.stat", buffer, error);
    // Both files must be readable in one layout; usage is not returned without its cache figure.
    if (!stat) continue;
    return memory_in_use(static_cast<double>(*usage),
                         as_real(parse_memory_stat(*stat, "total_inactive_file")),
                         as_real(parse_memory_stat(*stat, "inactive_file")));
  }
  return std::nullopt;
}

}  // namespace ombrin::readings
