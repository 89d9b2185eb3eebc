#include "publish/containers.hpp"

#include <pthread.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "publish/discovery.hpp"

namespace ombrin::publish {

const Family& container_family() {
  static const Family& family = *std::find_if(
      families.begin(), families.end(), [](const Family& f) { return f.name == "container"; });
  return family;
}

ContainerUpdates::ContainerUpdates(const Context& ctx, readings::DockerEndpoint endpoint,
                                   std::chrono::milliseconds answer_limit)
    : ctx_(ctx), engine_(endpoint, answer_limit) {
  readings::ContainerEventStream::Handlers handlers;
  handlers.events = [this](std::vector<readings::ContainerEvent>& events) { on_events(events); };
  handlers.link = [this](const std::string& fault) { on_link(fault); };
  stream_ = std::make_unique<readings::ContainerEventStream>(std::move(endpoint),
                                                             std::move(handlers), answer_limit);
}

void ContainerUpdates::publish_state(const std::string& name, const std::string& state) {
  const readings::Member member{name, {{"state", readings::Reading::text(state)}}};
  member_changed(ctx_, container_family(), member, faults_);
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

void ContainerUpdates::on_link(const std::string& fault) {
  // An engine going away fails the stream one way, then the attempts to reopen it another: one
  // line for the outage, and one when it ends.
  if (!fault.empty() && lost_) return;
  say_on_change(faults_, "Docker container events", fault);
  if (!fault.empty()) {
    lost_ = true;
    return;
  }
  const bool was_lost = lost_;
  lost_ = false;
  if (!was_lost) return;
  // What happened while the stream was down was not told: every state, from one listing.
  const readings::ContainerListing listing = readings::list_containers(engine_, true);
  if (!listing.list) return;
  for (const readings::ContainerEntry& e : listing.list->entries) {
    if (!e.name.empty() && !e.state.empty()) publish_state(e.name, e.state);
  }
  ctx_.client->flush();
}

ContainerControl::ContainerControl(const Context& ctx, readings::DockerEndpoint endpoint,
                                   std::chrono::milliseconds action_limit)
    : ctx_(ctx), engine_(std::move(endpoint), action_limit) {
  const Family& family = container_family();
  for (const std::string& member : ctx.controlled) {
    for (const FamilyControl& control : family.controls) {
      topics_.emplace(control_topics(ctx.topics, family, member, control).command,
                      std::make_pair(member, &control));
    }
  }
  thread_ = std::thread([this] { run(); });
}

ContainerControl::~ContainerControl() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::vector<std::string> ContainerControl::command_topics(const Context& ctx) {
  std::vector<std::string> topics;
  for (const std::string& member : ctx.controlled) {
    for (const FamilyControl& control : container_family().controls) {
      topics.push_back(control_topics(ctx.topics, container_family(), member, control).command);
    }
  }
  return topics;
}

void ContainerControl::say_once(const std::string& member, std::string_view kind,
                                const std::string& line) {
  if (said_.insert(member + '\n' + std::string(kind)).second) say(line);
}

void ContainerControl::command(const std::string& topic, std::string_view payload, bool retained) {
  std::lock_guard lock(mutex_);
  const auto found = topics_.find(topic);
  if (found == topics_.end()) {
    say_once(topic, "unknown",
             "a command on '" + printable(topic) +
                 "', which names no container that may be controlled: ignored");
    return;
  }
  const std::string& member = found->second.first;
  const FamilyControl& control = *found->second.second;
  const std::string subject = "container " + member + ": ";
  if (retained) {
    say_once(
        member, "retained",
        subject + "a retained command on " + topic + " is never acted on: cleared at the broker");
    return;
  }
  Action action{member, {}, topic};
  if (control.component == "button") {
    if (payload == control_press) action.verb = "restart";
  } else if (payload == control_on) {
    action.verb = "start";
  } else if (payload == control_off) {
    action.verb = "stop";
  }
  if (action.verb.empty()) {
    say_once(member, "payload " + std::string(control.command),
             subject + "a command on " + topic + " carried something other than " +
                 (control.component == "button"
                      ? std::string(control_press)
                      : std::string(control_on) + " or " + std::string(control_off)) +
                 ": ignored");
    return;
  }
  if (const auto running = in_flight_.find(member); running != in_flight_.end()) {
    running->second = true;
    if (dropped_.insert(member).second) {
      say(subject +
          "a command came while the last one still ran: dropped, and any more "
          "until an action ends with none dropped");
    }
    return;
  }
  in_flight_.emplace(member, false);
  queue_.push_back(std::move(action));
  wake_.notify_all();
}

void ContainerControl::run() {
  pthread_setname_np(pthread_self(), "ombrin-control");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    const Action action = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // Asked here, not where the command comes in: that runs under the MQTT client's lock, and
    // the ledger is taken by workers that then call the client.
    const bool published = member_topic_published(ctx_, container_family(), action.topic);
    if (published) act(action);
    lock.lock();
    if (!published) {
      say_once(action.member, "unpublished",
               "container " + action.member +
                   ": a command came while no such container is published: ignored");
    }
    // A flood is said once: its drops are said again only after an action met none.
    if (!in_flight_[action.member]) dropped_.erase(action.member);
    in_flight_.erase(action.member);
  }
}

void ContainerControl::act(const Action& action) {
  // Names were checked at start-up to be what the engine takes in a container name.
  const std::string path = "/containers/" + action.member + "/" + action.verb;
  const readings::HttpAnswer answer = engine_.post(path);
  const std::string subject = "container " + action.member + ": " + action.verb;
  if (answer.status == 204) {
    say(subject + " done at Home Assistant's command");
  } else if (answer.status == 304) {
    say(subject + " at Home Assistant's command: nothing to do, it is " +
        (action.verb == "start" ? "running" : "stopped") + " already");
  } else if (answer.status == 0) {
    say(subject + " at Home Assistant's command failed: " + answer.error);
  } else {
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    std::string message;
    if (body.is_object() && body.contains("message") && body["message"].is_string()) {
      message = body["message"].get<std::string>();
    }
    say(subject + " at Home Assistant's command refused by the engine (HTTP " +
        std::to_string(answer.status) + ")" + (message.empty() ? "" : ": " + printable(message)));
  }
}

}  // namespace ombrin::publish
