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

Container::Container(const std::string& command, bool start) {
  const Finished f =
      run({"docker", start ? "run" : "create", start ? "-d" : "--rm=false", "--network", "none",
           "--label", "ombrin-test=1", busybox_image, "/bin/sh", "-c", command});
  id_ = trimmed(f.out);
  if (f.exit_status != 0 || id_.empty()) {
    throw std::runtime_error("docker run failed: " + f.err);
  }
}

Container::~Container() { run({"docker", "rm", "-f", id_}); }

void Container::stop() { run({"docker", "rm", "-f", id_}); }

void stop_engine() {
  // The machine's engine by the pid file it keeps, not every dockerd: the private engines of the
  // tests running beside this one stay up.
  if (!shell("pid=$(cat /var/run/docker.pid) && kill -TERM \"$pid\" || exit 1; for i in $(seq 1 "
             "300); do kill -0 \"$pid\" 2>/dev/null || exit 0; sleep 0.1; done; exit 1")) {
    throw std::runtime_error("dockerd did not stop");
  }
}

void start_engine() {
  if (!shell("(setsid dockerd >>/tmp/ombrin-dockerd.log 2>&1 &); for i in $(seq 1 600); do "
             "docker info >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1")) {
    throw std::runtime_error("dockerd did not start again");
  }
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

int running_containers() {
  const std::string out = shell_output("docker ps -q | wc -l");
  return std::stoi(out);
}

}  // namespace ombrin::test
