#pragma once

#include <chrono>
#include <functional>
#include <memory>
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
// that is installed or reloaded later is picked up without a restart. When NVML lists no GPU, or
// the GPU went away (lost, reset, not found: a GPU passed to a virtual machine), NVML is shut
// down too and looked at again after `rescan`, as initialisation is the expensive call, until the
// GPU is listed. After a fault, readings keep its cause until one is actually taken. Safe from
// any thread.
//
// Every call into the library is made by the thread that asks for the reading, one at a time, so
// a reading wakes no other thread. A call that does not return within `limit` is overdue: the
// GPU readings are then absent with the name of the call, other readers waiting for it at most
// until the limit and answering at once afterwards, without adding calls; they resume by
// themselves when it returns. At the limit, the hook that the calling thread set for itself with
// on_overdue_call() is run on a thread of its own, so that a worker can hand its duties to a fresh
// thread; the stuck thread, should the call ever return, then gets Abandoned thrown from its
// reading. A one-shot timer armed for the length of each reading watches the limit: nothing
// wakes while the driver answers.
class Nvml {
 public:
  explicit Nvml(std::string library = std::string(nvml_default_library),
                std::chrono::milliseconds retry = std::chrono::seconds(1),
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds rescan = std::chrono::seconds(120));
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
  // hangs in the driver holds it back for a second at most: the end then goes on without it, and
  // the call shuts NVML down should it return.
  void shutdown();

 private:
  enum class Query { utilization, temperature };
  struct Caller;
  Reading read(Query query);

  std::shared_ptr<Caller> caller_;  // shared with a reading in progress, which may outlive this
};

// Thrown from a reading whose call overstayed its limit after the calling thread's hook had handed
// its duties over: the thread has nothing left to do. Deliberately not a std::exception, so that
// the guards that turn a reading's faults into absent readings let it through.
struct Abandoned {};

// The hook run, on a thread of its own, when an NVML call made by this thread overstays its
// limit; set by the thread for itself (a worker, when it starts), empty for none.
void on_overdue_call(std::function<void()> hook);

}  // namespace ombrin::readings
