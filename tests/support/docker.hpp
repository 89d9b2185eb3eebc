#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

inline constexpr const char* busybox_image = "ombrin-test-busybox";

// Makes the test image once: a rootfs holding only a static busybox, imported without any
// registry. Throws when the engine cannot be reached. Takes a shared ContainerLock itself: call
// it before taking one.
void ensure_busybox_image();

// Held while a test counts the machine engine's containers, so parallel tests do not start
// containers under it; held shared by tests that only start their own containers, which may run
// together. A test that stops an engine does so on a PrivateEngine, and holds none.
class ContainerLock {
 public:
  enum class Access { exclusive, shared };
  explicit ContainerLock(Access access = Access::exclusive);
  ~ContainerLock();
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;

 private:
  int fd_;
};

// A busybox container with no network running `command`, removed at the end of the scope; on the
// engine at `docker_host` (a PrivateEngine's), or else the machine's.
class Container {
 public:
  explicit Container(const std::string& command = "sleep 3600", bool start = true,
                     const std::string& docker_host = "");
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  const std::string& id() const { return id_; }
  void stop();

 private:
  std::vector<std::string> docker_;  // the command, and the engine it speaks to
  std::string id_;
};

// An engine of the test's own: a dockerd with its own socket, data root, exec root (and so its
// own containerd) in a folder of the test's, no bridge and no firewall rules, and the busybox test
// image. A test that stops the engine or counts its containers on this one leaves the machine's
// engine, and every test running on it, undisturbed: it takes no ContainerLock. Its containers'
// groups are where the machine's engine puts them, each named by its own id.
class PrivateEngine {
 public:
  PrivateEngine();
  ~PrivateEngine();
  PrivateEngine(const PrivateEngine&) = delete;
  PrivateEngine& operator=(const PrivateEngine&) = delete;

  // unix://<folder>/docker.sock, for DOCKER_HOST and the docker command's -H.
  std::string docker_host() const;
  // Ends the daemon (SIGTERM: it stops its containers, which a TERM ends, and its containerd) and
  // waits for it.
  void stop();
  // Starts it and waits until it answers.
  void start();
  // The daemon's own log, for a failure's message.
  std::string log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> daemon_;
};

// Running and paused containers, as `docker ps` lists them, of the engine at `docker_host` or
// else the machine's.
int running_containers(const std::string& docker_host = "");

}  // namespace ombrin::test
