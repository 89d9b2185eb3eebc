#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ombrin::readings {

// A measurement: an integer, a real, a word (a state, ON or OFF, a time), or absent. An absent
// reading carries its cause for the diagnostic; the cause is empty where absence is normal on the
// machine (no GPU, no coretemp).
struct Reading {
  std::variant<std::monostate, long long, double, std::string> value;
  std::string error;

  static Reading of(long long v) { return Reading{v, {}}; }
  static Reading of(double v) { return Reading{v, {}}; }
  static Reading text(std::string v) { return Reading{std::move(v), {}}; }
  static Reading absent(std::string why = {}) { return Reading{std::monostate{}, std::move(why)}; }
  bool present() const { return !std::holds_alternative<std::monostate>(value); }
};

// Readings taken together, each under its name.
using NamedReadings = std::vector<std::pair<std::string_view, Reading>>;

// One member of a family of readings known only when read (a disk slot, a container): its name as
// the source names it, and the readings that apply to it now.
struct Member {
  std::string name;
  NamedReadings values;
};

}  // namespace ombrin::readings
