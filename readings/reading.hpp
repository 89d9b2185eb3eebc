#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ombrin::readings {

// A measurement: an integer, a real, or absent. An absent reading carries its cause for the
// diagnostic; the cause is empty where absence is normal on the machine (no GPU, no coretemp).
struct Reading {
  std::variant<std::monostate, long long, double> value;
  std::string error;

  static Reading of(long long v) { return Reading{v, {}}; }
  static Reading of(double v) { return Reading{v, {}}; }
  static Reading absent(std::string why = {}) { return Reading{std::monostate{}, std::move(why)}; }
  bool present() const { return !std::holds_alternative<std::monostate>(value); }
};

}  // namespace ombrin::readings
