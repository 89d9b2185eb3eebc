#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

// Debian's apcupsd, unpacked by scripts/test (it cannot be installed beside NUT), running as a
// network slave of a stand-in master on 127.0.0.1: the master serves the status report the test
// sets, and apcupsd reads it, keeps its own state and formats its own report on its network
// information server, as it does for a UPS on its cable.
class ApcupsdServer {
 public:
  explicit ApcupsdServer(const std::string& master_report);
  ~ApcupsdServer();
  // apcupsd's network information server.
  int port() const { return nis_port_; }
  // What the master serves from now on, one "KEY : value" line each.
  void report(const std::string& master_report);
  // The master goes away: apcupsd reports that it lost its UPS.
  void stop_master();

 private:
  void serve();
  TempDir dir_;
  int master_port_, nis_port_;
  int listener_ = -1;
  std::mutex mutex_;
  std::string report_;
  std::atomic<bool> stop_{false};
  std::thread master_;
  std::unique_ptr<Process> apcupsd_;
};

}  // namespace ombrin::test
