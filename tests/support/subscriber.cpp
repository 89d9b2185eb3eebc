/*
 * Connects to a local broker through libmosquitto and records what arrives. The library's network
 * thread runs the callbacks, which fill the shared state under mutex_ and signal changed_; the
 * test's thread waits on that or copies the messages out. The constructor returns only once the
 * subscription is confirmed, so what is published afterwards is seen. A marker message sent to
 * itself tells when earlier deliveries are in.
 */
#include "tests/support/subscriber.hpp"

#include <mosquitto.h>
#include <unistd.h>

#include <stdexcept>

namespace ombrin::test {

Subscriber::Subscriber(int port, const std::string& user, const std::string& password) {
  mosquitto_lib_init();
  // A persistent session: across a broker restart the broker keeps what arrives for it.
  static int count = 0;
  // Each client needs an id of its own, since a broker drops the older connection when a second
  // one uses the same id.
  const std::string id = "test-sub-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
  marker_topic_ = "ombrin-test/marker/" + id;
  mosq_ = mosquitto_new(id.c_str(), false, this);
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  mosquitto_message_callback_set(mosq_, &Subscriber::on_message);
  mosquitto_subscribe_callback_set(mosq_, &Subscriber::on_subscribe);
  // Subscribing from the connect callback repeats it after each reconnection, not just the first
  // time.
  mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void*, int rc) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, "#", 2);
  });
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("subscriber cannot connect");
  }
  // From here the callbacks run on another thread. The predicate covers a confirmation that comes
  // before the wait begins.
  mosquitto_loop_start(mosq_);
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return subscribed_; })) {
    throw std::runtime_error("subscriber was not subscribed");
  }
}

Subscriber::~Subscriber() {
  mosquitto_disconnect(mosq_);
  // The network thread must end before the client and the members go, as its callbacks use both.
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void Subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
  auto& s = *static_cast<Subscriber*>(self);
  std::lock_guard lock(s.mutex_);
  s.subscribed_ = true;
  s.changed_.notify_all();
}

void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* m) {
  auto& s = *static_cast<Subscriber*>(self);
  // Only this subscriber's own markers are held back; those of another Subscriber on the same
  // broker are recorded like other messages.
  if (m->topic == s.marker_topic_) {
    std::lock_guard lock(s.mutex_);
    ++s.markers_seen_;
    s.changed_.notify_all();
    return;
  }
  Message msg;
  msg.topic = m->topic;
  // The payload is not null-terminated, so its length is taken from payloadlen.
  msg.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  msg.qos = m->qos;
  msg.retain = m->retain;
  msg.at = std::chrono::steady_clock::now();
  std::lock_guard lock(s.mutex_);
  s.messages_.push_back(std::move(msg));
  s.changed_.notify_all();
}

std::vector<Message> Subscriber::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

// `done` runs with mutex_ held, so it must look only at its argument: calling messages() or
// clear() on this subscriber from it would deadlock.
bool Subscriber::wait_until(const std::function<bool(const std::vector<Message>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(messages_); });
}

bool Subscriber::caught_up(std::chrono::milliseconds limit) {
  int mine = 0;
  {
    std::lock_guard lock(mutex_);
    // Markers are counted, not named: the third call waits until three have been seen, so an
    // earlier one arriving late does not satisfy it.
    mine = ++markers_sent_;
  }
  if (mosquitto_publish(mosq_, nullptr, marker_topic_.c_str(), 1, "m", 1, false) !=
      MOSQ_ERR_SUCCESS) {
    return false;
  }
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return markers_seen_ >= mine; });
}

void Subscriber::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

std::string kept_on(int port, const std::string& topic) {
  try {
    // Each Subscriber has a new client id, hence no stored session, and is handed the retained
    // messages on subscribing.
    Subscriber fresh(port);
    if (!fresh.caught_up()) return "(not caught up)";
    std::string kept;
    for (const Message& m : fresh.messages()) {
      // A kept payload "on" reads "1 on"; a message published live meanwhile has the flag 0.
      if (m.topic == topic) kept += (m.retain ? "1 " : "0 ") + m.payload + "\n";
    }
    return kept;
  } catch (const std::exception& e) {
    return std::string("(") + e.what() + ")";
  }
}

// To step through repeats, pass the last index plus one; a `from` past the end gives -1.
int find(const std::vector<Message>& messages, const std::string& topic, std::size_t from) {
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].topic == topic) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace ombrin::test
