#include "tests/support/docker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/process.hpp"

namespace ombrin::test {
namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

void ensure_busybox_image() {
  // Shared: the engine must stay up meanwhile, but making an image neither starts nor counts
  // containers, so it need not wait for the tests that merely run theirs. Those who would make it
  // at once take turns on a lock of their own.
  ContainerLock lock(ContainerLock::Access::shared);
  const int maker =
      ::open("/tmp/ombrin-test-busybox-image.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(maker, LOCK_EX);
  const bool made =
      shell(std::string(OMBRIN_SOURCE_DIR) + "/scripts/lib/busybox-image " + busybox_image);
  ::close(maker);
  if (!made) throw std::runtime_error("cannot make the busybox test image");
}

ContainerLock::ContainerLock(Access access) {
  fd_ = ::open("/tmp/ombrin-test-containers.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(fd_, access == Access::shared ? LOCK_SH : LOCK_EX);
}

ContainerLock::~ContainerLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Container::Container(const std::string& command, bool start, const std::string& docker_host)
    : docker_{"docker"} {
  if (!docker_host.empty()) docker_.insert(docker_.end(), {"-H", docker_host});
  std::vector<std::string> argv = docker_;
  argv.insert(argv.end(),
              {start ? "run" : "create", start ? "-d" : "--rm=false", "--network", "none",
               "--label", "ombrin-test=1", busybox_image, "/bin/sh", "-c", command});
  const Finished f = run(argv);
  id_ = trimmed(f.out);
  if (f.exit_status != 0 || id_.empty()) {
    throw std::runtime_error("docker run failed: " + f.err);
  }
}

Container::~Container() { stop(); }

void Container::stop() {
  std::vector<std::string> argv = docker_;
  argv.insert(argv.end(), {"rm", "-f", id_});
  run(argv);
}

PrivateEngine::PrivateEngine() {
  // Nothing of /etc/docker/daemon.json: it may name the machine's socket or data root.
  dir_.write("daemon.json", "{}\n");
  try {
    start();
    ProcessOptions o;
    o.env["DOCKER_HOST"] = docker_host();
    const Finished made =
        run({std::string(OMBRIN_SOURCE_DIR) + "/scripts/lib/busybox-image", busybox_image}, o);
    if (made.exit_status != 0) {
      throw std::runtime_error(
          "cannot make the busybox test image in the private engine: " + made.err + log());
    }
  } catch (...) {
    stop();  // not left running, nor its containerd, nor its mounts in the folder
    throw;
  }
}

PrivateEngine::~PrivateEngine() { stop(); }

std::string PrivateEngine::docker_host() const {
  return "unix://" + (dir_.path() / "docker.sock").string();
}

void PrivateEngine::start() {
  const std::string d = dir_.path().string();
  daemon_ = std::make_unique<Process>(std::vector<std::string>{
      "dockerd", "--config-file", d + "/daemon.json", "--host", docker_host(), "--data-root",
      d + "/data", "--exec-root", d + "/exec", "--pidfile", d + "/docker.pid", "--bridge", "none",
      "--iptables=false", "--ip-masq=false", "--ip-forward=false"});
  if (!eventually(
          [&] {
            return run({"docker", "-H", docker_host(), "info"}, {}, std::chrono::seconds(5))
                       .exit_status == 0;
          },
          std::chrono::seconds(60))) {
    throw std::runtime_error("the private dockerd did not start: " + log());
  }
}

void PrivateEngine::stop() {
  if (!daemon_) return;
  daemon_->signal(SIGTERM);
  // Its own shutdown waits up to 10 s for a container that ignores the TERM.
  if (!daemon_->wait(std::chrono::seconds(30))) {
    daemon_->signal(SIGKILL);
    daemon_->wait(std::chrono::seconds(5));
  }
  daemon_.reset();
}

std::string PrivateEngine::log() const { return daemon_ ? daemon_->err() : std::string(); }

int running_containers(const std::string& docker_host) {
  const std::string out = shell_output(
      "docker " + (docker_host.empty() ? "" : "-H " + docker_host + " ") + "ps -q | wc -l");
  return std::stoi(out);
}

}  // namespace ombrin::test
