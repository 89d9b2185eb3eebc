// The readers of the UPS daemons' answers: apcupsd's status lines, upsd's variable lists, and
// the readings made of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "readings/ups/ups.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrin::readings;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  UpsFigures apc;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t eol = rest.find('\n');
    if (const auto kv = parse_apcupsd_line(rest.substr(0, eol))) apc[kv->first] = kv->second;
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }
  ups_readings(UpsDaemon::apcupsd, apc);
  std::string error;
  if (const auto nut = parse_nut_list(text, "ups", error)) ups_readings(UpsDaemon::nut, *nut);
  return 0;
}
