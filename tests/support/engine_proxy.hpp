#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

// A unix socket that passes each connection through to the real engine's socket, except that
// while the event stream is cut, GET /events connections are closed, those open and those that
// come: the engine stays up while a service loses its stream.
class EngineProxy {
 public:
  explicit EngineProxy(std::string engine_socket = "/var/run/docker.sock");
  ~EngineProxy();
  std::string docker_host() const { return "unix://" + socket_.string(); }
  void cut_events(bool cut);

 private:
  void serve();
  void pass(int client);
  TempDir dir_;
  std::filesystem::path socket_;
  std::string engine_socket_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  bool cut_ = false;
  std::vector<int> streams_;  // the event streams' client connections, under mutex_
  std::vector<std::thread> passing_;
  std::thread thread_;
};

}  // namespace ombrin::test
