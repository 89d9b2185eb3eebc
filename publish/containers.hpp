#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "publish/control.hpp"
#include "publish/workers.hpp"
#include "readings/docker/docker_events.hpp"

namespace ombrin::publish {

// The family of containers.
const Family& container_family();

// The container family between cycles: each change the engine's event stream tells is published
// at once (a state, a container announced or withdrawn, a rename as both), through the ledger
// that the two-minute cycle shares and by its rules. After the stream was lost, every container
// is published again from one listing as soon as the stream opens, and those gone are withdrawn.
// An outage is said once, with "working again" once the stream has held for `hold`.
class ContainerUpdates {
 public:
  ContainerUpdates(const Context& ctx, readings::DockerEndpoint endpoint,
                   std::chrono::milliseconds answer_limit = std::chrono::seconds(10),
                   std::chrono::milliseconds hold = std::chrono::seconds(30));
  ContainerUpdates(const ContainerUpdates&) = delete;
  ContainerUpdates& operator=(const ContainerUpdates&) = delete;

 private:
  void on_events(std::vector<readings::ContainerEvent>& events);
  void on_opened();
  void on_link(const std::string& fault);
  void publish_state(const std::string& name, const std::string& state);
  Context ctx_;
  readings::DockerClient engine_;  // the stream thread's
  FaultLog faults_;                // the stream thread's
  bool lost_ = false;              // between a failure said and the stream's holding
  bool behind_ = false;            // until a listing has told what the stream missed
  std::unique_ptr<readings::ContainerEventStream> stream_;  // last: it calls the members above
};

// A container's readings between cycles in `state`: the state; the processor share empty unless
// it runs, the memory empty unless it runs or is paused, as the cycle gives them. Those it keeps
// are left to the cycle.
readings::Member container_between_cycles(const std::string& name, const std::string& state);

// Start, stop and restart of the containers the owner named (Control, with the engine as its
// back-end): the switch's ON and OFF on container/<name>/set, the button's PRESS on
// container/<name>/restart. The engine is asked for the container named exactly so at each
// action, and its full id is acted on.
class ContainerControl : public Control {
 public:
  ContainerControl(const Context& ctx, readings::DockerEndpoint endpoint,
                   std::chrono::milliseconds action_limit = std::chrono::seconds(60));

  // The topics to subscribe to: those of the controls of each container named in `ctx.controlled`.
  static std::vector<std::string> command_topics(const Context& ctx);
};

}  // namespace ombrin::publish
