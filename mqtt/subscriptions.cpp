#include "mqtt/subscriptions.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "mqtt/mqtt_client.hpp"
#include "mqtt/tls.hpp"

namespace ombrin::publish {
namespace {

std::string_view payload_of(const mosquitto_message& message) {
  return {static_cast<const char*>(message.payload),
          static_cast<std::size_t>(std::max(message.payloadlen, 0))};
}

}  // namespace

bool Subscriptions::listens() const {
  return !settings_.recall_topic.empty() || !settings_.command_topics.empty();
}

void Subscriptions::subscribe(mosquitto* mosq) {
  if (!settings_.recall_topic.empty()) {
    const int rc = mosquitto_subscribe(mosq, &recall_mid_, settings_.recall_topic.c_str(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
      recall_outcome("the client library refused it: " + describe_mosquitto(rc, errno));
    }
  }
  if (!settings_.command_topics.empty()) {
    std::vector<char*> filters;
    for (std::string& t : settings_.command_topics) filters.push_back(t.data());
    const int rc = mosquitto_subscribe_multiple(
        mosq, &command_mid_, static_cast<int>(filters.size()), filters.data(), 1, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      say_on_change(faults_, "MQTT subscription to the command topics",
                    "the client library refused it: " + describe_mosquitto(rc, errno));
    }
  }
  if (!settings_.sweep_filter.empty()) {
    // The broker hands over what it retained under the filter before it answers the
    // unsubscription, so nothing is missed, and later messages there are not sent to us.
    const char* filter = settings_.sweep_filter.c_str();
    if (mosquitto_subscribe(mosq, nullptr, filter, 0) == MOSQ_ERR_SUCCESS) {
      mosquitto_unsubscribe(mosq, nullptr, filter);
    }
  }
}

void Subscriptions::recall_outcome(const std::string& fault) {
  if (fault.empty() && faults_.empty()) return;
  say_on_change(faults_, "MQTT subscription to '" + printable(settings_.recall_topic) + "'", fault);
}

void Subscriptions::subscribed(int mid, int count, const int* granted) {
  if (mid == command_mid_) {
    int refused = 0;
    for (int i = 0; i < count && granted != nullptr; ++i) refused += granted[i] == 0x80 ? 1 : 0;
    say_on_change(faults_, "MQTT subscription to the command topics",
                  refused == 0 ? std::string()
                               : "the broker refused " + std::to_string(refused) + " of " +
                                     std::to_string(count) + ": commands on them never arrive");
    return;
  }
  if (mid != recall_mid_) return;
  // 0x80 in a SUBACK: the broker's access rules refuse the subscription.
  const bool refused = count < 1 || granted == nullptr || granted[0] == 0x80;
  recall_outcome(refused ? "the broker refused it" : "");
}

Subscriptions::Incoming Subscriptions::sort(const mosquitto_message& message) const {
  const BrokerSettings& s = settings_;
  const std::string_view payload = payload_of(message);
  const std::string_view topic(message.topic);
  if (s.on_command && std::find(s.command_topics.begin(), s.command_topics.end(), topic) !=
                          s.command_topics.end()) {
    // Our own clearing comes back to us, as any clearing does to a subscriber.
    return payload.empty() ? Incoming::nothing : Incoming::command;
  }
  if (message.retain && !payload.empty() &&
      std::any_of(s.sweep_prefixes.begin(), s.sweep_prefixes.end(),
                  [&](const std::string& p) { return topic.starts_with(p); })) {
    return Incoming::swept;
  }
  // A retained copy is what the broker kept of an earlier birth, handed over with the
  // subscription: the announcements that follow the greeting already answer it.
  if (message.retain || topic != s.recall_topic || payload != s.recall_payload) {
    return Incoming::nothing;
  }
  return Incoming::recall;
}

void Subscriptions::command(const mosquitto_message& message) const {
  settings_.on_command(message.topic, payload_of(message), message.retain);
}

}  // namespace ombrin::publish
