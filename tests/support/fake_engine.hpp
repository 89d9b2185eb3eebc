#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "readings/docker/docker_engine.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

// An HTTP server on a unix socket that answers GET requests from a table of canned answers, for
// the engine faults a real engine will not produce on demand. A path not in the table gets 404;
// a path answered with status 0 gets no answer at all.
class FakeEngine {
 public:
  struct Answer {
    int status;
    std::string body;
    // A stream, as the engine's events: the body as one chunk, then the connection held open,
    // or with `then_close` closed at once (a stream that breaks as soon as it opens).
    bool stream = false;
    bool then_close = false;
  };
  explicit FakeEngine(std::map<std::string, Answer> answers);
  ~FakeEngine();
  std::string docker_host() const { return "unix://" + socket_.string(); }
  // Where a client finds it, as DOCKER_HOST naming it would say.
  readings::DockerEndpoint endpoint() const;
  // How many requests of `path` it has answered or left unanswered.
  int requests(const std::string& path) const;
  // From now on, `path` is answered so.
  void set(const std::string& path, Answer answer);
  // Sends `body` as one more chunk on every stream held open, as the engine tells an event.
  void tell(const std::string& body);

 private:
  void serve();
  TempDir dir_;
  std::filesystem::path socket_;
  mutable std::mutex mutex_;  // answers_, requests_ and held_
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> requests_;
  int listener_ = -1;
  std::vector<int> held_;  // the streams' connections, closed at the end
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ombrin::test
