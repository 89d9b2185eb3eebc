#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrin::publish {

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retain = false;
};

// How a withdrawn topic is left at the broker: as it is; with an empty retained message, so that
// the broker forgets what it kept; or with an empty message sent once, for those listening.
enum class Clear { no, retained, once };

// One thing for the client to do, of those a worker's cycle gathers before handing them over
// together: a reading, a document sent before its reading, an announcement (Message's retained
// one), a withdrawal (Publisher::withdraw's, left as `how` says) or an event (Publisher's).
struct Outgoing {
  enum class Kind { reading, document, announcement, withdrawal, event };
  Kind kind = Kind::reading;
  std::string topic;
  std::string payload;
  int qos = 1;
  Clear how = Clear::no;
};

// What the MQTT client keeps between connections and gathers between exchanges: the newest
// message of each topic, in the order the topics were first seen, all sent again whenever the
// broker accepts a connection; the announcements, retained messages that go out with every
// connection; and the messages queued for the next exchange. It takes no lock: its owner's lock
// covers it.
class Outbox {
 public:
  explicit Outbox(std::vector<Message> announcements);

  // Keeps the newest message of `topic` and, when `connected`, queues it. False when it could be
  // neither kept nor queued. A `document` describes readings rather than being one.
  bool publish(std::string_view topic, std::string_view payload, int qos, bool connected,
               bool document = false);
  // Queues the newest message of every reading kept, or of every document kept, in the order
  // first seen.
  void queue_kept(bool documents);
  // Keeps an event until it is handed to the client library: every one, in order, not only the
  // newest of its topic, and never sent twice. False when `most_events` wait already.
  bool add_event(std::string_view topic, std::string_view payload);
  // Calls `send(topic, payload)` for each event waiting, in order, and forgets them.
  template <class Send>
  void hand_over_events(Send send) {
    for (const Message& e : events_) send(e.topic, e.payload);
    events_.clear();
  }
  bool has_events() const { return !events_.empty(); }
  static constexpr std::size_t most_events = 256;
  // Adds or replaces the announcement on `m.topic`, queued at once when `greeted`; false when it
  // was already there as it is, or no room is left for a new one.
  bool announce(Message m, bool greeted);
  // Stops keeping the newest message of `topic` and any announcement on it, and leaves the broker
  // as `how` says; an empty message sent once goes out only when `connected`.
  void withdraw(std::string_view topic, Clear how, bool connected);

  // Calls `send(topic, payload, qos, retain)` for each queued message, in order, then empties the
  // queue.
  template <class Send>
  void drain(Send send) {
    for (const Queued& q : queued_) {
      send(q.kept != npos ? kept_[q.kept].topic : q.topic, q.payload, q.qos, q.retain);
    }
    queued_.clear();
  }
  void drop_queued() { queued_.clear(); }
  bool has_queued() const { return !queued_.empty(); }
  // Calls `send(topic, payload, qos)` for each kept message, in the order first seen.
  template <class Send>
  void each_kept(Send send) const {
    for (const Kept& k : kept_) send(k.topic, k.payload, k.qos);
  }
  // Whether the newest message of `topic` is kept.
  bool keeps(std::string_view topic) const;
  const std::vector<Message>& announcements() const { return announcements_; }
  std::size_t kept_count() const { return kept_.size(); }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Kept {
    std::string topic;
    std::string payload;
    int qos;
    bool document;
  };
  struct Queued {
    std::size_t kept;   // index in kept_, or npos for a message that is not kept
    std::string topic;  // only for such a message
    std::string payload;
    int qos;
    bool retain = false;
  };
  // Records the newest message of `topic`; nullptr when the topic cannot be kept.
  const Kept* keep(std::string_view topic, std::string_view payload, int qos, bool document);

  std::vector<Kept> kept_;
  std::vector<Queued> queued_;
  std::vector<Message> announcements_;
  std::vector<Message> events_;
};

}  // namespace ombrin::publish
