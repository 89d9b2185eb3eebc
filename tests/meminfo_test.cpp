/*
 * Checks that memory use is derived from MemTotal and MemAvailable, first on literal texts, then
 * on fixture trees and the running machine.
 */
#include "readings/host/meminfo.hpp"

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace ombrin::readings {
namespace {

const std::string meminfo_fixtures = test::fixture("proc");

TEST(ParseMeminfo, Texts) {
  // The result is the share not available, to one decimal: (3 - 2) / 3 gives 33.3. More available
  // than total is held at 0.0 instead of going negative, while a zero, missing or non-numeric
  // total gives no value.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"MemTotal: 1000 kB\nMemAvailable: 250 kB\n", 75.0},
      {"MemAvailable: 250 kB\nMemTotal: 1000 kB\n", 75.0},
      {"MemTotal:       16318940 kB\nMemFree: 1 kB\nMemAvailable:   12238400 kB\nCached: 5 kB\n",
       25.0},
      {"MemTotal: 3 kB\nMemAvailable: 2 kB", 33.3},
      {"MemTotal: 1000 kB\nMemAvailable: 1200 kB\n", 0.0},
      {"MemTotal: 1000 kB\n", std::nullopt},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
      {"MemTotal: lots\nMemAvailable: 1 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_meminfo(text), expected) << text;
}

TEST(RamUsage, FixtureTrees) {
  const Reading r = ram_usage(meminfo_fixtures + "/idle");
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_EQ(std::get<double>(r.value), 25.0);
  // This tree yields no reading, and the error must name the missing field.
  const Reading old = ram_usage(meminfo_fixtures + "/old_kernel");
  EXPECT_FALSE(old.present());
  EXPECT_NE(old.error.find("MemAvailable"), std::string::npos);
}

TEST(RamUsage, RealMachineIsAPercentage) {
  const Reading r = get_ram_usage();
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_GT(std::get<double>(r.value), 0.0);
  EXPECT_LT(std::get<double>(r.value), 100.0);
}

}  // namespace
}  // namespace ombrin::readings
