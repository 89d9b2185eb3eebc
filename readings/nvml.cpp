#include "readings/nvml.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <condition_variable>
#include <optional>
#include <type_traits>

namespace ombrin::readings {
namespace {

using Clock = std::chrono::steady_clock;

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

// The answers that mean the device itself went away, rather than the library or the driver
// failing: INVALID_ARGUMENT (a handle that no longer stands), NOT_FOUND, GPU_IS_LOST,
// RESET_REQUIRED and GPU_NOT_FOUND.
bool device_gone(nvmlReturn_t rc) { return rc == 2 || rc == 6 || rc == 15 || rc == 16 || rc == 28; }
constexpr int NVML_TEMPERATURE_GPU = 0;

struct Api {
  nvmlReturn_t (*init)();
  nvmlReturn_t (*shutdown)();
  nvmlReturn_t (*device_count)(unsigned int*);
  nvmlReturn_t (*device_by_index)(unsigned int, nvmlDevice_t*);
  nvmlReturn_t (*utilization)(nvmlDevice_t, nvmlUtilization_t*);
  nvmlReturn_t (*temperature)(nvmlDevice_t, int, unsigned int*);
  const char* (*error_string)(nvmlReturn_t);
};

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

// What the readers and the library's thread share. The library's own state is touched by that
// thread alone.
struct Nvml::Caller {
  struct Answer {
    bool done = false;
    Reading reading;
  };

  Caller(std::string library, std::chrono::milliseconds retry, std::chrono::milliseconds limit,
         std::chrono::milliseconds rescan)
      : library(std::move(library)), retry(retry), limit(limit), rescan(rescan) {}

  // The thread's body: one request at a time until `quit`, then NVML shut down and unloaded.
  void serve();
  Reading perform(Query query);
  // Loaded, initialised and holding device 0, or the cause why not ("" when there is no GPU).
  bool ready(std::string& why);
  void unload();
  std::string failure(std::string_view function, int rc) const;
  // Names the library call about to be made, for a reader that gives up waiting on it.
  void entering(const char* function) {
    std::lock_guard lock(mutex);
    calling = function;
  }
  // Under mutex: the reading of a reader that waited `limit` in vain.
  Reading overdue() const {
    return Reading::absent("NVML: " + std::string(calling) + " did not return within " +
                           seconds_text(limit));
  }

  const std::string library;
  const std::chrono::milliseconds retry;
  const std::chrono::milliseconds limit;
  const std::chrono::milliseconds rescan;

  std::mutex mutex;
  std::condition_variable changed;
  bool quit = false;
  bool finished = false;
  std::optional<Query> request;
  std::shared_ptr<Answer> request_answer;
  bool busy = false;  // a request is being served
  Clock::time_point busy_since{};
  const char* calling = "NVML";

  // The thread's alone.
  void* handle = nullptr;
  std::optional<Api> api;
  void* device = nullptr;
  bool initialised = false;
  bool attempted = false;
  bool no_device = false;  // the last attempt listed no GPU, or the GPU went away
  Clock::time_point last_attempt{};
  std::string last_failure;  // repeated until a reading is taken
};

Nvml::Nvml(std::string library, std::chrono::milliseconds retry, std::chrono::milliseconds limit,
           std::chrono::milliseconds rescan)
    : caller_(std::make_shared<Caller>(std::move(library), retry, limit, rescan)) {}

Nvml::~Nvml() { shutdown(); }

void Nvml::shutdown() {
  Caller& c = *caller_;
  std::unique_lock lock(c.mutex);
  c.quit = true;
  c.changed.notify_all();
  if (!thread_.joinable()) return;  // never started, or already ended
  c.changed.wait_for(lock, std::chrono::seconds(1), [&] { return c.finished; });
  std::thread thread = std::move(thread_);
  const bool finished = c.finished;
  lock.unlock();
  // A call stuck in the driver: the thread keeps its share of the state and ends with the process.
  if (finished) {
    thread.join();
  } else {
    thread.detach();
  }
}

void Nvml::Caller::serve() {
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [&] { return quit || request.has_value(); });
    if (quit) break;
    const Query query = *request;
    const std::shared_ptr<Answer> answer = std::move(request_answer);
    request.reset();
    busy = true;
    busy_since = Clock::now();
    lock.unlock();
    Reading reading = perform(query);
    lock.lock();
    busy = false;
    answer->reading = std::move(reading);
    answer->done = true;
    changed.notify_all();
  }
  lock.unlock();
  unload();
  lock.lock();
  finished = true;
  changed.notify_all();
}

void Nvml::Caller::unload() {
  if (initialised) {
    entering("nvmlShutdown");
    api->shutdown();
  }
  initialised = false;
  device = nullptr;
  api.reset();
  if (handle != nullptr) ::dlclose(handle);
  handle = nullptr;
}

