#include "tests/support/docker.hpp"

#include <fcntl.h>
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
  ContainerLock lock;
  if (!shell(std::string(OMBRIN_SOURCE_DIR) + "/scripts/lib/busybox-image " + busybox_image)) {
    throw std::runtime_error("cannot make the busybox test image");
  }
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
  if (!shell("pkill -TERM -x dockerd; for i in $(seq 1 300); do pgrep -x dockerd >/dev/null || "
             "exit 0; sleep 0.1; done; exit 1")) {
    throw std::runtime_error("dockerd did not stop");
  }
}

void start_engine() {
  if (!shell("(setsid dockerd >>/tmp/ombrin-dockerd.log 2>&1 &); for i in $(seq 1 600); do "
             "docker info >/dev/null 2>&1 && exit 0; sleep 0.1; done; exit 1")) {
    throw std::runtime_error("dockerd did not start again");
  }
}

int running_containers() {
  const std::string out = shell_output("docker ps -q | wc -l");
  return std::stoi(out);
}

}  // namespace ombrin::test
