#include "readings/gpu/nvml.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

using namespace std::chrono_literals;

// The stand-in library, loaded by the test too: it stays loaded while the reader unloads and
// loads it again, so its counters carry over, and the test can read them.
class NvmlStandIn : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_NVML_STATE", state_.c_str(), 1);
    handle_ = ::dlopen(FAKE_NVML_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    base_inits_ = counter("fake_nvml_inits");
    base_attempts_ = counter("fake_nvml_init_attempts");
    base_shutdowns_ = counter("fake_nvml_shutdowns");
    set("utilization 37 12\ntemperature 45 50\n");
  }
  void TearDown() override { ::dlclose(handle_); }
  // Replaced whole, so a call never reads half a state.
  void set(const std::string& state) {
    dir_.write("state.new", state);
    std::filesystem::rename(dir_.path() / "state.new", state_);
  }
  int counter(const char* name) {
    const auto fn = reinterpret_cast<int (*)()>(::dlsym(handle_, name));
    return fn != nullptr ? fn() : -1;
  }
  int inits() { return counter("fake_nvml_inits") - base_inits_; }
  int attempts() { return counter("fake_nvml_init_attempts") - base_attempts_; }
  int shutdowns() { return counter("fake_nvml_shutdowns") - base_shutdowns_; }
  int device_calls() { return counter("fake_nvml_device_calls"); }

  test::TempDir dir_;
  std::string state_ = (dir_.path() / "state").string();
  void* handle_ = nullptr;
  int base_inits_ = 0, base_attempts_ = 0, base_shutdowns_ = 0;
};

std::string shown(const Reading& r) {
  if (const auto* i = std::get_if<long long>(&r.value)) return "int " + std::to_string(*i);
  if (const auto* d = std::get_if<double>(&r.value)) return "real " + std::to_string(*d);
  return "absent (" + r.error + ")";
}

TEST_F(NvmlStandIn, TheFirstGpuCounts) {
  struct Case {
    const char* state;
    std::string utilization, temperature;
  };
  const Case cases[] = {
      {"utilization 37\ntemperature 45\n", "int 37", "real 45.000000"},
      {"devices 2\nutilization 37 12\ntemperature 45 50\n", "int 37", "real 45.000000"},
      {"devices 0\n", "absent ()", "absent ()"},  // no GPU is no fault
  };
  for (const Case& c : cases) {
    set(c.state);
    Nvml nvml(FAKE_NVML_LIBRARY);
    EXPECT_EQ(shown(nvml.gpu_utilization()), c.utilization) << c.state;
    EXPECT_EQ(shown(nvml.gpu_temperature()), c.temperature) << c.state;
  }
}

TEST_F(NvmlStandIn, EachFaultIsAnAbsentReadingWithItsCause) {
  const std::pair<const char*, const char*> cases[] = {
      {"fail nvmlInit_v2 9\n", "nvmlInit_v2 failed: Driver Not Loaded"},
      {"fail nvmlInit_v2 18\n", "nvmlInit_v2 failed: RM has detected an NVML/RM version mismatch"},
      {"fail nvmlDeviceGetCount_v2 999\n", "nvmlDeviceGetCount_v2 failed: Unknown Error"},
      {"fail nvmlDeviceGetHandleByIndex_v2 15\n",
       "nvmlDeviceGetHandleByIndex_v2 failed: GPU is lost"},
      {"fail nvmlDeviceGetUtilizationRates 15\n",
       "nvmlDeviceGetUtilizationRates failed: GPU is lost"},
  };
  for (const auto& [state, cause] : cases) {
    set(state);
    Nvml nvml(FAKE_NVML_LIBRARY);
    const Reading r = nvml.gpu_utilization();
    EXPECT_FALSE(r.present()) << state;
    EXPECT_NE(r.error.find(cause), std::string::npos) << state << ": " << r.error;
    EXPECT_NE(r.error.find(FAKE_NVML_LIBRARY), std::string::npos) << r.error;
  }
  set("fail nvmlDeviceGetTemperature 15\n");
  Nvml nvml(FAKE_NVML_LIBRARY);
  EXPECT_NE(nvml.gpu_temperature().error.find("nvmlDeviceGetTemperature failed: GPU is lost"),
            std::string::npos);
}