std::string Nvml::Caller::failure(std::string_view function, int rc) const {
  std::string why = "NVML (" + library + "): " + std::string(function) + " failed: ";
  const char* text = api && api->error_string != nullptr ? api->error_string(rc) : nullptr;
  why += text != nullptr ? text : "error " + std::to_string(rc);
  return why;
}

bool Nvml::Caller::ready(std::string& why) {
  if (device != nullptr) return true;
  const auto now = Clock::now();
  if (attempted && now - last_attempt < (no_device ? rescan : retry)) {
    why = last_failure;
    return false;
  }
  attempted = true;
  no_device = false;
  last_attempt = now;
  const auto fail = [&](std::string text) {
    unload();
    last_failure = text;
    why = std::move(text);
    return false;
  };

  entering("dlopen");
  handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return fail("NVML (" + library +
                ") cannot be loaded: " + (error != nullptr ? error : "unknown error"));
  }
  Api bound{};
  std::string missing;
  const auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    if (fn == nullptr && missing.empty()) missing = name;
  };
  bind(bound.init, "nvmlInit_v2");
  bind(bound.shutdown, "nvmlShutdown");
  bind(bound.device_count, "nvmlDeviceGetCount_v2");
  bind(bound.device_by_index, "nvmlDeviceGetHandleByIndex_v2");
  bind(bound.utilization, "nvmlDeviceGetUtilizationRates");
  bind(bound.temperature, "nvmlDeviceGetTemperature");
  bind(bound.error_string, "nvmlErrorString");
  api = bound;
  if (!missing.empty()) return fail("NVML (" + library + ") lacks the function " + missing);

  entering("nvmlInit_v2");
  int rc = api->init();
  if (rc != NVML_SUCCESS) return fail(failure("nvmlInit_v2", rc));
  initialised = true;
  unsigned int count = 0;
  entering("nvmlDeviceGetCount_v2");
  rc = api->device_count(&count);
  if (rc != NVML_SUCCESS) return fail(failure("nvmlDeviceGetCount_v2", rc));
  if (count == 0) {
    // Nothing to read until a GPU comes back: NVML is not kept initialised for nothing.
    unload();
    no_device = true;
    why = last_failure;
    return false;
  }
  nvmlDevice_t found = nullptr;
  entering("nvmlDeviceGetHandleByIndex_v2");
  rc = api->device_by_index(0, &found);
  if (rc != NVML_SUCCESS) {
    fail(failure("nvmlDeviceGetHandleByIndex_v2", rc));
    no_device = device_gone(rc);
    return false;
  }
  device = found;
  return true;
}

Reading Nvml::Caller::perform(Query query) {
  std::string why;
  if (!ready(why)) return Reading::absent(why);
  int rc = NVML_SUCCESS;
  if (query == Query::utilization) {
    nvmlUtilization_t rates{};
    entering("nvmlDeviceGetUtilizationRates");
    rc = api->utilization(device, &rates);
    if (rc == NVML_SUCCESS) {
      last_failure.clear();
      return Reading::of(static_cast<long long>(rates.gpu));
    }
    why = failure("nvmlDeviceGetUtilizationRates", rc);
  } else {
    unsigned int degrees = 0;
    entering("nvmlDeviceGetTemperature");
    rc = api->temperature(device, NVML_TEMPERATURE_GPU, &degrees);
    if (rc == NVML_SUCCESS) {
      last_failure.clear();
      return Reading::of(static_cast<double>(degrees));
    }
    why = failure("nvmlDeviceGetTemperature", rc);
  }
  // A GPU that fell off the bus, a driver reloaded underneath: start afresh at a later call.
  unload();
  no_device = device_gone(rc);
  last_failure = why;
  return Reading::absent(why);
}

Reading Nvml::read(Query query) {
  Caller& c = *caller_;
  std::unique_lock lock(c.mutex);
  if (c.quit) return Reading::absent();
  const auto deadline = Clock::now() + c.limit;
  if (!thread_.joinable()) {
    thread_ = std::thread([caller = caller_] {
      pthread_setname_np(pthread_self(), "ombrin-nvml");
      caller->serve();
    });
  }
  // Behind a call that is overdue, or still running: no second call is stacked into the driver.
  while (c.busy || c.request) {
    const auto until = c.busy ? std::min(deadline, c.busy_since + c.limit) : deadline;
    if (Clock::now() >= until) return c.overdue();
    c.changed.wait_until(lock, until);
    if (c.quit) return Reading::absent();
  }
  auto answer = std::make_shared<Caller::Answer>();
  c.request = query;
  c.request_answer = answer;
  c.changed.notify_all();
  if (!c.changed.wait_until(lock, deadline, [&] { return answer->done || c.quit; })) {
    return c.overdue();
  }
  if (!answer->done) return Reading::absent();
  return std::move(answer->reading);
}

Reading Nvml::gpu_utilization() { return read(Query::utilization); }
Reading Nvml::gpu_temperature() { return read(Query::temperature); }

}  // namespace ombrin::readings
