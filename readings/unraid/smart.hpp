#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::readings {

// The SMART readings of one disk from the output of `smartctl -A`, as Unraid keeps it in its cache
// (<state_dir>/smart/<slot>): from an ATA drive's attribute table, by attribute number,
// reallocated_sectors (5), pending_sectors (197), offline_uncorrectable (198), crc_errors (199),
// power_on_hours (9) and wear (100 less the normalised value of an attribute whose name says wear
// or life); from an NVMe drive's health log, power_on_hours, wear (Percentage Used) and
// media_errors; for both, smart_problem, ON when a sector or media count is above 0 or an NVMe
// critical warning is set. A count is the low 32 bits of the raw value's first whole number.
// Each reading is there only where the text gives it. nullopt when the text tells nothing: no
// table at all (a disk in standby), or a table not ended by its blank line (a file being
// rewritten).
std::optional<NamedReadings> parse_smart(std::string_view text);

// The SMART readings of the slots, from <state_dir>/smart/<slot>. A slot whose file is missing
// has none; a file that tells nothing keeps what the slot's last whole file gave. Safe to call
// from several threads.
class SmartCache {
 public:
  explicit SmartCache(std::string state_dir) : dir_(std::move(state_dir)) {}
  // Appends the readings of `slot`'s file to `member`.
  void add_to(Member& member);

 private:
  std::string dir_;
  std::mutex mutex_;
  std::map<std::string, NamedReadings, std::less<>> last_;
};

}  // namespace ombrin::readings
