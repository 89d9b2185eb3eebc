#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "readings/docker/docker_engine.hpp"

namespace ombrin::readings {

// One line of the engine's event stream about a container.
struct ContainerEvent {
  std::string id;
  std::string action;    // "start", "die", "rename", ...
  std::string name;      // the container's name when the event happened
  std::string old_name;  // for a rename, the name before it, without its leading '/'
};
// nullopt for a line that is not a container's event with an id.
std::optional<ContainerEvent> parse_container_event(std::string_view line);

// The state a container is in after the event `action`, or empty where the event alone does not
// tell (a rename, a destroy).
std::string_view state_after(std::string_view action);

// GET /events, filtered to the container events that change a state or a name.
std::string container_events_path();

// A container as GET /containers/{id}/json shows it now: `found` false when the engine no longer
// knows it (404), `error` set when it could not be asked.
struct ContainerNow {
  bool found = false;
  std::string name;   // without its leading '/'
  std::string state;  // "running", "exited", ...
  std::string error;
};
ContainerNow inspect_container(DockerClient& client, std::string_view id);

// Holds the engine's event stream open in a thread of its own and hands over the container
// events as they come, the events that arrived together in one call. Should the stream fail or
// end, it is opened again after 1 s, doubling to 10 s; the delay starts again from 1 s only once
// a stream has stayed open for `hold`, so an engine that accepts the stream and drops it at once
// is not asked every second. Waiting for events costs no wake-up; a stream that opens costs one,
// when it has held.
class ContainerEventStream {
 public:
  struct Handlers {
    // Events that arrived together, in order.
    std::function<void(std::vector<ContainerEvent>&)> events;
    // The stream is open: what happened before was not told. Called on each opening.
    std::function<void()> opened;
    // Empty once the stream has stayed open for `hold`, else why it failed; called on each
    // attempt that fails.
    std::function<void(const std::string& fault)> link;
  };
  ContainerEventStream(DockerEndpoint endpoint, Handlers handlers,
                       std::chrono::milliseconds answer_limit = std::chrono::seconds(10),
                       std::chrono::milliseconds hold = std::chrono::seconds(30));
  // Stops the thread and waits for it.
  ~ContainerEventStream();
  ContainerEventStream(const ContainerEventStream&) = delete;
  ContainerEventStream& operator=(const ContainerEventStream&) = delete;

  // The longest line taken from the stream: longer ones mean something else is speaking.
  static constexpr std::size_t longest_event = 1u << 20;

 private:
  void run();
  // Until the stream ends or the stop; the stream's fault, or empty. `held` is set once the
  // stream has stayed open for the hold.
  std::string follow(HttpStream& stream, bool& held);
  DockerClient client_;
  Handlers handlers_;
  std::chrono::milliseconds hold_;
  int stop_fd_ = -1;
  int hold_fd_ = -1;    // a timer that runs out when an open stream has held
  int either_fd_ = -1;  // readable when either of the two is
  std::thread thread_;
};

}  // namespace ombrin::readings
