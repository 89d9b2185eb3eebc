#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "publish/workers.hpp"

namespace ombrin::publish {

// What a family's control acts on: the engine of its members. It finds a member by its exact name
// when an action is due, never from a record kept from before, and acts on the identity found.
class ControlBackend {
 public:
  virtual ~ControlBackend() = default;

  // The member named exactly `name` now: its identity; empty when there is none of that name, or
  // with `fault` when it could not be asked.
  struct Found {
    std::string identity;
    std::string fault;
  };
  virtual Found find(const std::string& name) = 0;

  // What an action came to.
  struct Outcome {
    enum class Kind { done, unchanged, refused, failed };
    Kind kind = Kind::failed;
    // unchanged: the state the member is in already ("running"); refused: by whom, and their own
    // words ("by the engine (HTTP 409): ..."); failed: the fault.
    std::string why;
  };
  // Takes `action` (a FamilyControl's `on` or `off`) on the member of that identity.
  virtual Outcome act(const std::string& identity, std::string_view action) = 0;
};

// Home Assistant's commands to the members of `family` that the owner named, acted on through a
// back-end: a switch's ON and OFF on <family>/<member>/<command>, a button's PRESS. A command is
// taken only when it is on one of those topics, not retained, carries the control's word, and
// its topics are the ones published now for that member; it then acts on the member found by its
// exact name at that moment, and is refused, said, when there is none. One action at a time per
// member: a command that comes meanwhile waits, a later one taking its place, and the last one
// acts once the action in progress ends. Each refusal is said once per member and kind; each
// action's outcome is said. The state follows from the family's own updates.
class Control {
 public:
  Control(const Context& ctx, const Family& family, std::set<std::string, std::less<>> members,
          std::unique_ptr<ControlBackend> backend);
  // Waits for the action in progress, if any; those waiting are dropped.
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The topics to subscribe to: those of the controls of each of `members`.
  static std::vector<std::string> command_topics(const Context& ctx, const Family& family,
                                                 const std::set<std::string, std::less<>>& members);
  // For BrokerSettings::on_command: takes a command over without waiting for its action.
  void command(const std::string& topic, std::string_view payload, bool retained);

 private:
  struct Action {
    std::string action;  // the back-end's word
    std::string topic;   // the command's
  };
  void run();
  void act(const std::string& member, const Action& action);
  // Says `line` of `member` once for each `kind`.
  void say_once(const std::string& member, std::string_view kind, const std::string& line);
  std::string subject(const std::string& member) const;

  Context ctx_;
  const Family& family_;
  std::unique_ptr<ControlBackend> backend_;  // the action thread's
  // Each command topic: the member it acts on and the control.
  std::map<std::string, std::pair<std::string, const FamilyControl*>, std::less<>> topics_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> queue_;         // members whose next action is due, in order
  std::map<std::string, Action> waiting_;  // each member's next action: its last command
  std::set<std::string> busy_;             // members whose action runs
  std::set<std::string> said_;             // member and kind of each refusal said
  // When each member's waiting command was last replaced by a newer one.
  std::map<std::string, std::chrono::steady_clock::time_point> last_replaced_;
  static constexpr std::chrono::seconds flood_quiet{10};
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace ombrin::publish
