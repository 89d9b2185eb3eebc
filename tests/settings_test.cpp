/*
 * Parses small configuration texts in memory, passes them to `read_settings` and checks the
 * optional keys: their defaults, the values chosen, and the refusals. No file or broker is
 * involved. A refusal has to arrive as a ConfigError whose text leads the user to the line,
 * section and key.
 */
#include "app/settings.hpp"

#include <gtest/gtest.h>

namespace ombrin::app {
namespace {

TEST(Settings, AbsentKeysKeepWhatTheServiceDidBefore) {
  const Settings s = read_settings(config::Config::parse("[MQTT]\nbroker = b\n"));
  EXPECT_EQ(s.gpu_source, GpuSource::nvidia_smi);
  EXPECT_EQ(s.nvml_library, "libnvidia-ml.so.1");
  EXPECT_EQ(s.cpu_sensor, "coretemp");
  EXPECT_FALSE(s.smart);
  EXPECT_EQ(s.parity_log, "/boot/config/parity-checks.log");
}

TEST(Settings, ChosenValues) {
  // "NVML" in capitals gives the same source as "nvml" would, while the library path is kept
  // letter for letter.
  const Settings s = read_settings(
      config::Config::parse("[GPU]\nsource = NVML\nlibrary = /usr/lib64/libnvidia-ml.so.1\n"
                            "[TEMPERATURE]\ncpu = on\ncpu_sensor = k10temp\n"));
  EXPECT_EQ(s.gpu_source, GpuSource::nvml);
  EXPECT_EQ(s.nvml_library, "/usr/lib64/libnvidia-ml.so.1");
  EXPECT_EQ(s.cpu_sensor, "k10temp");
  EXPECT_EQ(read_settings(config::Config::parse("[GPU]\nsource = nvidia-smi\n")).gpu_source,
            GpuSource::nvidia_smi);
  // `smart = on` is accepted because `disks = on` stands in the same section; the refusals below
  // show it without that.
  const Settings health = read_settings(config::Config::parse(
      "[UNRAID]\ndisks = on\nsmart = on\nparity_log = /mnt/user/system/parity.log\n"));
  EXPECT_TRUE(health.smart);
  EXPECT_EQ(health.parity_log, "/mnt/user/system/parity.log");
}

TEST(Settings, RefusedValuesNameSectionKeyAndValue) {
  const std::pair<const char*, const char*> cases[] = {
      {"[GPU]\nsource = amd\n",
       "config.ini, line 2: section [GPU], key 'source': 'amd' is not a GPU source; write "
       "nvidia-smi or nvml"},
      {"[GPU]\nlibrary =\n", "config.ini, line 2: section [GPU], key 'library': '' is empty"},
      {"[TEMPERATURE]\ncpu_sensor =\n",
       "config.ini, line 2: section [TEMPERATURE], key 'cpu_sensor': '' is empty"},
      {"[UNRAID]\nsmart = often\n",
       "config.ini, line 2: section [UNRAID], key 'smart': 'often' is not a switch"},
      {"[UNRAID]\nsmart = on\n",
       "config.ini, line 2: section [UNRAID], key 'smart': 'on' adds SMART readings to the disks, "
       "but disks is not on; write disks = on in [UNRAID] as well"},
      {"[UNRAID]\ndisks = off\nsmart = yes\n",
       "config.ini, line 3: section [UNRAID], key 'smart': 'yes' adds SMART readings"},
      {"[UNRAID]\nparity_log =\n",
       "config.ini, line 2: section [UNRAID], key 'parity_log': '' does not name a file"},
      {"[UNRAID]\nparity_log = /boot/config/\n",
       "config.ini, line 2: section [UNRAID], key 'parity_log': '/boot/config/' does not name a "
       "file"},
  };
  for (const auto& [text, message] : cases) {
    try {
      read_settings(config::Config::parse(text));
      // Reached only when nothing was thrown, which would otherwise pass unnoticed.
      ADD_FAILURE() << text;
    } catch (const config::ConfigError& e) {
      // Position 0 makes the expected text a prefix, so a case may give just the start of a long
      // message.
      EXPECT_EQ(std::string(e.what()).find(message), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace ombrin::app
