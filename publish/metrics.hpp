#pragma once

#include <array>
#include <functional>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::publish {

using ReadingFn = std::function<readings::Reading()>;

// The readings behind the metrics; the defaults measure this machine.
struct Sources {
  ReadingFn cpu, ram, gpu;                          // two-second worker
  ReadingFn disks, docker_count, docker_total_ram;  // two-minute worker
  ReadingFn cpu_temperature, gpu_temperature;
};

enum class Cycle { two_seconds, two_minutes };

// What kind of entity Home Assistant makes of a reading.
enum class Component { sensor, binary_sensor };

// How Home Assistant shows a reading.
struct Look {
  std::string_view label;  // the entity's name after the host's, with its leading blank
  std::string_view icon;
  std::string_view unit;
  std::string_view device_class;  // Home Assistant's class for the unit, with statistics
  Component component = Component::sensor;
};

// The array percentage rounded to the nearest integer, half to even.
readings::Reading rounded_disk_percent(const ReadingFn& percent);

// One metric: its topic under UnRAID/<host>/ (also its identifier), its switch, whether the
// start banner shows that switch, its cycle, its reader, what the payload is made of the
// reading, and how Home Assistant shows it.
struct Metric {
  std::string_view name;
  std::string_view section;
  std::string_view key;
  bool in_banner;
  Cycle cycle;
  ReadingFn Sources::*source;
  readings::Reading (*shape)(const ReadingFn&);  // nullptr: the reading as it is
  Look look;
};

// Every metric, in the order each cycle publishes them and the discovery documents go out.
inline constexpr std::array<Metric, 8> metrics{{
    {"cpu",
     "USAGE",
     "cpu",
     true,
     Cycle::two_seconds,
     &Sources::cpu,
     nullptr,
     {" CPU Usage", "mdi:speedometer", "%", ""}},
    {"ram",
     "USAGE",
     "ram",
     true,
     Cycle::two_seconds,
     &Sources::ram,
     nullptr,
     {" Memory Usage", "mdi:speedometer", "%", ""}},
    {"gpu",
     "USAGE",
     "gpu",
     true,
     Cycle::two_seconds,
     &Sources::gpu,
     nullptr,
     {" GPU Usage", "mdi:speedometer", "%", ""}},
    {"disks",
     "STATS",
     "disks",
     true,
     Cycle::two_minutes,
     &Sources::disks,
     &rounded_disk_percent,
     {" Array Usage", "mdi:harddisk", "%", ""}},
    {"docker_count",
     "STATS",
     "docker_count",
     true,
     Cycle::two_minutes,
     &Sources::docker_count,
     nullptr,
     {" Docker Containers Count", "mdi:counter", "", ""}},
    {"docker_total_ram",
     "STATS",
     "docker_total_ram",
     false,
     Cycle::two_minutes,
     &Sources::docker_total_ram,
     nullptr,
     {" Docker Total RAM", "mdi:memory", "MiB", "data_size"}},
    {"cpu_temperature",
     "TEMPERATURE",
     "cpu",
     true,
     Cycle::two_minutes,
     &Sources::cpu_temperature,
     nullptr,
     {" CPU Temperature", "mdi:temperature-celsius", "\u00b0C", "temperature"}},
    {"gpu_temperature",
     "TEMPERATURE",
     "gpu",
     true,
     Cycle::two_minutes,
     &Sources::gpu_temperature,
     nullptr,
     {" GPU Temperature", "mdi:temperature-celsius", "\u00b0C", "temperature"}},
}};

// The metric named `name`, or nullptr.
constexpr const Metric* find_metric(std::string_view name) {
  for (const Metric& m : metrics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The sections of the banner's switches, in its order.
inline constexpr std::array<std::string_view, 3> banner_sections{"USAGE", "TEMPERATURE", "STATS"};

}  // namespace ombrin::publish
