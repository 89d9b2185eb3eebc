#include "readings/nvml.hpp"

#include <dlfcn.h>

#include <memory>
#include <type_traits>

namespace ombrin::readings {
namespace {

// The few parts of NVML's public C API that are used here, declared from NVIDIA's documentation:
// its header is not in Debian's main archive, and linking the library would make every machine
// without NVIDIA's driver unable to start the program.
using nvmlReturn_t = int;
using nvmlDevice_t = void*;
struct nvmlUtilization_t {
  unsigned int gpu;
  unsigned int memory;
};
constexpr nvmlReturn_t NVML_SUCCESS = 0;
constexpr int NVML_TEMPERATURE_GPU = 0;

}  // namespace

struct Nvml::Api {
  nvmlReturn_t (*init)();
  nvmlReturn_t (*shutdown)();
  nvmlReturn_t (*device_count)(unsigned int*);
  nvmlReturn_t (*device_by_index)(unsigned int, nvmlDevice_t*);
  nvmlReturn_t (*utilization)(nvmlDevice_t, nvmlUtilization_t*);
  nvmlReturn_t (*temperature)(nvmlDevice_t, int, unsigned int*);
  const char* (*error_string)(nvmlReturn_t);
};

Nvml::Nvml(std::string library, std::chrono::milliseconds retry)
    : library_(std::move(library)), retry_(retry) {}

Nvml::~Nvml() { shutdown(); }

void Nvml::shutdown() {
  std::unique_lock lock(mutex_, std::chrono::seconds(1));
  if (!lock.owns_lock()) return;
  unload();
  closed_ = true;
}

void Nvml::unload() {
  if (initialised_) api_->shutdown();
  initialised_ = false;
  device_ = nullptr;
  delete api_;
  api_ = nullptr;
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

std::string Nvml::failure(std::string_view function, int rc) const {
  std::string why = "NVML (" + library_ + "): " + std::string(function) + " failed: ";
  const char* text =
      api_ != nullptr && api_->error_string != nullptr ? api_->error_string(rc) : nullptr;
  why += text != nullptr ? text : "error " + std::to_string(rc);
  return why;
}

bool Nvml::ready(std::string& why) {
  if (device_ != nullptr) return true;
  if (initialised_) {
    why.clear();  // initialised, and no GPU was listed
    return false;
  }
  const auto now = std::chrono::steady_clock::now();
  if (attempted_ && now - last_attempt_ < retry_) {
    why = last_failure_;
    return false;
  }
  attempted_ = true;
  last_attempt_ = now;
  const auto fail = [&](std::string text) {
    unload();
    last_failure_ = text;
    why = std::move(text);
    return false;
  };

  handle_ = ::dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* error = ::dlerror();
    return fail("NVML (" + library_ +
                ") cannot be loaded: " + (error != nullptr ? error : "unknown error"));
  }
  auto api = std::make_unique<Api>();
  std::string missing;
  const auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle_, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  bind(api->init, "nvmlInit_v2");
  bind(api->shutdown, "nvmlShutdown");
  bind(api->device_count, "nvmlDeviceGetCount_v2");
  bind(api->device_by_index, "nvmlDeviceGetHandleByIndex_v2");
  bind(api->utilization, "nvmlDeviceGetUtilizationRates");
  bind(api->temperature, "nvmlDeviceGetTemperature");
  bind(api->error_string, "nvmlErrorString");
  api_ = api.release();
  if (!missing.empty()) return fail("NVML (" + library_ + ") lacks the function " + missing);

  int rc = api_->init();
  if (rc != NVML_SUCCESS) return fail(failure("nvmlInit_v2", rc));
  initialised_ = true;
  unsigned int count = 0;
  rc = api_->device_count(&count);
  if (rc != NVML_SUCCESS) return fail(failure("nvmlDeviceGetCount_v2", rc));
  last_failure_.clear();
  if (count == 0) {
    why.clear();
    return false;
  }
  nvmlDevice_t device = nullptr;
  rc = api_->device_by_index(0, &device);
  if (rc != NVML_SUCCESS) return fail(failure("nvmlDeviceGetHandleByIndex_v2", rc));
  device_ = device;
  return true;
}

Reading Nvml::read(Query query) {
  std::lock_guard lock(mutex_);
  if (closed_) return Reading::absent();
  std::string why;
  if (!ready(why)) return Reading::absent(why);
  int rc = NVML_SUCCESS;
  if (query == Query::utilization) {
    nvmlUtilization_t rates{};
    rc = api_->utilization(device_, &rates);
    if (rc == NVML_SUCCESS) return Reading::of(static_cast<long long>(rates.gpu));
    why = failure("nvmlDeviceGetUtilizationRates", rc);
  } else {
    unsigned int degrees = 0;
    rc = api_->temperature(device_, NVML_TEMPERATURE_GPU, &degrees);
    if (rc == NVML_SUCCESS) return Reading::of(static_cast<double>(degrees));
    why = failure("nvmlDeviceGetTemperature", rc);
  }
  // A GPU that fell off the bus, a driver reloaded underneath: start afresh at a later call.
  unload();
  last_failure_ = why;
  return Reading::absent(why);
}

Reading Nvml::gpu_utilization() { return read(Query::utilization); }
Reading Nvml::gpu_temperature() { return read(Query::temperature); }

}  // namespace ombrin::readings
