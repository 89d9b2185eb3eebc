#pragma once

#include <string>
#include <string_view>

#include "publish/metrics.hpp"

namespace ombrin::publish {

// The topics of one host, formed once at start-up.
struct Topics {
  std::string hostname;
  std::string prefix;            // "UnRAID/<host>"
  std::string prefix_discovery;  // "homeassistant/sensor/UnRAID/<host>"

  static Topics for_host(std::string hostname);
  std::string state_topic(std::string_view metric) const;  // <prefix>/<metric>
  // <prefix_discovery>_<metric>/config, under homeassistant/binary_sensor/ for an ON/OFF reading.
  std::string discovery_topic(std::string_view metric, Kind kind = Kind::number) const;
  // homeassistant/<component>/UnRAID/<host>_<id>/config
  std::string discovery_topic_in(std::string_view component, std::string_view id) const;
  bool operator==(const Topics&) const = default;
};

// Whether Home Assistant takes `hostname` in a discovery topic: its object ids are made of
// A-Z, a-z, 0-9, '_' and '-' only.
bool fits_discovery(std::string_view hostname);

// Members a document may carry beyond its five, as [HOMEASSISTANT] chooses them.
struct DiscoveryOptions {
  // "device" and "origin", and the entity's own name without the host name in front.
  bool device = false;
  std::string version;      // of the program, without its "v"
  std::string support_url;  // the link that the version line ends with
  // "state_class", and "device_class" where Home Assistant has one for the unit.
  bool statistics = false;
  // "availability_topic".
  bool availability = false;
  // Any [HOMEASSISTANT] switch on: every document says how to show a number and that an empty
  // payload is unknown, as the optional metrics' documents always do.
  bool home_assistant = false;
  bool operator==(const DiscoveryOptions&) const = default;
};

// The template that makes Home Assistant show an empty payload as unknown: its MQTT sensors keep
// the previous value for an empty one, and take the text "None" for no value.
inline constexpr std::string_view empty_is_unknown = "{{ value if value else None }}";

// The availability topic of a host: "UnRAID/<host>/availability".
std::string availability_topic(std::string_view hostname);

// The Home Assistant discovery document of `what_config` for `hostname`, in pure ASCII, or empty
// text for a metric without an entry. With no option, exactly the five members.
std::string config_json(std::string_view hostname, std::string_view what_config,
                        const DiscoveryOptions& options = {});

// A member's name as it stands in topics and identifiers: each character outside A-Z, a-z, 0-9,
// '_' and '-' replaced by '_'.
std::string member_topic_name(std::string_view member);

// The topics and identifiers of one reading of one member of a family.
struct MemberTopics {
  std::string path;       // under UnRAID/<host>/: disk/<member>/<reading>
  std::string id;         // after "<host>_": disk_<member>_<reading>
  std::string state;      // UnRAID/<host>/<path>
  std::string discovery;  // homeassistant/<component>/UnRAID/<host>_<id>/config
};
MemberTopics member_topics(const Topics& topics, const Family& family, std::string_view member,
                           const FamilyReading& reading);

// The discovery document of `reading` of `member`, laid out as config_json's.
std::string member_json(std::string_view hostname, const Family& family, const MemberTopics& topics,
                        std::string_view member, const FamilyReading& reading,
                        const DiscoveryOptions& options = {});

// The topics and identifiers of one control of one member of a family.
struct ControlTopics {
  std::string command;    // UnRAID/<host>/<family>/<member>/<command>
  std::string state;      // a switch's: the member's first reading; else empty
  std::string id;         // after "<host>_": <family>_<member>_<command>
  std::string discovery;  // homeassistant/<component>/UnRAID/<host>_<id>/config
};
ControlTopics control_topics(const Topics& topics, const Family& family, std::string_view member,
                             const FamilyControl& control);

// What a button's command carries, and a switch's.
inline constexpr std::string_view control_press = "PRESS";
inline constexpr std::string_view control_on = "ON";
inline constexpr std::string_view control_off = "OFF";

// The discovery document of `control` of `member`: a switch that is ON while the member's first
// reading is its first option (a container running), or a button.
std::string control_json(std::string_view hostname, const Family& family,
                         const ControlTopics& topics, std::string_view member,
                         const FamilyControl& control, const DiscoveryOptions& options = {});

// `text` as the contents of a JSON string: quotes, backslashes and control characters escaped,
// everything outside printable ASCII as \uXXXX (lower-case hex, surrogate pairs above U+FFFF).
// A byte that is not part of valid UTF-8 is written as the lone surrogate \udcXX, so nothing is
// lost and the document stays ASCII.
void append_json_string(std::string& out, std::string_view text);

}  // namespace ombrin::publish
