#pragma once

#include <string_view>

#include "config/ini.hpp"
#include "publish/discovery.hpp"
#include "publish/mqtt_client.hpp"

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

}  // namespace ombrin::publish
