#include "readings/gpu/nvml.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <time.h>

#include <map>
#include <mutex>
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

// What the readers share. The library's own state is touched only by the reader holding `call`.
struct Nvml::Caller {
  Caller(std::string library, std::chrono::milliseconds retry, std::chrono::milliseconds limit,
         std::chrono::milliseconds rescan)
      : library(std::move(library)), retry(retry), limit(limit), rescan(rescan) {}
  ~Caller() {
    if (timer_made) ::timer_delete(timer);
  }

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
  // The one-shot timer that watches a reading's calls; false when none can be had, in which case
  // a hanging call costs its own thread alone.
  bool arm();
  void disarm();
  static void expired(sigval value);
  static std::map<int, std::weak_ptr<Caller>>& registry();

  const std::string library;
  const std::chrono::milliseconds retry;
  const std::chrono::milliseconds limit;
  const std::chrono::milliseconds rescan;

  // Held for the length of a reading's calls into the library.
  std::timed_mutex call;

  std::mutex mutex;
  bool quit = false;
  bool busy = false;  // a reading's calls are under way
  Clock::time_point busy_since{};
  std::function<void()> hook;  // the calling thread's, for that reading
  bool handed_over = false;    // its hook was run
  const char* calling = "NVML";
  int id = 0;  // in the registry of timers' notifications

  // Under `call`.
  timer_t timer{};
  bool timer_made = false;
  void* handle = nullptr;
  std::optional<Api> api;
  void* device = nullptr;
  bool initialised = false;
  bool attempted = false;
  bool no_device = false;  // the last attempt listed no GPU, or the GPU went away
  Clock::time_point last_attempt{};
  std::string last_failure;  // repeated until a reading is taken
};

namespace {

thread_local std::function<void()> overdue_hook;

// A timer's notification carries a number, not a pointer: it may run after its reader is gone.
std::mutex registry_mutex;
int next_id = 0;  // under registry_mutex

}  // namespace

std::map<int, std::weak_ptr<Nvml::Caller>>& Nvml::Caller::registry() {
  static std::map<int, std::weak_ptr<Caller>> callers;  // under registry_mutex
  return callers;
}

void on_overdue_call(std::function<void()> hook) { overdue_hook = std::move(hook); }

bool Nvml::Caller::arm() {
  if (!timer_made) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = &Caller::expired;
    event.sigev_value.sival_int = id;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
    timer_made = true;
  }
  itimerspec when{};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
  when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  return ::timer_settime(timer, 0, &when, nullptr) == 0;
}

void Nvml::Caller::disarm() {
  if (!timer_made) return;
  const itimerspec never{};
  ::timer_settime(timer, 0, &never, nullptr);
}

// On a thread of the C library's, when a reading's calls overstay the limit.
void Nvml::Caller::expired(sigval value) {
  std::shared_ptr<Caller> c;
  {
    std::lock_guard lock(registry_mutex);
    const auto it = Caller::registry().find(value.sival_int);
    if (it != Caller::registry().end()) c = it->second.lock();
  }
  if (!c) return;
  std::function<void()> hook;
  {
    std::lock_guard lock(c->mutex);
    // The reading may have ended just as the timer fired.
    if (!c->busy || Clock::now() < c->busy_since + c->limit || c->handed_over || !c->hook) return;
    c->handed_over = true;
    hook = c->hook;
  }
  hook();
}

Nvml::Nvml(std::string library, std::chrono::milliseconds retry, std::chrono::milliseconds limit,
           std::chrono::milliseconds rescan)
    : caller_(std::make_shared<Caller>(std::move(library), retry, limit, rescan)) {
  std::lock_guard lock(registry_mutex);
  caller_->id = ++next_id;
  Caller::registry()[caller_->id] = caller_;
}

Nvml::~Nvml() {
  shutdown();
  std::lock_guard lock(registry_mutex);
  Caller::registry().erase(caller_->id);
}

void Nvml::shutdown() {
  Caller& c = *caller_;
  {
    std::lock_guard lock(c.mutex);
    if (c.quit) return;
    c.quit = true;
  }
  // A reading stuck in the driver keeps the library: it shuts it down itself should it return.
  std::unique_lock call(c.call, std::defer_lock);
  if (!call.try_lock_for(std::chrono::seconds(1))) return;
  c.unload();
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
  // Kept for the length of the reading: the object may be destroyed while a call hangs.
  const std::shared_ptr<Caller> shared = caller_;
  Caller& c = *shared;
  auto until = Clock::now() + c.limit;
  {
    std::lock_guard lock(c.mutex);
    if (c.quit) return Reading::absent();
    // Behind a reading that is overdue: no second call is stacked into the driver.
    if (c.busy && Clock::now() >= c.busy_since + c.limit) return c.overdue();
    if (c.busy) until = c.busy_since + c.limit;
  }
  std::unique_lock call(c.call, std::defer_lock);
  if (!call.try_lock_until(until)) {
    std::lock_guard lock(c.mutex);
    return c.quit ? Reading::absent() : c.overdue();
  }
  {
    std::lock_guard lock(c.mutex);
    if (c.quit) return Reading::absent();
    c.busy = true;
    c.busy_since = Clock::now();
    c.hook = overdue_hook;
    c.handed_over = false;
    c.calling = "NVML";
  }
  c.arm();
  Reading reading = c.perform(query);
  c.disarm();
  bool abandoned = false;
  bool quit = false;
  {
    std::lock_guard lock(c.mutex);
    c.busy = false;
    c.hook = nullptr;
    abandoned = c.handed_over;
    quit = c.quit;
  }
  // The end came while this reading hung: the library is this reading's to shut down.
  if (quit) {
    c.unload();
    return Reading::absent();
  }
  if (abandoned) throw Abandoned{};
  return reading;
}

Reading Nvml::gpu_utilization() { return read(Query::utilization); }
Reading Nvml::gpu_temperature() { return read(Query::temperature); }

}  // namespace ombrin::readings
