#include "app/settings.hpp"

#include <gtest/gtest.h>

namespace ombrin::app {
namespace {

TEST(Settings, AbsentKeysKeepWhatTheServiceDidBefore) {
  const Settings s = read_settings(config::Config::parse("[MQTT]\nbroker = b\n"));
  EXPECT_EQ(s.gpu_source, GpuSource::nvidia_smi);
  EXPECT_EQ(s.nvml_library, "libnvidia-ml.so.1");
  EXPECT_EQ(s.cpu_sensor, "coretemp");
}

TEST(Settings, ChosenValues) {
  const Settings s = read_settings(
      config::Config::parse("[GPU]\nsource = NVML\nlibrary = /usr/lib64/libnvidia-ml.so.1\n"
                            "[TEMPERATURE]\ncpu = on\ncpu_sensor = k10temp\n"));
  EXPECT_EQ(s.gpu_source, GpuSource::nvml);
  EXPECT_EQ(s.nvml_library, "/usr/lib64/libnvidia-ml.so.1");
  EXPECT_EQ(s.cpu_sensor, "k10temp");
  EXPECT_EQ(read_settings(config::Config::parse("[GPU]\nsource = nvidia-smi\n")).gpu_source,
            GpuSource::nvidia_smi);
}

TEST(Settings, RefusedValuesNameSectionKeyAndValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"[GPU]\nsource = amd\n",
       "config.ini, line 2: section [GPU], key 'source': 'amd' is not a GPU source; write "
       "nvidia-smi or nvml"},
      {"[GPU]\nlibrary =\n", "config.ini, line 2: section [GPU], key 'library': '' is empty"},
      {"[TEMPERATURE]\ncpu_sensor =\n",
       "config.ini, line 2: section [TEMPERATURE], key 'cpu_sensor': '' is empty"},
  };
  for (const auto& [text, message] : cases) {
    try {
      read_settings(config::Config::parse(text));
      ADD_FAILURE() << text;
    } catch (const config::ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).find(message), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace ombrin::app
