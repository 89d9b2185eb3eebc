#include "publish/containers.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "home_assistant/discovery.hpp"

namespace ombrin::publish {

namespace {

// The engine as the control's back-end: a container is found by its exact name through a
// filtered listing, and acted on by its full id.
class EngineControl : public ControlBackend {
 public:
  EngineControl(readings::DockerEndpoint endpoint, std::chrono::milliseconds action_limit)
      : engine_(std::move(endpoint), action_limit) {}

  Found find(const std::string& name) override {
    readings::ContainerFound found = readings::find_container(engine_, name);
    return {std::move(found.id), std::move(found.error)};
  }

  Outcome act(const std::string& identity, std::string_view action) override {
    const readings::HttpAnswer answer =
        engine_.post("/containers/" + identity + "/" + std::string(action));
    using Kind = Outcome::Kind;
    if (answer.status == 204) return {Kind::done, {}};
    if (answer.status == 304) {
      return {Kind::unchanged, action == "start" ? "running" : "stopped"};
    }
    if (answer.status == 0) return {Kind::failed, answer.error};
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    std::string message;
    if (body.is_object() && body.contains("message") && body["message"].is_string()) {
      message = body["message"].get<std::string>();
    }
    return {Kind::refused, "by the engine (HTTP " + std::to_string(answer.status) + ")" +
                               (message.empty() ? "" : ": " + printable(message))};
  }

 private:
  readings::DockerClient engine_;  // the action thread's
};

}  // namespace

const Family& container_family() {
  static const Family& family = *std::find_if(
      families.begin(), families.end(), [](const Family& f) { return f.name == "container"; });
  return family;
}

ContainerUpdates::ContainerUpdates(const Context& ctx, readings::DockerEndpoint endpoint,
                                   std::chrono::milliseconds answer_limit,
                                   std::chrono::milliseconds hold)
    : ctx_(ctx), engine_(endpoint, answer_limit) {
  readings::ContainerEventStream::Handlers handlers;
  handlers.events = [this](std::vector<readings::ContainerEvent>& events) { on_events(events); };
  handlers.opened = [this] { on_opened(); };
  handlers.link = [this](const std::string& fault) { on_link(fault); };
  stream_ = std::make_unique<readings::ContainerEventStream>(
      std::move(endpoint), std::move(handlers), answer_limit, hold);
}

readings::Member container_between_cycles(const std::string& name, const std::string& state) {
  readings::Member member{name, {{"state", readings::Reading::text(state)}}};
  if (state != "running") member.values.emplace_back("cpu", readings::Reading::absent());
  if (state != "running" && state != "paused") {
    member.values.emplace_back("memory", readings::Reading::absent());
  }
  return member;
}

void ContainerUpdates::publish_state(const std::string& name, const std::string& state) {
  member_changed(ctx_, container_family(), container_between_cycles(name, state), faults_);
}

void ContainerUpdates::on_events(std::vector<readings::ContainerEvent>& events) {
  // Each container is asked for its state once for the events that came together (a restart
  // alone tells kill, die, stop, start and restart): the engine knows better than an event
  // whether a container that died is restarting.
  std::vector<const readings::ContainerEvent*> ask;  // the last event of each container
  for (const readings::ContainerEvent& e : events) {
    std::erase_if(ask, [&](const auto* a) { return a->id == e.id; });
    if (e.action == "destroy") {
      member_gone(ctx_, container_family(), e.name);
      continue;
    }
    if (e.action == "rename" && !e.old_name.empty()) {
      member_gone(ctx_, container_family(), e.old_name);
    }
    ask.push_back(&e);
  }
  bool engine_answers = true;
  for (const readings::ContainerEvent* e : ask) {
    // After one question that failed, the rest of the burst is not held up by an engine that
    // hangs: the events tell.
    readings::ContainerNow now;
    if (engine_answers) {
      now = readings::inspect_container(engine_, e->id);
      engine_answers = now.error.empty();
    } else {
      now.error = "not asked";
    }
    if (now.found && !now.name.empty() && !now.state.empty()) {
      publish_state(now.name, now.state);
    } else if (!now.error.empty() && !e->name.empty()) {
      // An engine going away tells its containers' deaths and then cannot be asked: the event
      // says enough, and the stream's own failure is said when it follows.
      const std::string_view state = readings::state_after(e->action);
      if (!state.empty()) publish_state(e->name, std::string(state));
    }
    // A container the engine no longer knows is withdrawn by its destroy event.
  }
  ctx_.client->flush();
}

void ContainerUpdates::on_opened() {
  if (!behind_) return;
  // What happened while the stream was down was not told: every container, from one listing,
  // and those gone withdrawn. Should the listing fail, the next opening or the cycle tells.
  const readings::ContainerListing listing = readings::list_containers(engine_, true);
  if (!listing.list) return;
  std::vector<readings::Member> members;
  for (const readings::ContainerEntry& e : listing.list->entries) {
    if (e.name.empty()) continue;
    // Without a state it is there all the same: listed, so not withdrawn.
    members.push_back(e.state.empty() ? readings::Member{e.name, {}}
                                      : container_between_cycles(e.name, e.state));
  }
  members_listed(ctx_, container_family(), members, faults_);
  ctx_.client->flush();
  behind_ = false;
}

void ContainerUpdates::on_link(const std::string& fault) {
  // An engine going away fails the stream one way, then the attempts to reopen it another, and
  // one that takes the stream and drops it at once opens it each time: one line for the outage,
  // and one when the stream has held.
  if (!fault.empty()) {
    behind_ = true;
    if (lost_) return;
    lost_ = true;
  } else {
    lost_ = false;
  }
  say_on_change(faults_, "Docker container events", fault);
}

ContainerControl::ContainerControl(const Context& ctx, readings::DockerEndpoint endpoint,
                                   std::chrono::milliseconds action_limit)
    : Control(ctx, container_family(), controlled_members(ctx, container_family()),
              std::make_unique<EngineControl>(std::move(endpoint), action_limit)) {}

std::vector<std::string> ContainerControl::command_topics(const Context& ctx) {
  return Control::command_topics(ctx, container_family(),
                                 controlled_members(ctx, container_family()));
}

}  // namespace ombrin::publish
