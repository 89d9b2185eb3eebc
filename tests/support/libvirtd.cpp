/*
 * Runs a libvirtd of the test's own, reached through a socket in a temporary directory and serving
 * libvirt's test driver. start() launches the daemon, waits until virsh gets an answer, then opens
 * a lasting connection, the keeper, and proves with a probe domain that state is kept. define()
 * writes a domain's XML and loads it through virsh(), which makes a new connection at each call.
 * stop() clears both processes, so start() can follow it.
 */
#include "tests/support/libvirtd.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

namespace ombrin::test {

Libvirtd::Libvirtd() {
  // nobody needs to write its socket, pid file and session folders here.
  ::chmod(dir_.path().c_str(), 0777);
  std::filesystem::create_directories(dir_.path() / "home");
  ::chmod((dir_.path() / "home").c_str(), 0777);
  // The log goes to stderr because log() and the startup errors read it from there. An interval of
  // -1 turns the daemon's keepalive probes off.
  dir_.write("libvirtd.conf", "unix_sock_dir = \"" + dir_.path().string() +
                                  "\"\n"
                                  "unix_sock_rw_perms = \"0777\"\n"
                                  "unix_sock_ro_perms = \"0777\"\n"
                                  "auth_unix_rw = \"none\"\n"
                                  "auth_unix_ro = \"none\"\n"
                                  "keepalive_interval = -1\n"
                                  "log_outputs = \"3:stderr\"\n");
  ::chmod((dir_.path() / "libvirtd.conf").c_str(), 0644);
  start();
}

Libvirtd::~Libvirtd() { stop(); }

std::string Libvirtd::uri() const {
  return "test+unix:///default?socket=" + (dir_.path() / "libvirt-sock").string();
}

void Libvirtd::start() {
  const std::string home = (dir_.path() / "home").string();
  ProcessOptions o;
  for (const char* var : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
    o.env[var] = home;
  }
  // A daemon that was killed leaves its socket behind; when there is none, remove() does nothing.
  std::filesystem::remove(dir_.path() / "libvirt-sock");
  std::vector<std::string> argv{"/usr/sbin/libvirtd", "--config",
                                (dir_.path() / "libvirtd.conf").string(), "--pid-file",
                                home + "/libvirtd.pid"};
  // As root, libvirtd would run as the system's daemon, with its drivers and folders: as nobody it
  // keeps to the folders given.
  if (::geteuid() == 0) {
    // setpriv replaces itself with libvirtd, so signals sent to the process reach the daemon
    // itself.
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  }
  daemon_ = std::make_unique<Process>(argv, o);
  if (!eventually([&] { return virsh("version >/dev/null"); }, std::chrono::seconds(20))) {
    throw std::runtime_error("libvirtd did not start: " + daemon_->err());
  }
  // The test driver's state lasts while some connection is open. Without this one, a domain would
  // vanish as soon as the virsh call that defined it ended.
  keeper_ = std::make_unique<Process>(
      std::vector<std::string>{"virsh", "-q", "-c", uri(), "event", "--all", "--loop"});
  // The keeper holds the state once a domain defined by one connection is seen by the next.
  if (!eventually(
          [&] { return define("keeper-probe") && virsh("domstate keeper-probe >/dev/null"); },
          std::chrono::seconds(20)) ||
      !virsh("undefine keeper-probe >/dev/null")) {
    throw std::runtime_error("the keeper of libvirt's test driver did not connect: " +
                             keeper_->err());
  }
}

void Libvirtd::stop() {
  // The domains go with the keeper's connection, so none of them outlives a stop() and start().
  if (keeper_) {
    keeper_->signal(SIGKILL);
    keeper_->wait(std::chrono::seconds(5));
    keeper_.reset();
  }
  if (!daemon_) return;
  daemon_->signal(SIGTERM);
  if (!daemon_->wait(std::chrono::seconds(10))) {
    daemon_->signal(SIGKILL);
    daemon_->wait(std::chrono::seconds(5));
  }
  // From here a second stop() returns early and log() is empty, so read the log before stopping.
  daemon_.reset();
}

bool Libvirtd::virsh(const std::string& command) const {
  // The command is pasted into a shell line, which is why callers can add redirections; the quotes
  // keep the shell from treating the URI's "?" as a pattern.
  return shell("virsh -q -c '" + uri() + "' " + command + " 2>/dev/null");
}

// The name goes as it is into the file name, the XML and the shell command, so it must be plain.
// Using a name again rewrites its file.
bool Libvirtd::define(const std::string& name, int vcpus, int mib) const {
  const auto file = dir_.write(
      name + ".xml", "<domain type='test'>\n  <name>" + name + "</name>\n  <memory unit='MiB'>" +
                         std::to_string(mib) + "</memory>\n  <vcpu>" + std::to_string(vcpus) +
                         "</vcpu>\n  <os>\n    <type>hvm</type>\n  </os>\n</domain>\n");
  return virsh("define " + file.string() + " >/dev/null");
}

// daemon_ is kept whatever the signal, so a daemon paused with SIGSTOP can be continued by a later
// call.
void Libvirtd::signal(int sig) const {
  if (daemon_) daemon_->signal(sig);
}

std::string Libvirtd::log() const { return daemon_ ? daemon_->err() : std::string(); }

}  // namespace ombrin::test
