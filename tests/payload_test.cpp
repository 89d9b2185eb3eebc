/*
 * Pins the exact text that readings are turned into for publishing. Real numbers go through
 * format_real, first against a table of expected strings and then by parsing the text back;
 * payload is checked on integers, a real and absent readings.
 */
#include "mqtt/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ombrin::publish {
namespace {

TEST(FormatReal, ShortestRoundTripText) {
  // The entries around 0.0001 and 1e16 fix where exponent form takes over: 0.0001 and
  // 9999999999999998.0 stay plain, 1e-05 and 1e+16 do not.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {45.0, "45.0"},
      {12.5, "12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {68.18181818181819, "68.18181818181819"},
      {57.49999999999999, "57.49999999999999"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {123456789.0, "123456789.0"},
      {1e22, "1e+22"},
      {1e-100, "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {-12.5, "-12.5"},
      {-1e-05, "-1e-05"},
      {-45.0, "-45.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_real(value), text) << text;
}

TEST(FormatReal, ReadsBackAsTheSameDouble) {
  for (double v = 1e-7; v < 1e18; v *= 3.7) {
    const std::string text = format_real(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    // A text such as 1e+16 has no point, so either mark will do; digits alone would look like an
    // integer.
    EXPECT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos);
  }
}

TEST(Payload, IntegerRealAndAbsent) {
  EXPECT_EQ(payload(readings::Reading::of(7LL)), "7");
  EXPECT_EQ(payload(readings::Reading::of(0LL)), "0");
  EXPECT_EQ(payload(readings::Reading::of(-3LL)), "-3");
  EXPECT_EQ(payload(readings::Reading::of(45.0)), "45.0");
  EXPECT_EQ(payload(readings::Reading::absent("gone")), "");
  EXPECT_EQ(payload(readings::Reading::absent()).size(), 0u);
}

}  // namespace
}  // namespace ombrin::publish
