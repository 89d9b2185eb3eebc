// The parsers of the disks' health: a cached smartctl output, a parity history, a kstat table,
// and what is made of each.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "mqtt/payload.hpp"
#include "readings/host/zfs.hpp"
#include "readings/unraid/parity_history.hpp"
#include "readings/unraid/smart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto smart = ombrin::readings::parse_smart(text)) {
    for (const auto& [name, r] : *smart) ombrin::publish::payload(r);
  }
  // A modification time at either end of what a file can have.
  for (const std::time_t modified : {std::time_t{0}, std::time_t{253402300799}}) {
    for (const auto& [name, r] : ombrin::readings::parity_readings(text, modified).values) {
      ombrin::publish::payload(r);
    }
  }
  ombrin::readings::parse_kstat(text);
  return 0;
}
