#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "readings/reading.hpp"

namespace ombrin::readings {

// The name under which NVIDIA's driver installs its management library.
inline constexpr std::string_view nvml_default_library = "libnvidia-ml.so.1";

// NVIDIA's management library (NVML), loaded with dlopen when first needed and kept initialised
// for the life of the process: a reading costs microseconds and starts no program, where each
// start of nvidia-smi loads the library, opens the driver and, with persistence mode off, makes
// the driver set the GPU up and tear it down again.
//
// Device 0 is the first GPU, the one nvidia-smi lists first. Any fault (library or function
// missing, initialisation refused, a device call failing, a GPU that fell off the bus) gives an
// absent reading with its cause, shuts NVML down and unloads it; a later call loads and
// initialises it again, but not before `retry` has passed since the last attempt, so a driver
// that is installed or reloaded later is picked up without a restart. Safe from any thread.
class Nvml {
 public:
  explicit Nvml(std::string library = std::string(nvml_default_library),
                std::chrono::milliseconds retry = std::chrono::seconds(1));
  ~Nvml();
  Nvml(const Nvml&) = delete;
  Nvml& operator=(const Nvml&) = delete;

  // GPU utilisation of device 0 in percent, an integer, as nvidia-smi's utilization.gpu. Absent,
  // with no cause, when NVML lists no GPU.
  Reading gpu_utilization();
  // Temperature of device 0's GPU sensor in degrees Celsius, a real, as nvidia-smi's
  // temperature.gpu. Absent as above.
  Reading gpu_temperature();
  // Shuts NVML down for an orderly end; readings after it are absent, with no cause. A call that
  // hangs in the driver (a GPU falling off the bus) holds it back for a second at most: the end
  // then goes on without it.
  void shutdown();

 private:
  struct Api;
  enum class Query { utilization, temperature };
  Reading read(Query query);
  // With mutex_: loaded, initialised and holding device 0, or the cause why not ("" when there
  // is no GPU).
  bool ready(std::string& why);
  void unload();
  std::string failure(std::string_view function, int rc) const;

  std::string library_;
  std::chrono::milliseconds retry_;
  std::timed_mutex mutex_;
  void* handle_ = nullptr;
  Api* api_ = nullptr;
  void* device_ = nullptr;
  bool initialised_ = false;
  bool closed_ = false;
  bool attempted_ = false;
  std::chrono::steady_clock::time_point last_attempt_{};
  std::string last_failure_;  // repeated while a new attempt is not yet due
};

}  // namespace ombrin::readings
