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

  // The value of `key`, or nullptr. A key given twice has its last value, as Unraid's own reader
  // takes it.
  const std::string* find(std::string_view key) const;
};

// A state file: `key="value"` lines, optionally under `["name"]` section lines.
struct StateFile {
  std::vector<StateSection> sections;
};

// Parses a state file. Blank lines are skipped; any other line that is neither a section nor a
// `key="value"` line, such as the cut-off last line of a file caught half rewritten, makes the
// whole file unusable: nullopt, with the line in `why`. A quoted value has its backslash escapes
// undone. With `bare_values`, `key=value` is taken too (a notification's timestamp, and every
// value of one written before Unraid 7.2.1); emhttp quotes every value of its own files, where a
// bare one can only be a line cut off after its `=`.
std::optional<StateFile> parse_state_file(std::string_view text, std::string& why,
                                          bool bare_values = false);

// The array and its parity operation from `var.ini`: array_state, parity_operation,
// parity_status, parity_progress and parity_errors; array_faulty_disks is `faulty`. Also the
// server's health: unraid_version, mover_active, safe_mode and unmountable_disks.
Readings array_readings(const StateFile& var, Reading faulty);

// The number of array slots (parity and data) holding an assigned disk that is disabled, invalid,
// wrong or missing, from `disks.ini`. The driver's own counters in var.ini count an unassigned
// parity slot as disabled and invalid, so they are not used.
Reading faulty_disks(const StateFile& disks);

// Every slot of `disks.ini` that has a disk assigned, present or not, with the readings that its
// state allows: status always; errors where given; temperature, usage and spinning only for a disk
// that is there. A slot is unassigned when its status is DISK_NP or it names neither a device nor
// the disk it expects (`idSb`).
// Each member is named as Unraid names the slot: disk1, parity, cache, a pool's name.
std::vector<Member> disk_slots(const StateFile& disks);

// Why `disks` may be a file caught half-written (no slot at all, or a last slot without its
// status or device), or empty text when it is whole. Such a file tells nothing about which disks
// are gone.
std::string incomplete_disks_file(const StateFile& disks);

// The array readings from `<dir>/var.ini`, with array_faulty_disks from `<dir>/disks.ini`.
// Without a usable var.ini, no readings and the cause in `error`; without a usable disks.ini,
// array_faulty_disks alone is absent, with the file's cause.
Readings read_array(const std::string& dir);

// The disk slots of `<dir>/disks.ini`; nullopt with the cause in `why` when the file cannot be
// read, does not parse or may be half-written.
std::optional<std::vector<Member>> read_disk_slots(const std::string& dir, std::string& why);

// Every share of `shares.ini`, named as Unraid names it, with used and free (GiB, one decimal)
// and usage (% of used and free, one decimal) where the file gives `used` and `free` (KiB).
std::vector<Member> share_members(const StateFile& shares);

// The shares of `<dir>/shares.ini`; nullopt with the cause in `why` when the file cannot be read,
// does not parse or may be half-written (empty, or its last share without `free` or `used`).
std::optional<std::vector<Member>> read_shares(const std::string& dir, std::string& why);

// The text of the file at `path`, at most `limit` bytes; nullopt with the cause in `why` when it
// cannot be read, is larger, or is not a regular file.
std::optional<std::string> read_bounded_file(const std::string& path, std::size_t limit,
                                             std::string& why);
// As read_bounded_file, for a file that only a regular file may stand for: anything else (a
// symbolic link, a FIFO, a device) is `refused` without being opened, nor followed.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit,
                                             std::string& why, bool& refused);

// Reads and parses `<dir>/<name>`; nullopt with the cause in `why` when it cannot be read or
// does not parse.
std::optional<StateFile> read_state_file(const std::string& dir, std::string_view name,
                                         std::string& why);

}  // namespace ombrin::readings
