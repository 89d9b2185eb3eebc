#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readings/reading.hpp"

namespace ombrin::readings {

// Where Unraid's web interface keeps the state of the array and its disks.
inline constexpr std::string_view emhttp_default_dir = "/var/local/emhttp";

// One section of a state file: its `key="value"` lines, in order.
struct StateSection {
  std::string name;  // empty for the lines before any section
  std::vector<std::pair<std::string, std::string>> values;

  // The value of `key`, or nullptr.
  const std::string* find(std::string_view key) const;
};

// A state file: `key="value"` lines, optionally under `["name"]` section lines.
struct StateFile {
  std::vector<StateSection> sections;
};

// Parses a state file. Blank lines are skipped; any other line that is neither a section nor a
// `key="value"` line, such as the cut-off last line of a file caught half rewritten, makes the
// whole file unusable: nullopt, with the line in `why`.
std::optional<StateFile> parse_state_file(std::string_view text, std::string& why);

// A group of readings taken from one file read, each under its name; `error` is the group's
// cause when the file gave none, said once for the group rather than for each reading.
struct Readings {
  NamedReadings values;
  std::string error;

  // The reading named `name`; absent without a cause when the group has none of that name.
  Reading get(std::string_view name) const;
};

// The array and its parity operation from `var.ini`: array_state, array_faulty_disks,
// parity_operation, parity_status, parity_progress and parity_errors.
Readings array_readings(const StateFile& var);

// One disk slot and its readings, as named in `disks.ini`.
struct DiskSlot {
  std::string name;  // the slot as Unraid names it: disk1, parity, cache, a pool's name
  NamedReadings values;
};

// Every slot of `disks.ini` that holds a disk, with the readings that apply to it: temperature,
// usage, spinning, errors and status.
std::vector<DiskSlot> disk_slots(const StateFile& disks);

// Reads and parses `<dir>/<name>`; nullopt with the cause in `why` when it cannot be read or
// does not parse.
std::optional<StateFile> read_state_file(const std::string& dir, std::string_view name,
                                         std::string& why);

}  // namespace ombrin::readings