TEST_F(NvmlStandIn, MissingLibraryOrFunction) {
  Nvml absent("/nonexistent/libnvidia-ml.so.1");
  const Reading a = absent.gpu_utilization();
  EXPECT_FALSE(a.present());
  EXPECT_NE(a.error.find("NVML (/nonexistent/libnvidia-ml.so.1) cannot be loaded"),
            std::string::npos)
      << a.error;
  Nvml partial(FAKE_NVML_PARTIAL_LIBRARY);
  const Reading p = partial.gpu_utilization();
  EXPECT_FALSE(p.present());
  EXPECT_NE(p.error.find("lacks the function nvmlDeviceGetTemperature"), std::string::npos)
      << p.error;
}

TEST_F(NvmlStandIn, InitialisedOnceOverManyCyclesAndShutDownAtTheEnd) {
  {
    Nvml nvml(FAKE_NVML_LIBRARY);
    for (int cycle = 0; cycle < 200; ++cycle) {
      ASSERT_TRUE(nvml.gpu_utilization().present());
      ASSERT_TRUE(nvml.gpu_temperature().present());
    }
    EXPECT_EQ(inits(), 1);
    EXPECT_EQ(shutdowns(), 0);
    nvml.shutdown();
    EXPECT_EQ(shutdowns(), 1);
    EXPECT_EQ(counter("fake_nvml_initialised"), 0);
    const Reading after = nvml.gpu_utilization();
    EXPECT_FALSE(after.present());
    EXPECT_EQ(after.error, "") << "a reading after the end is no fault";
  }
  EXPECT_EQ(inits(), 1);
  EXPECT_EQ(shutdowns(), 1);
}

// A GPU that fell off the bus, or a driver that was not loaded at first: picked up again without
// a restart, after NVML has been shut down and initialised afresh.
TEST_F(NvmlStandIn, RecoversAfterAFailure) {
  Nvml nvml(FAKE_NVML_LIBRARY, 0ms, 10s, 0ms);
  ASSERT_TRUE(nvml.gpu_utilization().present());
  set("fail nvmlDeviceGetUtilizationRates 15\n");
  EXPECT_FALSE(nvml.gpu_utilization().present());
  EXPECT_EQ(shutdowns(), 1);
  set("fail nvmlInit_v2 9\n");
  EXPECT_FALSE(nvml.gpu_utilization().present());
  set("utilization 61\n");
  const Reading back = nvml.gpu_utilization();
  ASSERT_TRUE(back.present()) << back.error;
  EXPECT_EQ(std::get<long long>(back.value), 61);
  EXPECT_EQ(inits(), 2);
  EXPECT_EQ(attempts(), 3);
}

// A GPU that NVML did not list, or that went away (passed to a virtual machine and given back),
// is looked for again after the rescan interval, not at every reading; until a reading is taken,
// the fault that was said stands, so no "working again" comes early.
TEST_F(NvmlStandIn, AGpuThatComesBackIsFoundAgain) {
  set("devices 0\n");
  Nvml nvml(FAKE_NVML_LIBRARY, 0ms, 10s, 400ms);
  EXPECT_EQ(shown(nvml.gpu_utilization()), "absent ()") << "no GPU is no fault";
  EXPECT_EQ(counter("fake_nvml_initialised"), 0) << "not kept initialised for nothing";
  set("utilization 37\ntemperature 45\n");
  EXPECT_EQ(shown(nvml.gpu_utilization()), "absent ()") << "not looked for at every reading";
  EXPECT_EQ(attempts(), 1);
  EXPECT_TRUE(test::eventually([&] { return shown(nvml.gpu_utilization()) == "int 37"; }, 3s));
  EXPECT_EQ(attempts(), 2);

  set("utilization 37\ntemperature 45\nfail nvmlDeviceGetUtilizationRates 15\n");
  const std::string lost = nvml.gpu_utilization().error;
  EXPECT_NE(lost.find("GPU is lost"), std::string::npos) << lost;
  set("devices 0\n");
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(nvml.gpu_utilization().error, lost) << "the fault stands until a reading is taken";
    ASSERT_EQ(nvml.gpu_temperature().error, lost);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(attempts(), 2 + 4) << "one look per rescan interval, not per reading";
  set("utilization 52\ntemperature 45\n");
  EXPECT_TRUE(test::eventually([&] { return shown(nvml.gpu_utilization()) == "int 52"; }, 3s));
  EXPECT_EQ(shown(nvml.gpu_temperature()), "real 45.000000");
  nvml.shutdown();
  EXPECT_EQ(counter("fake_nvml_initialised"), 0);
}

