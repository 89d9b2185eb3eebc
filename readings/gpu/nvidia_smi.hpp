#pragma once

#include <chrono>
#include <memory>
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
class ProgramRun;

// The GPU usage as get_gpu_usage reads it, from a run of the tool that a cycle does not wait on:
// a tool that hangs until its limit must not hold back the readings beside it, a power cut among
// them. At most one run at a time; each read takes the outcome of the run once it has ended and
// gives the last outcome taken (absent, without a cause, before the first).
class GpuUsageTool {
 public:
  explicit GpuUsageTool(std::chrono::milliseconds limit = nvidia_smi_limit,
                        std::chrono::milliseconds grace = std::chrono::seconds(1));
  ~GpuUsageTool();
  GpuUsageTool(const GpuUsageTool&) = delete;
  GpuUsageTool& operator=(const GpuUsageTool&) = delete;
  // Starts a run unless one is going. At the start of a cycle, so that the tool works while the
  // cycle takes its other readings.
  void start();
  // Starts a run unless one is going; waits for it until `grace` after its start at most.
  Reading read();

 private:
  std::chrono::milliseconds limit_, grace_;
  std::unique_ptr<ProgramRun> run_;
  std::chrono::steady_clock::time_point started_;
  Reading last_;
};

// Temperature of the first GPU in degrees Celsius, from
// `nvidia-smi --query-gpu=temperature.gpu --format=csv,noheader,nounits`; absent as above.
Reading get_gpu_temperature();
Reading gpu_temperature(std::chrono::milliseconds limit);

}  // namespace ombrin::readings
