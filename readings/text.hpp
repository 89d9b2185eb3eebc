#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

namespace ombrin::readings {

// Helpers shared by the parsers of this folder.

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Text up to the first line break, or nullopt for empty text.
inline std::optional<std::string_view> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text.substr(0, text.find_first_of("\r\n"));
}

// The next field separated by runs of blanks; empty at the end.
inline std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size() && !is_space(rest[n])) ++n;
  const std::string_view field = rest.substr(0, n);
  rest.remove_prefix(n);
  return field;
}

// Every field of `line` separated by runs of blanks.
inline std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (!(line = trim(line)).empty()) out.push_back(next_field(line));
  return out;
}

// A decimal integer with an optional sign, nothing else.
inline std::optional<long long> to_integer(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

inline std::optional<unsigned long long> to_unsigned(std::string_view s) {
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A finite decimal number.
inline std::optional<double> to_real(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Rounds to one decimal on the exact binary value, half to even, as "%.1f" does: to_chars with
// a precision is defined as printf's, without its locale and at a fraction of its cost on the
// two-second path.
inline double round_one_decimal(double v) {
  // From 2^52 up every double is whole already, and the fixed text of the largest has 309 digits.
  if (!std::isfinite(v) || std::fabs(v) >= 4503599627370496.0) return v;
  char buf[32];
  const auto text = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  double rounded = v;
  std::from_chars(buf, text.ptr, rounded);
  return rounded;
}

}  // namespace ombrin::readings
