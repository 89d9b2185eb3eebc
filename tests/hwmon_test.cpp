#include "readings/hwmon.hpp"

#include <gtest/gtest.h>

namespace ombrin::readings {
namespace {

const std::string fixtures = std::string(OMBRIN_SOURCE_DIR) + "/tests/fixtures/sys/";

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
    const Reading r = hwmon_temperature(fixtures + tree, "coretemp");
    ASSERT_EQ(r.present(), expected.has_value()) << tree;
    if (expected) {
      EXPECT_EQ(std::get<double>(r.value), *expected) << tree;
    }
    EXPECT_EQ(r.error, "") << "a missing sensor is normal on some machines";
  }
}

TEST(HwmonTemperature, OtherDriverByName) {
  const Reading r = hwmon_temperature(fixtures + "amd_k10temp", "k10temp");
  ASSERT_TRUE(r.present());
  EXPECT_EQ(std::get<double>(r.value), 51.0);
}

}  // namespace
}  // namespace ombrin::readings
