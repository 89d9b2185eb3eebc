// The INI reader with its lookups, substitution and the port's number form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/ini.hpp"

// Parses the bytes as INI text, then tries get(), the number form and the switch form for each
// pairing of section and key. ConfigError is an expected outcome, caught per key so that one
// failed lookup does not stop the rest.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto config = ombrin::config::Config::parse(text);
    for (const char* section : {"MQTT", "USAGE", "DEFAULT", "S"}) {
      for (const char* key : {"broker", "port", "pass", "cpu", "send_discovery", "a"}) {
        try {
          const std::string value = config.get(section, key);
          ombrin::config::parse_whole_number(value);
          config.get_switch(section, key);
        } catch (const ombrin::config::ConfigError&) {
        }
      }
    }
  } catch (const ombrin::config::ConfigError&) {
  }
  return 0;
}
