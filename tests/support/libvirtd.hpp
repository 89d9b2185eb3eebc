#pragma once

#include <memory>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

// A real libvirtd (Debian's) on a socket of its own, with its own configuration, run unprivileged
// (as nobody when the tests run as root) with its home, runtime and cache folders in a folder of
// the test's:
// no system daemon or folder is touched. Clients reach libvirt's `test` driver through it, by the
// same remote client code that Unraid's qemu:///system takes. The daemon sends no keep-alive
// pings, as a daemon configured so would not. A keeper connection holds the test driver's state,
// which lives while a connection does, and starts as the driver's default: one domain, "test",
// running.
class Libvirtd {
 public:
  Libvirtd();
  ~Libvirtd();
  Libvirtd(const Libvirtd&) = delete;
  Libvirtd& operator=(const Libvirtd&) = delete;

  // test+unix:///default?socket=<dir>/libvirt-sock
  std::string uri() const;
  // Ends the daemon (SIGTERM) and waits for it; the test driver's state goes with it.
  void stop();
  // Starts it again, and a fresh keeper, once it holds the state (a domain "keeper-probe" is
  // defined and undefined to see it).
  void start();
  // Runs `virsh -c <uri> <command>`; true when it exits 0.
  bool virsh(const std::string& command) const;
  // Defines a domain of the test driver named `name`, shut off, with `vcpus` and `mib` of memory.
  bool define(const std::string& name, int vcpus = 2, int mib = 512) const;
  // Sends `sig` to the daemon (SIGSTOP and SIGCONT to make it hang).
  void signal(int sig) const;
  // The daemon's own log, for a failure's message.
  std::string log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> daemon_, keeper_;
};

}  // namespace ombrin::test