TEST_F(NvmlStandIn, AFailedStartIsNotRetriedBeforeItsTime) {
  set("fail nvmlInit_v2 9\n");
  Nvml patient(FAKE_NVML_LIBRARY, std::chrono::hours(1));
  for (int i = 0; i < 5; ++i) {
    const Reading r = patient.gpu_utilization();
    EXPECT_NE(r.error.find("Driver Not Loaded"), std::string::npos) << r.error;
    patient.gpu_temperature();
  }
  EXPECT_EQ(attempts(), 1);
  Nvml eager(FAKE_NVML_LIBRARY, 0ms);
  eager.gpu_utilization();
  eager.gpu_utilization();
  EXPECT_EQ(attempts(), 3);
}

using test::eventually;

// The two workers read the GPU at the same moment, while it fails and recovers: each reading is
// the GPU's figure or the fault of the moment, never another's figure or a lost answer.
TEST_F(NvmlStandIn, BothWorkersAtOnce) {
  Nvml nvml(FAKE_NVML_LIBRARY, 0ms, 10s, 0ms);
  std::vector<std::string> odd;
  std::mutex odd_mutex;
  const auto check = [&](const Reading& r, const std::string& expected) {
    const std::string s = shown(r);
    if (s == expected ||
        r.error.find("nvmlDeviceGetTemperature failed: GPU is lost") != std::string::npos) {
      return;
    }
    std::lock_guard lock(odd_mutex);
    odd.push_back(s);
  };
  std::thread two_seconds([&] {
    for (int i = 0; i < 2000; ++i) check(nvml.gpu_utilization(), "int 37");
  });
  std::thread two_minutes([&] {
    for (int i = 0; i < 2000; ++i) check(nvml.gpu_temperature(), "real 45.000000");
  });
  std::thread flapping([&] {
    for (int i = 0; i < 20; ++i) {
      set(i % 2 ? "utilization 37\ntemperature 45\nfail nvmlDeviceGetTemperature 15\n"
                : "utilization 37\ntemperature 45\n");
      std::this_thread::sleep_for(1ms);
    }
    set("utilization 37\ntemperature 45\n");
  });
  two_seconds.join();
  two_minutes.join();
  flapping.join();
  EXPECT_TRUE(odd.empty()) << odd.size() << " odd readings, the first: " << odd.front();
  EXPECT_EQ(shown(nvml.gpu_utilization()), "int 37");
  EXPECT_EQ(shown(nvml.gpu_temperature()), "real 45.000000");
  nvml.shutdown();
  EXPECT_EQ(counter("fake_nvml_initialised"), 0) << "every initialisation was shut down";
}

