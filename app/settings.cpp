#include "app/settings.hpp"

#include "readings/hwmon.hpp"
#include "readings/nvml.hpp"

namespace ombrin::app {

Settings read_settings(const config::Config& config) {
  Settings s;
  if (const auto source = config.find("GPU", "source")) {
    std::string word = *source;
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word == "nvidia-smi") {
      s.gpu_source = GpuSource::nvidia_smi;
    } else if (word == "nvml") {
      s.gpu_source = GpuSource::nvml;
    } else {
      config.reject("GPU", "source", *source, "is not a GPU source; write nvidia-smi or nvml");
    }
  }
  s.nvml_library =
      config.find("GPU", "library").value_or(std::string(readings::nvml_default_library));
  if (s.nvml_library.empty()) {
    config.reject("GPU", "library", s.nvml_library,
                  "is empty; name NVML's file, such as libnvidia-ml.so.1 or a path to it");
  }
  s.cpu_sensor =
      config.find("TEMPERATURE", "cpu_sensor").value_or(std::string(readings::default_cpu_sensor));
  if (s.cpu_sensor.empty()) {
    config.reject("TEMPERATURE", "cpu_sensor", s.cpu_sensor,
                  "is empty; name a hardware-monitoring driver, such as coretemp or k10temp");
  }
  // Each key may be left out, and so may the whole section.
  const auto ha_switch = [&](std::string_view key) {
    return config.find("HOMEASSISTANT", key) && config.get_switch("HOMEASSISTANT", key);
  };
  s.home_assistant.device = ha_switch("device");
  s.home_assistant.availability = ha_switch("availability");
  s.home_assistant.statistics = ha_switch("statistics");
  s.home_assistant.retain_discovery = ha_switch("retain_discovery");
  return s;
}

}  // namespace ombrin::app
