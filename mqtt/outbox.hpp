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
// connection; the events and the emptied documents, each kept until the broker acknowledges it;
// and the messages queued for the next exchange. It takes no lock: its owner's lock covers it.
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
  // Keeps an event until the broker acknowledges it: every one, in order, not only the newest of
  // its topic. False when `most_events`, or `most_event_bytes` of topics and payloads, wait
  // already, handed over or not. Bounds a burst while the broker is away, not one it takes: a
  // single move of a few thousand notifications into unread/ is all on its way at once.
  bool add_event(std::string_view topic, std::string_view payload);
  static constexpr std::size_t most_events = 4096;
  static constexpr std::size_t most_event_bytes = 8 << 20;
  // Calls `send(topic, payload, retain)` for each event and emptied document not yet handed over
  // on this connection, in order. `send` returns the message id the client library gave it, 0
  // when the link failed (it is handed over again later) or -1 when the library refused it for
  // good (it is forgotten).
  template <class Send>
  void hand_over_pending(Send send) {
    for (auto p = pending_.begin(); p != pending_.end();) {
      if (p->mid != 0) {
        ++p;
        continue;
      }
      p->mid = send(p->message.topic, p->message.payload, p->message.retain);
      p = p->mid < 0 ? forget(p) : p + 1;
    }
  }
  // The broker acknowledged the message of id `mid`: it is forgotten.
  void acknowledged(int mid);
  // A new connection: what the last one carried unacknowledged is handed over again.
  void connection_lost();
  bool has_unsent() const;
  std::size_t pending_count() const { return pending_.size(); }
  // Adds or replaces the announcement on `m.topic`, queued at once when `greeted`; false when it
  // was already there as it is, or no room is left for a new one.
  bool announce(Message m, bool greeted);
  // Stops keeping the newest message of `topic` and any announcement on it, and leaves the broker
  // as `how` says: an empty retained message is kept until the broker acknowledges it, and then
  // forgotten; an empty message sent once goes out only when `connected`.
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
  // An event or an emptied document, with the id of its PUBLISH on this connection (0: not handed
  // over yet).
  struct Pending {
    Message message;
    int mid = 0;
  };
  std::vector<Pending>::iterator forget(std::vector<Pending>::iterator p);
  std::vector<Pending> pending_;
  std::size_t events_ = 0;       // of pending_, those that are events
  std::size_t event_bytes_ = 0;  // their topics and payloads
  std::size_t emptied_ = 0;      // and those that empty a retained document
};

}  // namespace ombrin::publish
