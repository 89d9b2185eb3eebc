#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::readings {

// (MemTotal - MemAvailable) / MemTotal x 100 from the text of /proc/meminfo, rounded to one
// decimal. nullopt when either line is missing or MemTotal is zero.
std::optional<double> parse_meminfo(std::string_view text);

// Memory in use in percent, from <proc_root>/meminfo.
Reading ram_usage(const std::string& proc_root);
Reading get_ram_usage();

}  // namespace ombrin::readings
