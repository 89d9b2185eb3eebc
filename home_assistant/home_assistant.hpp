#pragma once

#include <string_view>
#include <vector>

#include "config/ini.hpp"
#include "home_assistant/discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "publish/metrics.hpp"
#include "readings/reading.hpp"

namespace ombrin::publish {

// What [HOMEASSISTANT] switches on; all off, the messages are those of plain discovery.
struct HomeAssistant {
  bool device = false;            // one device for the server, named by its host
  bool availability = false;      // online/offline on the availability topic, with a last will
  bool statistics = false;        // state and device classes, for long-term statistics
  bool retain_discovery = false;  // documents retained once per connection, not before readings
};

// Home Assistant's birth message, which asks for the documents again after it restarts.
inline constexpr std::string_view status_topic = "homeassistant/status";
inline constexpr std::string_view status_online = "online";

// The members the documents carry for `ha`.
DiscoveryOptions discovery_options(const HomeAssistant& ha, std::string_view version,
                                   std::string_view support_url);

// Adds to `broker` what `ha` asks of the connection: with availability, "offline" as the last
// will and as the goodbye, "online" first after every accepted connection (QoS 1, retained);
// with any switch and send_discovery on, the readings sent again after their documents and after
// Home Assistant's birth message; with retain_discovery and send_discovery on, the documents of
// the switched-on metrics as announcements (QoS 1, retained, again on Home Assistant's birth
// message), an empty retained message on the discovery topic of every metric switched off, once
// per connection, and the retained documents of a family switched off swept away. Throws
// ConfigError for a bad switch.
void prepare_connection(BrokerSettings& broker, const config::Config& config, const Topics& topics,
                        const HomeAssistant& ha, const DiscoveryOptions& options);

// Whether the documents of `family`'s members that an earlier run sent, not retained, are to be
// emptied for those listening: the family's key written and off, send_discovery on, and the
// documents not retained (retained ones are swept at the broker). Throws ConfigError for a bad
// switch.
bool forgets_members(const config::Config& config, const HomeAssistant& ha, const Family& family);

// Adds to `broker`, once after the first accepted connection, an empty message (QoS 0, not
// retained) on the discovery topic of each reading that each of `members` has: Home Assistant
// removes the entities it made of them.
void forget_members(BrokerSettings& broker, const Topics& topics, const Family& family,
                    const std::vector<readings::Member>& members);

}  // namespace ombrin::publish
