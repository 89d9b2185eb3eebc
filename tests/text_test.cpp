#include "readings/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>

namespace ombrin::readings {
namespace {

// What "%.1f" and strtod make of a value: the rounding that every one-decimal reading promises.
double printf_rounded(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return std::strtod(buf, nullptr);
}

TEST(RoundOneDecimal, RoundsTheExactBinaryValueHalfToEven) {
  struct Case {
    double in, out;
  };
  const Case cases[] = {
      {0.25, 0.2},    // exactly half: to the even neighbour
      {0.75, 0.8},    // exactly half: to the even neighbour
      {0.35, 0.3},    // 0.34999999999999997779...
      {0.45, 0.5},    // 0.45000000000000001110...
      {-0.25, -0.2},  // halves below zero alike
      {99.95, 100.0}, {12.34, 12.3},
      {0.0, 0.0},     {1e15 + 0.5, 1e15 + 0.5},  // 0.5 is one decimal already
  };
  for (const Case& c : cases) EXPECT_EQ(round_one_decimal(c.in), c.out) << c.in;
  EXPECT_TRUE(std::signbit(round_one_decimal(-0.04))) << "-0.04 rounds to -0.0, as %.1f prints";
}

// A reading from a tool can be any double: the largest kept whole, not cut to a prefix of its
// 309 digits, and infinities and NaN left as they are.
TEST(RoundOneDecimal, HugeAndNonFiniteValuesAreKept) {
  for (const double v : {1e100, -1e300, std::numeric_limits<double>::max(), 4503599627370496.0,
                         std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(round_one_decimal(v), v) << v;
  }
  EXPECT_TRUE(std::isnan(round_one_decimal(std::numeric_limits<double>::quiet_NaN())));
}

TEST(RoundOneDecimal, AgreesWithPrintfOverTheRangeOfReadings) {
  std::mt19937_64 random(20261218);
  std::uniform_real_distribution<double> percent(0.0, 100.0);
  std::uniform_real_distribution<double> exponent(-6.0, 15.0);
  for (int i = 0; i < 20000; ++i) {
    const double p = percent(random);
    ASSERT_EQ(round_one_decimal(p), printf_rounded(p)) << p;
    // Every tie on a twentieth, and magnitudes from a micro to a quadrillion.
    const double tie = static_cast<double>(i) / 20.0;
    ASSERT_EQ(round_one_decimal(tie), printf_rounded(tie)) << tie;
    const double wide = (i % 2 ? -1 : 1) * std::pow(10.0, exponent(random));
    ASSERT_EQ(round_one_decimal(wide), printf_rounded(wide)) << wide;
  }
}

}  // namespace
}  // namespace ombrin::readings
