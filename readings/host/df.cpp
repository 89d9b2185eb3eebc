/*
 * Turns the text of a df run into a disk figure in KiB or a percentage. The report comes from a
 * DfRun function, goes through parse_df_field, which picks one column of the shfs line, and ends
 * as a Reading; a cause set at either step travels in `error` into the absent Reading. The public
 * getters pass run_df, which starts the real program, and nothing is kept between calls.
 */
#include "readings/host/df.hpp"

#include "readings/runner.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

std::optional<std::string> run_df(std::string& error) {
  RunResult run =
      run_program(std::vector<std::string>(df_command.begin(), df_command.end()), df_limit);
  // df reports a failure when one mount cannot be read, but the array's line is still good.
  if (run.status == RunResult::Status::exited) return std::move(run.out);
  // Cut off by the service's own shut-down: no fault to report.
  if (run.status != RunResult::Status::stopped) error = run.describe("df");
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_df_field(std::string_view report, DfField field, std::string& error) {
  while (!report.empty()) {
    const std::size_t end = report.find('\n');
    std::string_view line = report.substr(0, end);
    // The line break goes with its line; a last line without one takes all that is left, so the
    // loop ends.
    report.remove_prefix(end == std::string_view::npos ? report.size() : end + 1);
    if (line.find("shfs") == std::string_view::npos) continue;
    std::string_view value;
    // The enumerator is the column's index from 0 and each call takes one field off the line: size
    // (1) passes the filesystem name and stops at the second field.
    for (int k = 0; k <= static_cast<int>(field); ++k) value = next_field(line);
    if (const auto n = to_unsigned(value)) return static_cast<double>(*n);
    error = "df: the line of the shfs filesystem has no number where its " +
            std::string(field == DfField::size ? "size" : "used space") + " should be";
    return std::nullopt;
  }
  error = "df lists no shfs filesystem";
  return std::nullopt;
}

Reading disk_figure(DfField field, DfRun run) {
  std::string error;
  const std::optional<std::string> report = run(error);
  if (!report) return Reading::absent(error);
  const auto v = parse_df_field(*report, field, error);
  return v ? Reading::of(*v) : Reading::absent(error);
}

Reading disk_percent(DfRun run) {
  // The report is run once for each figure, and when both fail the cause of the used space is the
  // one returned.
  const Reading used = disk_figure(DfField::used, run);
  const Reading size = disk_figure(DfField::size, run);
  if (!used.present()) return used;
  if (!size.present()) return size;
  const double total = std::get<double>(size.value);
  if (total == 0) return Reading::absent("df: the shfs filesystem has a size of zero");
  return Reading::of(std::get<double>(used.value) / total * 100);
}

Reading get_disk_usage() { return disk_figure(DfField::used, &run_df); }
Reading get_disk_total() { return disk_figure(DfField::size, &run_df); }
Reading get_disk_percent() { return disk_percent(&run_df); }

}  // namespace ombrin::readings
