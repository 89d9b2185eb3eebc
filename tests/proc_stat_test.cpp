/*
 * Checks how CPU load is worked out from the kernel's counters, in stages: parse_proc_stat turns
 * the text into busy and total, cpu_percent compares two such samples, and cpu_usage yields a
 * reading from the stat file in a directory given by the caller. Fixture directories make that
 * last stage repeatable, and the final test reads the real /proc.
 */
#include "readings/host/proc_stat.hpp"

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace ombrin::readings {
namespace {

const std::string proc_fixtures = test::fixture("proc");

TEST(ParseProcStat, Lines) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::pair<unsigned long long, unsigned long long>> busy_total;
  };
  // Idle and iowait count towards total only, so ten_fields gives busy 81 of total 531. Its last
  // two fields, guest time, are left out because the kernel already includes them in user and
  // nice.
  const Case cases[] = {
      {"ten_fields", "cpu  10 20 30 400 50 6 7 8 9 10\ncpu0 1 1 1 1 1 1 1 1 1 1\n",
       std::pair{10 + 20 + 30 + 6 + 7 + 8ull, 10 + 20 + 30 + 400 + 50 + 6 + 7 + 8ull}},
      {"guest_not_counted_twice", "cpu 100 0 0 100 0 0 0 0 80 20\n", std::pair{100ull, 200ull}},
      {"four_fields_old_kernel", "cpu 1 2 3 4\n", std::pair{6ull, 10ull}},
      {"no_trailing_newline", "cpu 1 2 3 4 5 6 7 8", std::pair{27ull, 36ull}},
      {"empty", "", std::nullopt},
      {"per_cpu_first", "cpu0 1 2 3 4\n", std::nullopt},
      {"truncated", "cpu 1 2\n", std::nullopt},
      {"not_numbers", "cpu a b c d\n", std::nullopt},
      {"negative", "cpu -1 2 3 4\n", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto t = parse_proc_stat(c.text);
    // Ends the test at the first mismatch, so busy_total is sure to hold a value whenever t does
    // below.
    ASSERT_EQ(t.has_value(), c.busy_total.has_value()) << c.name;
    if (t) {
      EXPECT_EQ(t->busy, c.busy_total->first) << c.name;
      EXPECT_EQ(t->total, c.busy_total->second) << c.name;
    }
  }
}

// Exact comparison works because results are rounded to one decimal: 33 busy of 300 total is 11.0,
// 2 of 3 is 66.7.
TEST(CpuPercent, Intervals) {
  EXPECT_EQ(cpu_percent({100, 1000}, {150, 1100}), 50.0);  // half busy
  EXPECT_EQ(cpu_percent({100, 1000}, {100, 1100}), 0.0);   // idle
  EXPECT_EQ(cpu_percent({100, 1000}, {100, 1000}), 0.0);   // no time passed: not NaN
  EXPECT_EQ(cpu_percent({100, 1000}, {133, 1300}), 11.0);  // 11.0: one decimal
  EXPECT_EQ(cpu_percent({0, 0}, {1, 3}), 33.3);
  EXPECT_EQ(cpu_percent({0, 0}, {2, 3}), 66.7);
  EXPECT_EQ(cpu_percent({500, 1000}, {400, 1100}), 0.0);  // busy stepped back
  EXPECT_EQ(cpu_percent({0, 0}, {300, 200}), 100.0);      // clamped
}

TEST(CpuUsage, ReadsTheFixtureTree) {
  const Reading r = cpu_usage(proc_fixtures + "/idle", std::chrono::milliseconds(0));
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_EQ(std::get<double>(r.value), 0.0);  // the same counters twice
}

TEST(CpuUsage, UnreadableOrMalformedIsAbsentWithCause) {
  const Reading missing = cpu_usage(proc_fixtures + "/nowhere", std::chrono::milliseconds(0));
  EXPECT_FALSE(missing.present());
  EXPECT_NE(missing.error.find("nowhere/stat"), std::string::npos) << missing.error;
  const Reading bad = cpu_usage(proc_fixtures + "/no_cpu_line", std::chrono::milliseconds(0));
  EXPECT_FALSE(bad.present());
  EXPECT_NE(bad.error.find("no aggregate cpu line"), std::string::npos) << bad.error;
}

TEST(CpuUsage, RealMachineIsAPercentage) {
  // The machine's load is unknown here, so only the range is checked.
  const Reading r = cpu_usage("/proc", std::chrono::milliseconds(100));
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_GE(std::get<double>(r.value), 0.0);
  EXPECT_LE(std::get<double>(r.value), 100.0);
}

}  // namespace
}  // namespace ombrin::readings
