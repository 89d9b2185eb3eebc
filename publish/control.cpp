#include "publish/control.hpp"

#include <pthread.h>

#include <algorithm>

#include "home_assistant/discovery.hpp"

namespace ombrin::publish {

Control::Control(const Context& ctx, const Family& family,
                 std::set<std::string, std::less<>> members,
                 std::unique_ptr<ControlBackend> backend)
    : ctx_(ctx), family_(family), backend_(std::move(backend)) {
  for (const std::string& member : members) {
    for (const FamilyControl& control : family.controls) {
      // Two names that are one in topics share their topics: the first named keeps them, and
      // acts only while it is the one published there.
      topics_.emplace(control_topics(ctx.topics, family, member, control).command,
                      std::make_pair(member, &control));
    }
  }
  thread_ = std::thread([this] { run(); });
}

Control::~Control() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

std::vector<std::string> Control::command_topics(
    const Context& ctx, const Family& family, const std::set<std::string, std::less<>>& members) {
  std::vector<std::string> topics;
  for (const std::string& member : members) {
    for (const FamilyControl& control : family.controls) {
      topics.push_back(control_topics(ctx.topics, family, member, control).command);
    }
  }
  return topics;
}

std::string Control::subject(const std::string& member) const {
  return std::string(family_.name) + " " + member + ": ";
}

void Control::say_once(const std::string& member, std::string_view kind, const std::string& line) {
  if (said_.insert(member + '\n' + std::string(kind)).second) say(line);
}

void Control::command(const std::string& topic, std::string_view payload, bool retained) {
  std::lock_guard lock(mutex_);
  const auto found = topics_.find(topic);
  if (found == topics_.end()) {
    say_once(topic, "unknown",
             "a command on '" + printable(topic) + "', which names no " +
                 std::string(family_.name) + " that may be controlled: ignored");
    return;
  }
  const std::string& member = found->second.first;
  const FamilyControl& control = *found->second.second;
  const std::string subject = this->subject(member);
  if (retained) {
    say_once(
        member, "retained",
        subject + "a retained command on " + topic + " is never acted on: cleared at the broker");
    return;
  }
  std::string_view action;
  if (control.component == "button") {
    if (payload == control_press) action = control.on;
  } else if (payload == control_on) {
    action = control.on;
  } else if (payload == control_off) {
    action = control.off;
  }
  if (action.empty()) {
    say_once(member, "payload " + std::string(control.command),
             subject + "a command on " + topic + " carried something other than " +
                 (control.component == "button"
                      ? std::string(control_press)
                      : std::string(control_on) + " or " + std::string(control_off)) +
                 ": ignored");
    return;
  }
  const auto [waiting, fresh] = waiting_.try_emplace(member, Action{std::string(action), topic});
  if (!fresh) {
    // The owner's last word is what counts: the command it replaces is dropped.
    waiting->second = Action{std::string(action), topic};
    // A flood is said once, however its commands trickle in and however quickly the actions
    // between them end: again only after a quiet spell with nothing replaced.
    const auto now = std::chrono::steady_clock::now();
    const auto [last, first] = last_replaced_.try_emplace(member, now);
    if (first || now - last->second >= flood_quiet) {
      say(subject +
          "commands came faster than they were acted on: the last one acts once the action in "
          "progress ends, those it replaced are dropped (said again after ten quiet seconds)");
    }
    last->second = now;
    return;
  }
  if (!busy_.contains(member)) {
    queue_.push_back(member);
    wake_.notify_all();
  }
}

void Control::run() {
  pthread_setname_np(pthread_self(), "ombrin-control");
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    const std::string member = std::move(queue_.front());
    queue_.erase(queue_.begin());
    const auto waiting = waiting_.find(member);
    if (waiting == waiting_.end()) continue;
    const Action action = std::move(waiting->second);
    waiting_.erase(waiting);
    busy_.insert(member);
    lock.unlock();
    act(member, action);
    lock.lock();
    busy_.erase(member);
    if (waiting_.contains(member)) queue_.push_back(member);
  }
}

void Control::act(const std::string& member, const Action& action) {
  const std::string subject = this->subject(member);
  // Asked here, not where the command comes in: that runs under the MQTT client's lock, and
  // the ledger is taken by workers that then call the client.
  if (!member_topic_published(ctx_, family_, member, action.topic)) {
    std::lock_guard lock(mutex_);
    say_once(member, "unpublished",
             subject + "a command came while no such " + std::string(family_.name) +
                 " is published: ignored");
    return;
  }
  const std::string said = subject + action.action + " at Home Assistant's command";
  // What was published may be older than the last change the service heard of: the member is
  // found by its exact name now, and only that identity is acted on.
  const ControlBackend::Found found = backend_->find(member);
  if (!found.fault.empty()) {
    say(said + " failed: " + printable(found.fault));
    return;
  }
  if (found.identity.empty()) {
    std::lock_guard lock(mutex_);
    say_once(member, "absent",
             said + " refused: no " + std::string(family_.name) + " is named exactly " + member +
                 " now");
    return;
  }
  const ControlBackend::Outcome outcome = backend_->act(found.identity, action.action);
  using Kind = ControlBackend::Outcome::Kind;
  switch (outcome.kind) {
    case Kind::done:
      say(subject + action.action + " done at Home Assistant's command");
      break;
    case Kind::unchanged:
      say(said + ": nothing to do, it is " + outcome.why + " already");
      break;
    case Kind::refused:
      say(said + " refused " + outcome.why);
      break;
    case Kind::failed:
      say(said + " failed: " + outcome.why);
      break;
  }
}

}  // namespace ombrin::publish
