#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::readings {

// nvidia-smi is known to hang when a GPU falls off the bus.
inline constexpr auto nvidia_smi_limit = std::chrono::seconds(10);

// The first line of the tool's output, trimmed, as a decimal integer; absent otherwise.
Reading parse_first_integer(std::string_view output);
// The first line of the tool's output, trimmed, as a real number; absent otherwise.
Reading parse_first_real(std::string_view output);

// GPU utilisation of the first GPU in percent, from
// `nvidia-smi --query-gpu=utilization.gpu --format=csv,noheader,nounits`. Absent, with no cause,
// where the tool is not installed; absent with its cause when it fails, hangs or prints no
// integer (such as "[N/A]").
Reading get_gpu_usage();
Reading gpu_usage(std::chrono::milliseconds limit);
// Temperature of the first GPU in degrees Celsius, from
// `nvidia-smi --query-gpu=temperature.gpu --format=csv,noheader,nounits`; absent as above.
Reading get_gpu_temperature();
Reading gpu_temperature(std::chrono::milliseconds limit);

}  // namespace ombrin::readings
