// The parser of Unraid's state files and notifications, and what is made of what it parses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mqtt/payload.hpp"
#include "publish/state_watch.hpp"
#include "readings/unraid/emhttp.hpp"
#include "readings/unraid/notifications.hpp"

// Gives the same text to the notification parser and the state-file parser, and carries on with
// whatever each accepts. A notification is rendered as JSON with its own importance. A state file
// first yields its faulty disks, which array_readings() takes as input, then its disk slots and
// shares, and the readings of all three go through payload(). No result is compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (const auto n = ombrin::readings::parse_notification(text, why)) {
    ombrin::publish::notification_json(*n, n->importance);
  }
  const auto file = ombrin::readings::parse_state_file(text, why);
  if (!file) return 0;
  const auto faulty = ombrin::readings::faulty_disks(*file);
  for (const auto& [name, r] : ombrin::readings::array_readings(*file, faulty).values) {
    ombrin::publish::payload(r);
  }
  ombrin::readings::incomplete_disks_file(*file);
  for (const auto& slot : ombrin::readings::disk_slots(*file)) {
    for (const auto& [name, r] : slot.values) ombrin::publish::payload(r);
  }
  for (const auto& share : ombrin::readings::share_members(*file)) {
    for (const auto& [name, r] : share.values) ombrin::publish::payload(r);
  }
  return 0;
}
