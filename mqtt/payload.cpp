/*
 * Turns a reading's value into MQTT payload text by the type it holds; a real is split into sign,
 * digits and decimal exponent, then laid out again in fixed or exponent notation.
 */
#include "mqtt/payload.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace ombrin::publish {

std::string format_integer(long long value) { return std::to_string(value); }

std::string format_real(double value) {
  // These must return first: their text has no 'e', which the parsing below relies on.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits come from to_chars in scientific form, "d.ddde+XX".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  // Taken from the text rather than from value < 0, so that negative zero gives "-0.0".
  const bool negative = sci.front() == '-';
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits are 0.d1d2... x 10^point

  std::string out = negative ? "-" : "";
  // 0.0001 has point -3 and stays fixed; 0.00001 has -4 and becomes "1e-05".
  if (value != 0 && (point < -3 || point > 16)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    const int shown = point - 1;
    out += shown < 0 ? "e-" : "e+";
    const std::string magnitude = std::to_string(std::abs(shown));
    if (magnitude.size() < 2) out += '0';
    out += magnitude;
  } else if (point <= 0) {
    out += "0.";
    // 0.05 gives digits "5" and point -1, hence one zero: "0.05".
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) < digits.size()) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out += digits;
    // 1200 gives digits "12" and point 4: two zeros restore the magnitude, "1200.0".
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  }
  return out;
}

std::string payload(const readings::Reading& reading) {
  if (const auto* i = std::get_if<long long>(&reading.value)) return format_integer(*i);
  if (const auto* d = std::get_if<double>(&reading.value)) return format_real(*d);
  if (const auto* t = std::get_if<std::string>(&reading.value)) return *t;
  return {};
}

}  // namespace ombrin::publish
