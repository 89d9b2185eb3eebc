#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

// A config.ini for the real binary; every switch on unless changed.
struct ServiceConfig {
  int port = 1883;
  std::string broker = "127.0.0.1";
  std::string user = "";
  std::string pass = "";
  std::string send_discovery = "on";
  std::string usage_cpu = "on", usage_ram = "on", usage_gpu = "on";
  std::string temperature_cpu = "on", temperature_gpu = "on";
  std::string disks = "on", docker_count = "on";
  std::optional<std::string> docker_total_ram;
  std::string usage_more, stats_more;  // further keys of [USAGE] and [STATS]
  std::string extra;                   // further sections, at the end of the file
  std::string text() const;
  // Every switch on, for the broker on `port`, logging in as `user`.
  static ServiceConfig login(int port, std::string user, std::string pass) {
    ServiceConfig c;
    c.port = port;
    c.user = std::move(user);
    c.pass = std::move(pass);
    return c;
  }
};

// The real binary started with --start in its own directory. Its stand-in tools directory comes
// first on PATH.
class Service {
 public:
  // `stand_ins` maps a tool name to the body of a shell script that plays it.
  using StandIns = std::map<std::string, std::string>;
  // `argv` runs the service; by default the binary with --start.
  explicit Service(const ServiceConfig& config, const StandIns& stand_ins = {},
                   ProcessOptions options = {},
                   std::vector<std::string> argv = {OMBRIN_BINARY, "--start"});
  ~Service();
  // Waits until the banner has been printed completely.
  bool wait_started(std::chrono::milliseconds limit = std::chrono::seconds(10));
  Process& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

// The real binary with --start in a directory of its own holding `config`, run to its end: for a
// start that is refused.
Finished start_once(const ServiceConfig& config);

// A section's keys that the start must refuse, and what it must say.
struct Refusal {
  std::string keys;
  std::string said;
};
// Each case's keys, as section `section` of a config.ini otherwise whole, refused at start as a
// bad switch is: status 3, `said` on the error stream, no "Application started", and the banner
// without the section's name; `secret`, when given, shown nowhere.
void expect_refused_at_start(int port, const std::string& section,
                             const std::vector<Refusal>& cases, const std::string& secret = "");

// Writes the stand-in script `name` into `dir`.
void write_stand_in(const TempDir& dir, const std::string& name, const std::string& script);

}  // namespace ombrin::test
