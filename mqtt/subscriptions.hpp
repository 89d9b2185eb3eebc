#pragma once

#include <string>

#include "publish/diagnostic.hpp"

struct mosquitto;
struct mosquitto_message;

namespace ombrin::publish {

struct BrokerSettings;

// What the client subscribes to besides publishing: Home Assistant's birth topic (the recall),
// the owner's command topics, and the sweep of what an earlier run left retained. It says what a
// message that comes in is; the client acts on it. Every call is made with the client's io_ held,
// from inside a libmosquitto call or beside one.
class Subscriptions {
 public:
  // What a message that came in asks of the client.
  enum class Incoming {
    nothing,
    // A command, handed on once its topic is cleared at the broker.
    command,
    // A retained message under one of the sweep's prefixes: emptied at the broker.
    swept,
    // Home Assistant's birth: the announcements, and the documents kept, sent again.
    recall,
  };

  // `settings` outlives this object: both belong to the client.
  explicit Subscriptions(BrokerSettings& settings) : settings_(settings) {}

  // Whether a recall or a command may come, so that the client listens for them as they come.
  bool listens() const;
  // The recall subscription, the command subscriptions and the sweep, after the greeting of
  // every accepted connection; a subscription the client library refuses is said once.
  void subscribe(mosquitto* mosq);
  // The broker's answer to a subscription: a refusal is said once, and its end.
  void subscribed(int mid, int count, const int* granted);
  Incoming sort(const mosquitto_message& message) const;
  // Hands a command on: the client's lock is held, so the receiver returns at once.
  void command(const mosquitto_message& message) const;

 private:
  void recall_outcome(const std::string& fault);

  BrokerSettings& settings_;
  FaultLog faults_;
  int recall_mid_ = -1;   // the recall subscription's message id
  int command_mid_ = -1;  // the command subscriptions' message id
};

}  // namespace ombrin::publish
