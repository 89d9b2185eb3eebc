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

// A group of readings taken from one read (a file, a daemon's answer), each under its name;
// `error` is the group's cause when the read gave none, said once for the group rather than for
// each reading.
struct Readings {
  NamedReadings values;
  std::string error;

  // The reading named `name`; absent without a cause when the group has none of that name.
  Reading get(std::string_view name) const {
    for (const auto& [n, r] : values) {
      if (n == name) return r;
    }
    return Reading::absent();
  }
};

// One member of a family of readings known only when read (a disk slot, a container): its name as
// the source names it, and the readings that apply to it now.
struct Member {
  std::string name;
  NamedReadings values;
};

}  // namespace ombrin::readings
