/*
 * Runs a UPS driver and the upsd server in front of it as two child processes over one scratch
 * folder. Construction writes the configuration, starts the driver, waits until it is up and only
 * then starts upsd; destruction stops them in the reverse order. Both children get the same
 * environment, so upsd can be stopped and started again alone and still find the driver.
 */
#include "tests/support/nut.hpp"

#include <signal.h>

#include <stdexcept>

#include "tests/support/broker.hpp"

namespace ombrin::test {

NutServer::NutServer(const std::string& definition) : port_(free_port()) {
  dir_.write("nut.conf", "MODE=standalone\n");
  dir_.write("ups.conf", "[dummy]\n  driver = dummy-ups\n  port = " +
                             (dir_.path() / "dummy.dev").string() + "\n  desc = \"test\"\n");
  dir_.write("upsd.conf", "LISTEN 127.0.0.1 " + std::to_string(port_) + "\n");
  dir_.write("upsd.users", "[monitor]\n  password = secret\n  upsmon secondary\n");
  define(definition);
  // NUT_STATEPATH names this folder, so it has to exist before the driver starts.
  std::filesystem::create_directories(dir_.path() / "state");
  // The driver: in the foreground, as root, with its state beside the files.
  driver_ = std::make_unique<Process>(
      std::vector<std::string>{"/lib/nut/dummy-ups", "-a", "dummy", "-u", "root", "-F"}, options());
  // The driver's socket is named after driver and UPS: dummy-ups serving "dummy" gives
  // "dummy-ups-dummy". Its appearance is the sign that the driver is up.
  if (!eventually(
          [&] { return std::filesystem::exists(dir_.path() / "state" / "dummy-ups-dummy"); },
          std::chrono::seconds(10))) {
    throw std::runtime_error("dummy-ups did not start: " + driver_->err());
  }
  start_upsd();
}

NutServer::~NutServer() {
  stop_upsd();
  stop_driver();
}

void NutServer::stop_driver() {
  if (!driver_) return;
  driver_->signal(SIGTERM);
  driver_->wait(std::chrono::seconds(5));
  // If the driver outlasted the five seconds, Process's destructor kills it here.
  driver_.reset();
}

ProcessOptions NutServer::options() const {
  ProcessOptions o;
  o.env["NUT_CONFPATH"] = dir_.path().string();
  o.env["NUT_STATEPATH"] = (dir_.path() / "state").string();
  o.env["NUT_ALTPIDPATH"] = (dir_.path() / "state").string();
  return o;
}

void NutServer::define(const std::string& definition) {
  // Written aside and renamed, so the driver never reads half a file.
  dir_.write("dummy.dev.new", definition);
  std::filesystem::rename(dir_.path() / "dummy.dev.new", dir_.path() / "dummy.dev");
}

void NutServer::start_upsd() {
  upsd_ = std::make_unique<Process>(std::vector<std::string>{"/lib/nut/upsd", "-u", "root", "-F"},
                                    options());
  if (!wait_for_port(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("upsd did not start: " + upsd_->err());
  }
  // upsd listens before it has reached the driver, and says the UPS is stale until then.
  if (driver_) {
    const std::string ask = "upsc dummy@127.0.0.1:" + std::to_string(port_) + " ups.status";
    // The answer counts only when something reaches standard output; upsc's errors are dropped, so
    // they leave it empty and the asking goes on.
    if (!eventually([&] { return !shell_output(ask + " 2>/dev/null").empty(); },
                    std::chrono::seconds(10))) {
      throw std::runtime_error("upsd did not reach its driver: " + upsd_->err());
    }
  }
}

void NutServer::stop_upsd() {
  if (!upsd_) return;
  upsd_->signal(SIGTERM);
  upsd_->wait(std::chrono::seconds(5));
  upsd_.reset();
}

}  // namespace ombrin::test
