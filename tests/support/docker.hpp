#pragma once

#include <string>

namespace ombrin::test {

inline constexpr const char* busybox_image = "ombrin-test-busybox";

// Makes the test image once: a rootfs holding only a static busybox, imported without any
// registry. Throws when the engine cannot be reached.
void ensure_busybox_image();

// Held while a test counts containers or stops the engine, so parallel tests do not start
// containers under it; held shared by tests that only start their own containers and need the
// engine up, which may run together.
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

// A busybox container with no network running `command`, removed at the end of the scope.
class Container {
 public:
  explicit Container(const std::string& command = "sleep 3600", bool start = true);
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  const std::string& id() const { return id_; }
  void stop();

 private:
  std::string id_;
};

int running_containers();

// Stops dockerd and waits until it is gone; starts it again and waits until it answers.
void stop_engine();
void start_engine();

}  // namespace ombrin::test
