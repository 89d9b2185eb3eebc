#include "mqtt/outbox.hpp"

#include <algorithm>

namespace ombrin::publish {
namespace {

// A reading and a document for each metric and each disk of a large server; this only guards
// against a caller that invents topics.
constexpr std::size_t most_kept_topics = 2048;

}  // namespace

Outbox::Outbox(std::vector<Message> announcements) : announcements_(std::move(announcements)) {}

const Outbox::Kept* Outbox::keep(std::string_view topic, std::string_view payload, int qos,
                                 bool document) {
  const auto it =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& m) { return m.topic == topic; });
  if (it != kept_.end()) {
    it->payload.assign(payload);  // reuses the buffer: no allocation in steady state
    it->qos = qos;
    it->document = document;
    return &*it;
  }
  if (kept_.size() >= most_kept_topics) return nullptr;
  kept_.push_back(Kept{std::string(topic), std::string(payload), qos, document});
  return &kept_.back();
}

bool Outbox::publish(std::string_view topic, std::string_view payload, int qos, bool connected,
                     bool document) {
  const Kept* kept = keep(topic, payload, qos, document);
  // While the connection is down the kept copy is enough: all kept messages go out when the
  // broker accepts the connection again.
  if (!connected) return kept != nullptr;
  queued_.push_back(Queued{kept != nullptr ? static_cast<std::size_t>(kept - kept_.data()) : npos,
                           kept != nullptr ? std::string() : std::string(topic),
                           std::string(payload), qos});
  return true;
}

bool Outbox::add_event(std::string_view topic, std::string_view payload) {
  const std::size_t bytes = topic.size() + payload.size();
  if (events_ >= most_events || event_bytes_ + bytes > most_event_bytes) return false;
  pending_.push_back(Pending{Message{std::string(topic), std::string(payload), 1, false}});
  ++events_;
  event_bytes_ += bytes;
  return true;
}

std::vector<Outbox::Pending>::iterator Outbox::forget(std::vector<Pending>::iterator p) {
  if (p->message.retain) {
    --emptied_;
  } else {
    --events_;
    event_bytes_ -= p->message.topic.size() + p->message.payload.size();
  }
  return pending_.erase(p);
}

void Outbox::acknowledged(int mid) {
  const auto p = std::find_if(pending_.begin(), pending_.end(),
                              [mid](const Pending& m) { return m.mid == mid; });
  if (p != pending_.end()) forget(p);
}

void Outbox::connection_lost() {
  for (Pending& p : pending_) p.mid = 0;
}

bool Outbox::has_unsent() const {
  return std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.mid == 0; });
}

bool Outbox::keeps(std::string_view topic) const {
  return std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.topic == topic; });
}

void Outbox::queue_kept(bool documents) {
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].document == documents) {
      queued_.push_back(Queued{i, std::string(), kept_[i].payload, kept_[i].qos});
    }
  }
}

bool Outbox::announce(Message m, bool greeted) {
  const auto it = std::find_if(announcements_.begin(), announcements_.end(),
                               [&](const Message& a) { return a.topic == m.topic; });
  if (it != announcements_.end() && it->payload == m.payload && it->qos == m.qos &&
      it->retain == m.retain) {
    return false;
  }
  if (it == announcements_.end() && announcements_.size() >= most_kept_topics) return false;
  // The document is back before its emptying was acknowledged: the emptying must not follow it
  // on the next connection. One already on its way leaves before the document does.
  for (auto p = pending_.begin(); p != pending_.end();) {
    p = p->message.retain && p->message.topic == m.topic ? forget(p) : p + 1;
  }
  // Otherwise the greeting of the next connection sends it with the others.
  if (greeted) queued_.push_back(Queued{npos, m.topic, m.payload, m.qos, m.retain});
  if (it != announcements_.end()) {
    *it = std::move(m);
  } else {
    announcements_.push_back(std::move(m));
  }
  return true;
}

void Outbox::withdraw(std::string_view topic, Clear how, bool connected) {
  const auto k =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& m) { return m.topic == topic; });
  if (k != kept_.end()) {
    // The queue refers to kept messages by their place.
    const auto place = static_cast<std::size_t>(k - kept_.begin());
    for (Queued& q : queued_) {
      if (q.kept == place) {
        q.topic = k->topic;
        q.kept = npos;
      } else if (q.kept != npos && q.kept > place) {
        --q.kept;
      }
    }
    kept_.erase(k);
  }
  std::erase_if(announcements_, [&](const Message& a) { return a.topic == topic; });
  if (how == Clear::once && connected) queued_.push_back(Queued{npos, std::string(topic), "", 0});
  if (how != Clear::retained) return;
  // Kept only until the broker has it: what the next connection must bring is what is published
  // then, not every document that ever went away. One not yet acknowledged does for both.
  const bool waiting = std::any_of(pending_.begin(), pending_.end(), [&](const Pending& p) {
    return p.message.retain && p.message.topic == topic;
  });
  if (waiting || emptied_ >= most_kept_topics) return;
  pending_.push_back(Pending{Message{std::string(topic), "", 1, true}});
  ++emptied_;
}

}  // namespace ombrin::publish
