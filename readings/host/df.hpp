#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::readings {

// A mount that does not answer can hold df for ever.
inline constexpr auto df_limit = std::chrono::seconds(30);

// The report is `df -P -k`, df found through PATH and started without a shell (the container
// image has none): -P keeps a long filesystem name from wrapping its line, -k gives both figures
// in KiB.
inline constexpr std::array<std::string_view, 3> df_command{"df", "-P", "-k"};

enum class DfField { size = 1, used = 2 };

// The field of the first report line that contains "shfs", as a number of KiB. nullopt, with
// `error` set, when there is no such line or the field is not a whole number.
std::optional<double> parse_df_field(std::string_view report, DfField field, std::string& error);

// Each runs the report afresh and takes its figure from it, in KiB.
Reading get_disk_usage();
Reading get_disk_total();
// Used / size x 100, the quotient formed first; not rounded. Absent when either figure is
// missing or the size is zero.
Reading get_disk_percent();

// The same over the report that `run` gives, so tests can hand in their own. `run` gives nullopt
// when there is no report, with `error` set unless the absence is no fault.
using DfRun = std::optional<std::string> (*)(std::string& error);
Reading disk_figure(DfField field, DfRun run);
Reading disk_percent(DfRun run);

}  // namespace ombrin::readings
