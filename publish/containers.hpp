#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "publish/workers.hpp"
#include "readings/docker_events.hpp"

namespace ombrin::publish {

// The family of containers.
const Family& container_family();

// The container family between cycles: each change the engine's event stream tells is published
// at once (a state, a container announced or withdrawn, a rename as both), through the ledger
// that the two-minute cycle shares. After the stream was lost, the states of every container are
// published again from one listing as soon as it stands once more.
class ContainerUpdates {
 public:
  ContainerUpdates(const Context& ctx, readings::DockerEndpoint endpoint,
                   std::chrono::milliseconds answer_limit = std::chrono::seconds(10));
  ContainerUpdates(const ContainerUpdates&) = delete;
  ContainerUpdates& operator=(const ContainerUpdates&) = delete;

 private:
  void on_events(std::vector<readings::ContainerEvent>& events);
  void on_link(const std::string& fault);
  void publish_state(const std::string& name, const std::string& state);
  Context ctx_;
  readings::DockerClient engine_;  // the stream thread's
  FaultLog faults_;                // the stream thread's
  bool lost_ = false;
  std::unique_ptr<readings::ContainerEventStream> stream_;  // last: it calls the members above
};

// Start, stop and restart of the containers the owner named, on Home Assistant's commands: the
// switch's ON and OFF on container/<name>/set, the button's PRESS on container/<name>/restart.
// A command is acted on only when it is on one of those topics, not retained, carries the
// control's word and names a container published now; while one action on a container runs,
// further commands for it are dropped. Each refusal is said once per container and kind; the
// engine's answer to each action is said. The state follows from the event stream.
class ContainerControl {
 public:
  ContainerControl(const Context& ctx, readings::DockerEndpoint endpoint,
                   std::chrono::milliseconds action_limit = std::chrono::seconds(60));
  // Waits for the action in progress, if any; the rest are dropped.
  ~ContainerControl();
  ContainerControl(const ContainerControl&) = delete;
  ContainerControl& operator=(const ContainerControl&) = delete;

  // The topics to subscribe to: those of the controls of each member named in `ctx.controlled`.
  static std::vector<std::string> command_topics(const Context& ctx);
  // For BrokerSettings::on_command: takes a command over without waiting for its action.
  void command(const std::string& topic, std::string_view payload, bool retained);

 private:
  struct Action {
    std::string member;
    std::string verb;   // "start", "stop", "restart"
    std::string topic;  // the command's
  };
  void run();
  void act(const Action& action);
  // Says `line` of `member` once for each `kind`.
  void say_once(const std::string& member, std::string_view kind, const std::string& line);

  Context ctx_;
  readings::DockerClient engine_;  // the action thread's
  // Each command topic: the member it acts on and the control.
  std::map<std::string, std::pair<std::string, const FamilyControl*>, std::less<>> topics_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Action> queue_;
  // Members with an action queued or running, and whether a command was dropped meanwhile.
  std::map<std::string, bool> in_flight_;
  std::set<std::string> said_;     // member and kind of each refusal said
  std::set<std::string> dropped_;  // members whose drops have been said
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ombrin::publish
