#pragma once

#include <string>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::readings {

// The first sensor of the hardware-monitoring group `driver`, in degrees Celsius, under
// <sys_root>/class/hwmon: devices in the numeric order of their index (hwmon2 before hwmon10),
// and within the first device of that name with a readable sensor, temp<N>_input in the numeric
// order of N (so temp1, the package sensor of coretemp, comes first). Absent, with no cause,
// when no device of that driver has a readable sensor; with `named` (the user chose the driver),
// a machine with no device of that name at all is a fault: "no hwmon device named 'k10temp'".
Reading hwmon_temperature(const std::string& sys_root, const std::string& driver,
                          bool named = false);

// The driver of Intel's on-die sensors, whose first sensor is the processor temperature.
inline constexpr std::string_view default_cpu_sensor = "coretemp";

// Processor temperature from Intel's coretemp driver, read under /sys.
Reading get_cpu_temperature();

}  // namespace ombrin::readings
