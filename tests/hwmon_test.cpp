#include "readings/host/hwmon.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "tests/support/files.hpp"

namespace ombrin::readings {
namespace {

const std::string sys_fixtures = test::fixture("sys/");

TEST(HwmonTemperature, FixtureTrees) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"intel_coretemp", 45.0},          // the coretemp device, its first sensor
      {"amd_k10temp", std::nullopt},     // another driver: absent on every call
      {"two_coretemp_devices", 40.0},    // hwmon2 comes before hwmon10
      {"temp10_beside_temp2", 42.0},     // temp2 comes before temp10
      {"unreadable_first_input", 38.5},  // unreadable and non-numeric inputs are passed over
      {"coretemp_without_sensors", std::nullopt},
      {"no_such_tree", std::nullopt},
  };
  for (const auto& [tree, expected] : cases) {
    const Reading r = hwmon_temperature(sys_fixtures + tree, "coretemp");
    ASSERT_EQ(r.present(), expected.has_value()) << tree;
    if (expected) {
      EXPECT_EQ(std::get<double>(r.value), *expected) << tree;
    }
    EXPECT_EQ(r.error, "") << "a missing sensor is normal on some machines";
  }
}

// The driver named by [TEMPERATURE] cpu_sensor: AMD's k10temp lists Tctl first, then each die.
TEST(HwmonTemperature, TheChosenDriver) {
  struct Case {
    const char* tree;
    const char* driver;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"amd_k10temp", "k10temp", 51.0},
      {"amd_k10temp_tctl_tccd", "k10temp", 52.5},  // Tctl, not Tccd1 nor the disk beside it
      {"amd_k10temp_tctl_tccd", "coretemp", std::nullopt},
      {"both_drivers", "coretemp", 45.0},
      {"both_drivers", "k10temp", 61.0},
      {"both_drivers", "zenpower", std::nullopt},
      {"intel_coretemp", "acpitz", 27.8},
  };
  for (const Case& c : cases) {
    const Reading r = hwmon_temperature(sys_fixtures + c.tree, c.driver);
    ASSERT_EQ(r.present(), c.expected.has_value()) << c.tree << " " << c.driver;
    if (c.expected) {
      EXPECT_EQ(std::get<double>(r.value), *c.expected) << c.tree << " " << c.driver;
    }
  }
}

// A driver the user named: a machine without it is a fault with its cause; one with the driver
// but no readable sensor, and the default driver missing, stay normal.
TEST(HwmonTemperature, ANamedDriverThatNoDeviceHasIsAFault) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"both_drivers", "k10tmp", "no hwmon device named 'k10tmp'"},
      {"amd_k10temp", "coretemp", "no hwmon device named 'coretemp'"},
      {"coretemp_without_sensors", "coretemp", ""},
      {"both_drivers", "k10temp", ""},
  };
  for (const auto& [tree, driver, cause] : cases) {
    EXPECT_EQ(hwmon_temperature(sys_fixtures + tree, driver, true).error, cause) << tree << driver;
    EXPECT_EQ(hwmon_temperature(sys_fixtures + tree, driver).error, "") << tree << driver;
  }
}

}  // namespace
}  // namespace ombrin::readings
