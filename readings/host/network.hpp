#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "readings/small_file.hpp"
#include "readings/unraid/emhttp.hpp"

namespace ombrin::readings {

// The byte counters of one interface in /proc/net/dev.
struct InterfaceBytes {
  std::string name;
  unsigned long long received = 0;
  unsigned long long sent = 0;
};

// The interfaces of /proc/net/dev; nullopt when its text is not that file's.
std::optional<std::vector<InterfaceBytes>> parse_net_dev(std::string_view text);

// Traffic through the machine's physical interfaces (those with a device under
// <root>/sys/class/net; a bond's members count, the bond, bridges, lo and virtual interfaces do
// not), from <root>/proc/net/dev. Whether an interface is physical is looked up once, when it is
// first seen, and forgotten when a read no longer lists it. One per thread.
class NetworkTraffic {
 public:
  explicit NetworkTraffic(std::string root = "");
  // network_in and network_out in Mbit/s with one decimal, over the time since the previous
  // read; absent, without a cause, on the first read and when a counter went backwards.
  Readings read(std::chrono::steady_clock::time_point now);
  Readings read() { return read(std::chrono::steady_clock::now()); }
  // The interfaces whose kind is known: those of the last read.
  std::size_t known_interfaces() const { return physical_.size(); }

 private:
  struct Known {
    bool physical;
    unsigned long long seen;  // the read that last listed it
  };
  bool physical(const std::string& name);

  std::string root_;
  KernelFile file_;
  std::vector<char> buffer_;
  // Containers come and go, each with an interface of its own: only the current ones are kept.
  std::map<std::string, Known, std::less<>> physical_;
  unsigned long long reads_ = 0;
  std::map<std::string, InterfaceBytes, std::less<>> previous_;
  std::optional<std::chrono::steady_clock::time_point> previous_time_;
};

// When the machine booted, from the btime line of <proc_root>/stat, as ISO 8601 in UTC:
// "2026-12-16T06:03:42+00:00".
Reading boot_time(const std::string& proc_root);
// The text for `seconds` since the epoch; nullopt outside the years 0 to 9999.
std::optional<std::string> iso_8601_utc(long long seconds);

}  // namespace ombrin::readings
