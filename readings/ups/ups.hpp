#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "readings/reading.hpp"

namespace ombrin::readings {

class Connection;

// The UPS daemon the figures come from.
enum class UpsDaemon { apcupsd, nut };

// What the daemon gave, under its own names (apcupsd: STATUS, BCHARGE, …; NUT: ups.status,
// battery.charge, …), each value as it was given (apcupsd's with their units).
using UpsFigures = std::map<std::string, std::string, std::less<>>;

// One line of apcupsd's status report, "KEY      : value" (the last, "END APC  : …", has a key of
// two words), as key and value without the blanks around them; nullopt for a line of another
// form.
std::optional<std::pair<std::string, std::string>> parse_apcupsd_line(std::string_view line);

// The answer of upsd to LIST VAR <ups>: its variables, or nullopt with upsd's error (ERR ...) or
// why the text is no such answer in `error`. With `only`, every line is still checked but only
// the variables it names are kept.
std::optional<UpsFigures> parse_nut_list(std::string_view text, std::string_view ups,
                                         std::string& error,
                                         std::span<const std::string_view> only = {});

// The variables of upsd that ups_readings() takes.
inline constexpr std::array<std::string_view, 7> nut_figures_read{
    "ups.status",    "battery.charge",        "battery.runtime", "ups.load",
    "ups.realpower", "ups.realpower.nominal", "input.voltage"};

// The number a value begins with ("230.0 Volts", "100.0 Percent", "18"); nullopt if none.
std::optional<double> leading_number(std::string_view value);

// The UPS readings of the figures, under their metrics' names: ups_status (online, on-battery,
// low-battery, offline), ups_on_battery and ups_replace_battery (ON or OFF), ups_battery and
// ups_load (%), ups_runtime (minutes), ups_power (W), ups_input_voltage (V). A figure the UPS does
// not give is an absent reading without a cause. upsd's WAIT (its driver starting, or gone before
// giving a state) and apcupsd's lost UPS are offline.
Readings ups_readings(UpsDaemon daemon, const UpsFigures& figures);

// The readings of a daemon that has lost its UPS: offline, and nothing else known.
Readings ups_offline();

// The energy that power readings make over time, in kWh from the first reading: trapezoids
// between consecutive readings; a missing reading adds nothing and starts the next trapezoid
// afresh.
class EnergyMeter {
 public:
  // The energy so far after a power reading (or none) at `now_seconds`, three decimals.
  Reading add(std::optional<double> watts, double now_seconds);

 private:
  double kwh_ = 0;
  std::optional<std::pair<double, double>> last_;  // watts, seconds
};

// Where the daemon listens and how to ask it.
struct UpsSettings {
  UpsDaemon daemon = UpsDaemon::apcupsd;
  std::string host = "127.0.0.1";
  int port = 3551;
  std::string name = "ups";    // NUT: the UPS's name at upsd
  std::string user, password;  // NUT: a login where upsd asks for one
  // Connecting and each request, together.
  std::chrono::milliseconds limit = std::chrono::seconds(1);
};

// What one read gave: the figures, or why there are none.
struct UpsAnswer {
  std::optional<UpsFigures> figures;
  bool ups_lost = false;  // the daemon answers but has lost its UPS
  std::string error;
};

// One connection to the daemon, held open from one read to the next and opened again after any
// fault; each read, connection included, within the limit. One thread only.
class UpsClient {
 public:
  explicit UpsClient(UpsSettings settings);
  ~UpsClient();
  UpsClient(const UpsClient&) = delete;
  UpsClient& operator=(const UpsClient&) = delete;
  // Sends the request of the next read() ahead of it, connecting first when no connection is
  // held: the daemon answers while the caller does something else, and read() finds the answer
  // waiting instead of waiting for it. Within the limit; a fault is kept for read() to give.
  void request();
  // The figures: the answer to the request sent ahead, taken within a limit of its own, or a
  // request and its answer within the limit. From upsd, only those of nut_figures_read.
  UpsAnswer read();
  // The daemon and address, as diagnostics name them.
  std::string shown() const;

 private:
  bool connect(std::chrono::steady_clock::time_point deadline, std::string& error);
  void close();
  UpsAnswer exchange();     // sends the request and takes its answer
  UpsAnswer take_answer();  // the answer to the request sent
  UpsAnswer read_apcupsd();
  UpsAnswer read_nut();
  UpsSettings settings_;
  std::string request_;               // the request, the same each read
  std::string answer_end_;            // NUT: the line that ends the answer, with its newline
  std::unique_ptr<Connection> conn_;  // held from one read to the next
  std::string buffer_;                // received and not yet taken
  // After request(): empty when the request went out, else why it did not.
  std::optional<std::string> sent_;
  bool held_ = false;  // the request went out on a connection held from an earlier read
};

// The largest answer taken: a status report of any real UPS is a few kilobytes.
inline constexpr std::size_t largest_ups_answer = 64u << 10;

}  // namespace ombrin::readings
