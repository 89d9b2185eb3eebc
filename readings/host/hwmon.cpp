/*
 * Finds a driver's temperature by walking two levels of the hwmon tree: the devices first, then
 * the temp inputs of each device whose name file matches. Both levels are listed by numbered(), so
 * the choice follows the kernel's numbering and not the order of the directory. A file that cannot
 * be read or parsed is passed over and the search goes on.
 */
#include "readings/host/hwmon.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "readings/small_file.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

// Entries of `dir` named <prefix><N><suffix>, sorted by N.
std::vector<std::pair<unsigned long long, std::string>> numbered(const std::filesystem::path& dir,
                                                                 std::string_view prefix,
                                                                 std::string_view suffix) {
  std::vector<std::pair<unsigned long long, std::string>> found;
  std::error_code ec;
  // With the error_code overloads, a missing or unreadable directory ends the loop instead of
  // throwing, and the entries found so far are kept.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (const auto n = to_unsigned(digits)) found.emplace_back(*n, name);
  }
  // Pairs compare by number first, so 2 comes before 10; sorted as text, hwmon10 would come before
  // hwmon2.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

Reading hwmon_temperature(const std::string& sys_root, const std::string& driver, bool named) {
  const std::filesystem::path base = std::filesystem::path(sys_root) / "class" / "hwmon";
  std::array<char, 128> buffer;
  std::string error;
  bool found = false;
  for (const auto& [index, device] : numbered(base, "hwmon", "")) {
    const auto name = read_small_file(base / device / "name", buffer, error);
    if (!name || trim(*name) != driver) continue;
    // Set before any sensor is tried: a device with the right name but no readable input is not
    // reported as missing.
    found = true;
    for (const auto& [n, input] : numbered(base / device, "temp", "_input")) {
      const auto text = read_small_file(base / device / input, buffer, error);
      if (!text) continue;
      if (const auto millidegrees = to_integer(trim(*text))) {
        // The kernel gives thousandths of a degree: 45500 becomes 45.5.
        return Reading::of(static_cast<double>(*millidegrees) / 1000.0);
      }
    }
  }
  if (named && !found) return Reading::absent("no hwmon device named '" + driver + "'");
  return Reading::absent();
}

Reading get_cpu_temperature() { return hwmon_temperature("/sys", std::string(default_cpu_sensor)); }

}  // namespace ombrin::readings
