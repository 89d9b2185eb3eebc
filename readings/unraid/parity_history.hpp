#pragma once

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::readings {

// Where Unraid writes a line for every finished parity operation.
inline constexpr std::string_view parity_log_default = "/boot/config/parity-checks.log";

// One line of the parity history: `YYYY Mon D HH:MM:SS|seconds|speed|exit code|errors|action|size`,
// or, as older Unraid wrote it, the first five fields with a date without its year. Fields after
// the seventh, which plugins add, are not read.
struct ParityRecord {
  int year = 0;  // 0: the line gives none
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long long duration = 0;       // seconds
  std::optional<double> speed;  // MB/s; none for a speed that is not a number
  long long exit_code = 0;
  long long errors = 0;
  std::string action;  // as Unraid names it ("check P"); empty where not given
};

// Parses one line; nullopt for a line that is not of either form.
std::optional<ParityRecord> parse_parity_line(std::string_view line);

// The readings of the newest whole line of a history `text` whose file was last modified at
// `modified`: parity_last_finished (ISO 8601, UTC, from the server's local time; a date without
// its year takes the latest year that puts it at or before `modified`), parity_last_duration (s),
// parity_last_speed (MB/s, one decimal), parity_last_errors, parity_last_result (ok for exit code
// 0, cancelled for -4, error for any other, whose code is then said) and parity_last_action. A
// last line without its line break is still being written and is not read. An empty history has
// every reading absent without a cause; a newest line that does not parse is the group's error.
Readings parity_readings(std::string_view text, std::time_t modified);

// The parity history file, read again only when its modification time or size changes.
class ParityHistory {
 public:
  explicit ParityHistory(std::string path) : path_(std::move(path)) {}
  // The readings of the file as it is now. A missing file is an empty history.
  Readings read();

 private:
  std::string path_;
  std::mutex mutex_;
  std::optional<std::pair<struct timespec, long long>> seen_;  // modification time and size
  Readings last_;
};

}  // namespace ombrin::readings