// A driver call that never returns costs the GPU readings for as long as it hangs, with its
// name, and adds no second call behind it; at the limit the calling thread's hook runs, once, on
// a thread of its own; readings come back by themselves when the call returns, and the thread
// that was handed over learns it.
TEST_F(NvmlStandIn, AHangingCallIsGivenUpAndReadingsResume) {
  Nvml nvml(FAKE_NVML_LIBRARY, 0ms, 300ms);
  ASSERT_EQ(shown(nvml.gpu_utilization()), "int 37");
  set("utilization 37\ntemperature 45\nhang nvmlDeviceGetUtilizationRates\n");
  const int calls = device_calls();
  std::atomic<int> handed_over{0};
  std::atomic<bool> hook_on_caller{false};
  std::atomic<bool> abandoned{false};
  std::thread worker([&] {
    const auto me = std::this_thread::get_id();
    on_overdue_call([&, me] {
      hook_on_caller = std::this_thread::get_id() == me;
      ++handed_over;
    });
    try {
      nvml.gpu_utilization();
    } catch (const Abandoned&) {
      abandoned = true;
    }
  });
  ASSERT_TRUE(eventually([&] { return device_calls() > calls; }));
  const std::string cause = "NVML: nvmlDeviceGetUtilizationRates did not return within 300 ms";
  EXPECT_EQ(shown(nvml.gpu_utilization()), "absent (" + cause + ")");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(shown(nvml.gpu_temperature()), "absent (" + cause + ")");
    EXPECT_EQ(shown(nvml.gpu_utilization()), "absent (" + cause + ")");
  }
  EXPECT_EQ(device_calls(), calls + 1) << "no call was stacked behind the hanging one";
  EXPECT_TRUE(eventually([&] { return handed_over == 1; }));
  EXPECT_FALSE(hook_on_caller) << "the hook runs on a thread of its own";
  set("utilization 61\ntemperature 45\n");
  worker.join();
  EXPECT_TRUE(abandoned) << "the thread whose duties were handed over is told";
  EXPECT_TRUE(eventually([&] { return shown(nvml.gpu_utilization()) == "int 61"; }));
  EXPECT_EQ(shown(nvml.gpu_temperature()), "real 45.000000");
  EXPECT_EQ(inits(), 1) << "a slow call is no fault of the library";
  EXPECT_EQ(handed_over, 1);
}

// A reading that answers in time runs no hook, and a thread without a hook is never told it was
// abandoned: its reading comes back as it is.
TEST_F(NvmlStandIn, TheHookRunsOnlyForACallThatOverstays) {
  Nvml nvml(FAKE_NVML_LIBRARY, 0ms, 200ms);
  std::atomic<int> handed_over{0};
  on_overdue_call([&] { ++handed_over; });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(shown(nvml.gpu_utilization()), "int 37");
  on_overdue_call(nullptr);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handed_over, 0);

  set("utilization 37\ntemperature 45\nhang nvmlDeviceGetTemperature\n");
  Reading late;
  std::thread hookless([&] { late = nvml.gpu_temperature(); });
  std::this_thread::sleep_for(400ms);
  set("utilization 37\ntemperature 48\n");
  hookless.join();
  EXPECT_EQ(shown(late), "real 48.000000");
}

// Each stage of the start can hang too, and is named.
TEST_F(NvmlStandIn, AHangingStartIsNamed) {
  for (const char* function : {"nvmlInit_v2", "nvmlDeviceGetCount_v2"}) {
    set(std::string("hang ") + function + "\n");
    Nvml nvml(FAKE_NVML_LIBRARY, 0ms, 200ms);
    std::thread starting([&] { nvml.gpu_utilization(); });
    ASSERT_TRUE(eventually([&] { return attempts() > 0; }));
    EXPECT_EQ(nvml.gpu_temperature().error,
              std::string("NVML: ") + function + " did not return within 200 ms");
    set("utilization 37\ntemperature 45\n");
    starting.join();
    EXPECT_TRUE(eventually([&] { return shown(nvml.gpu_temperature()) == "real 45.000000"; }))
        << function;
    base_attempts_ = counter("fake_nvml_init_attempts");
  }
}

// The end waits for a hanging call a second at most; the call, once it returns, still shuts the
// library down.
TEST_F(NvmlStandIn, TheEndDoesNotWaitForAHangingCall) {
  auto nvml = std::make_unique<Nvml>(FAKE_NVML_LIBRARY, 0ms, 10s);
  ASSERT_EQ(shown(nvml->gpu_temperature()), "real 45.000000");
  set("hang nvmlDeviceGetTemperature\n");
  const int calls = device_calls();
  Reading waiting;
  std::thread worker([&] { waiting = nvml->gpu_temperature(); });
  ASSERT_TRUE(eventually([&] { return device_calls() > calls; }));
  nvml->shutdown();
  nvml.reset();
  EXPECT_EQ(shutdowns(), 0);
  set("utilization 37\ntemperature 45\n");
  worker.join();
  EXPECT_EQ(shown(waiting), "absent ()") << "a reading cut off by the end is no fault";
  EXPECT_TRUE(eventually([&] { return shutdowns() == 1; }));
  EXPECT_EQ(counter("fake_nvml_initialised"), 0);
}

}  // namespace
}  // namespace ombrin::readings
