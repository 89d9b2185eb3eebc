/*
 * Turns the Home Assistant switches into options for the discovery documents and into messages and
 * subscriptions for the broker connection. Nothing is sent here: the functions only fill
 * BrokerSettings, which MqttClient takes over when it is constructed, so they must run before
 * that. prepare_connection expects the options that discovery_options made from the same switches.
 * For a family switched off, retained documents are swept by prepare_connection, and others are
 * emptied by forget_members once forgets_members says so.
 */
#include "home_assistant/home_assistant.hpp"

#include <algorithm>
#include <set>

#include "publish/metrics.hpp"
#include "publish/workers.hpp"

namespace ombrin::publish {

DiscoveryOptions discovery_options(const HomeAssistant& ha, std::string_view version,
                                   std::string_view support_url) {
  DiscoveryOptions o;
  o.device = ha.device;
  o.version = std::string(version);
  o.support_url = std::string(support_url);
  o.statistics = ha.statistics;
  o.availability = ha.availability;
  o.home_assistant = ha.device || ha.availability || ha.statistics || ha.retain_discovery;
  return o;
}

void prepare_connection(BrokerSettings& broker, const config::Config& config, const Topics& topics,
                        const HomeAssistant& ha, const DiscoveryOptions& options) {
  // Comes before the discovery test below, so availability works with send_discovery off too.
  if (ha.availability) {
    const std::string topic = availability_topic(topics.hostname);
    broker.will = Message{topic, "offline", 1, true};
    // The broker sends the will only when the connection ends without a DISCONNECT; at an orderly
    // stop the client has to say "offline" itself.
    broker.goodbye = broker.will;
    broker.greeting.push_back(Message{topic, "online", 1, true});
  }
  if (!options.home_assistant || !config.get_switch("MQTT", "send_discovery")) return;
  // Home Assistant's birth asks for the documents and, after them, the readings again.
  broker.follow_documents = true;
  broker.recall_topic = std::string(status_topic);
  broker.recall_payload = std::string(status_online);
  if (!ha.retain_discovery) return;
  for (const Metric& m : metrics) {
    // An optional metric that the file does not name has never been announced.
    if (m.kind_of_switch != Switch::required && !config.find(m.section, m.key)) continue;
    const std::string topic = topics.discovery_topic(m.name, m.look.kind);
    if (switched_on(config, m.section, m.key, m.kind_of_switch)) {
      broker.announcements.push_back(
          Message{topic, config_json(topics.hostname, m.name, options), 1, true});
    } else {
      // Removes the sensor of a metric that the user has switched off.
      broker.greeting.push_back(Message{topic, "", 1, true});
    }
  }
  for (const Family& f : families) {
    // Only a family switched off by name: its members of an earlier run are found at the broker.
    if (!config.find(f.section, f.key) || config.get_switch(f.section, f.key)) continue;
    std::vector<std::string_view> components{"sensor", "binary_sensor"};
    for (const FamilyControl& c : f.controls) components.push_back(c.component);
    for (const std::string_view component : components) {
      // For family disk on host tower this gives homeassistant/sensor/UnRAID/tower_disk_ once
      // "/config" is cut off. The closing underscore keeps a family named disks from matching.
      std::string prefix = topics.discovery_topic_in(component, std::string(f.name) + "_");
      prefix.resize(prefix.size() - std::string_view("/config").size());
      if (std::find(broker.sweep_prefixes.begin(), broker.sweep_prefixes.end(), prefix) ==
          broker.sweep_prefixes.end()) {
        broker.sweep_prefixes.push_back(std::move(prefix));
      }
    }
    // An MQTT '+' stands for a whole topic level and cannot match just the start of one, so the
    // filter takes in every host and the prefixes narrow it down.
    broker.sweep_filter = "homeassistant/+/UnRAID/+/config";
  }
}

bool forgets_members(const config::Config& config, const HomeAssistant& ha, const Family& family) {
  // The key is looked up before its switch is read, so a family the file does not name counts as
  // not switched off.
  return !ha.retain_discovery && config.get_switch("MQTT", "send_discovery") &&
         config.find(family.section, family.key) && !config.get_switch(family.section, family.key);
}

void forget_members(BrokerSettings& broker, const Topics& topics, const Family& family,
                    const std::vector<readings::Member>& members) {
  std::set<std::string> seen;
  for (const readings::Member& member : members) {
    for (const FamilyReading& row : family.readings) {
      // Only the readings the member has: those a run would have announced.
      if (std::none_of(member.values.begin(), member.values.end(),
                       [&](const auto& v) { return v.first == row.name; })) {
        continue;
      }
      std::string topic = member_topics(topics, family, member.name, row).discovery;
      // Names that differ only in replaced characters share a topic, which is then emptied once.
      // The set keeps its own copy, so the string can be moved afterwards.
      if (seen.insert(topic).second) {
        broker.first_greeting.push_back(Message{std::move(topic), "", 0, false});
      }
    }
  }
}

}  // namespace ombrin::publish
