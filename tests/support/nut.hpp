#pragma once

#include <memory>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

// A real upsd on 127.0.0.1 and a free port, serving one UPS named "dummy" through the dummy-ups
// driver, which reads its variables from a definition file and reads it again when it changes.
// The user "monitor" logs in with the password "secret".
class NutServer {
 public:
  explicit NutServer(const std::string& definition);
  ~NutServer();
  int port() const { return port_; }
  // Replaces the definition; the driver takes it at its next poll (every two seconds).
  void define(const std::string& definition);
  // upsd alone: the driver keeps running.
  void stop_upsd();
  void start_upsd();
  // The driver ends: upsd has lost the UPS.
  void stop_driver();

 private:
  ProcessOptions options() const;
  TempDir dir_;
  int port_;
  std::unique_ptr<Process> driver_, upsd_;
};

}  // namespace ombrin::test
