/*
 * Builds the MQTT topics and the JSON documents from which Home Assistant sets up entities for a
 * host's metrics, family members and controls. Topics::for_host fixes the prefixes; member_topics
 * and control_topics derive from them the topics and ids that member_json and control_json take
 * back, so both calls must be given the same member. Documents for readings all come from
 * document(), while control_json lays out its own. Each is appended piece by piece to one string,
 * with the commas written by hand, and string values go through append_json_string, which keeps
 * the result ASCII.
 */
#include "home_assistant/discovery.hpp"

#include <algorithm>

#include "config/utf8.hpp"
#include "publish/metrics.hpp"

namespace ombrin::publish {
namespace {

// "key": followed by a JSON string.
void append_key(std::string& out, std::string_view key) {
  // The key is copied unescaped, so it must hold no quote, backslash or control character; the
  // callers here pass fixed names.
  out += '"';
  out += key;
  out += "\": ";
}

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xF];
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  append_key(out, key);
  out += '"';
  append_json_string(out, value);
  out += '"';
}

// The device and origin objects, in the documents' own layout.
void append_device(std::string& out, std::string_view hostname, const DiscoveryOptions& o) {
  // Starts with its own comma and ends without one, so it must follow at least one member of an
  // open object.
  out += ", ";
  append_key(out, "device");
  out += "{";
  append_key(out, "identifiers");
  out += "[\"";
  append_json_string(out, "ombrin_" + std::string(hostname));
  out += "\"], ";
  append_member(out, "name", hostname);
  out += ", ";
  append_member(out, "model", "Unraid server");
  out += ", ";
  append_member(out, "sw_version", o.version);
  out += "}, ";
  append_key(out, "origin");
  out += "{";
  append_member(out, "name", "ombrin");
  out += ", ";
  append_member(out, "sw_version", o.version);
  out += ", ";
  append_member(out, "support_url", o.support_url);
  out += "}";
}

}  // namespace

Topics Topics::for_host(std::string hostname) {
  Topics t;
  t.prefix = "UnRAID/" + hostname;
  t.prefix_discovery = "homeassistant/sensor/UnRAID/" + hostname;
  // Moved last, because both prefixes above still read it.
  t.hostname = std::move(hostname);
  return t;
}

std::string Topics::state_topic(std::string_view metric) const {
  std::string topic = prefix;
  topic += '/';
  topic += metric;
  return topic;
}

std::string Topics::discovery_topic(std::string_view metric, Kind kind) const {
  // Kinds other than on_off and event, such as meter and choice, are all announced as plain
  // sensors.
  return discovery_topic_in(kind == Kind::on_off  ? "binary_sensor"
                            : kind == Kind::event ? "event"
                                                  : "sensor",
                            metric);
}

std::string Topics::discovery_topic_in(std::string_view component, std::string_view id) const {
  // Only the component differs from prefix_discovery's homeassistant/sensor/.
  std::string topic = "homeassistant/";
  topic += component;
  topic += '/';
  // Copies prefix_discovery from its 22nd character on, so the prefix must begin as for_host
  // writes it. For host tower, component event and id x the result is
  // homeassistant/event/UnRAID/tower_x/config.
  topic.append(prefix_discovery, std::string_view("homeassistant/sensor/").size());
  topic += '_';
  topic += id;
  topic += "/config";
  return topic;
}

void append_json_string(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    // Moves i past what it read. The loop has no step of its own, so it ends only because i
    // advances on a bad byte too; the start is kept in `at` to find that byte again.
    const auto cp = config::next_code_point(text, i);
    if (!cp) {
      append_u_escape(out, 0xDC00 | static_cast<unsigned char>(text[at]));
      continue;
    }
    const char32_t c = *cp;
    // Each continue here goes on with the next code point of the outer loop, so only characters
    // without a short escape reach the range tests below.
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c > 0xFFFF) {
      const unsigned v = static_cast<unsigned>(c) - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(c));
    }
  }
}

namespace {

// What Home Assistant takes in an object id.
bool fits_object_id(char c) {
  // Written as explicit ranges so that the locale has no say. It judges single bytes, so no byte
  // of a multi-byte UTF-8 character passes.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool fits_discovery(std::string_view hostname) {
  // An empty host name passes, as there is no character to fail.
  return std::all_of(hostname.begin(), hostname.end(), fits_object_id);
}

namespace {

// `words` as a JSON array of strings.
void append_words(std::string& doc, std::span<const std::string_view> words) {
  doc += '[';
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) doc += ", ";
    doc += '"';
    append_json_string(doc, words[i]);
    doc += '"';
  }
  doc += ']';
}

// A document: `path` is the state topic under UnRAID/<host>/, `id` follows "<host>_" in the
// unique id, `label` follows the host's name in the entity's. An `extended` one also tells Home
// Assistant how many decimals a number has, which makes it a number with or without a unit, and
// shows an empty payload as unknown.
std::string document(std::string_view hostname, std::string_view path, std::string_view id,
                     std::string_view label, const Look& look, const DiscoveryOptions& options,
                     bool extended) {
  std::string state_topic = "UnRAID/";
  state_topic += hostname;
  state_topic += '/';
  state_topic += path;
  // With a device, Home Assistant puts the device's name in front of the entity's itself.
  std::string name = options.device ? std::string() : std::string(hostname);
  // A label brings its own leading space: " CPU" gives "tower CPU" behind the host name, or "CPU"
  // alone with a device. With a device the label must not be empty, since substr(1) would throw.
  name += options.device ? label.substr(1) : label;
  std::string unique_id(hostname);
  unique_id += '_';
  unique_id += id;

  std::string doc = "{";
  append_member(doc, "state_topic", state_topic);
  doc += ", ";
  append_member(doc, "icon", look.icon);
  doc += ", ";
  append_member(doc, "name", name);
  doc += ", ";
  append_member(doc, "unique_id", unique_id);
  // Decides the unit, the measurement class and the decimals together, so that a text, time or
  // on/off reading gets none of them.
  const bool number = look.kind == Kind::number || look.kind == Kind::meter;
  // Home Assistant takes a sensor with a unit, even an empty one, for a number.
  if (number) {
    doc += ", ";
    append_member(doc, "unit_of_measurement", look.unit);
  }
  if (look.kind == Kind::event) {
    doc += ", ";
    append_key(doc, "event_types");
    append_words(doc, look.options);
  }
  if (look.kind == Kind::on_off) {
    doc += ", ";
    // These are fixed, so an on/off reading has to be published as exactly ON or OFF to be
    // understood.
    append_member(doc, "payload_on", "ON");
    doc += ", ";
    append_member(doc, "payload_off", "OFF");
  }
  if (options.device) append_device(doc, hostname, options);
  // The energy dashboard takes only a total, whatever the statistics.
  if (look.kind == Kind::meter) {
    doc += ", ";
    append_member(doc, "state_class", "total_increasing");
  } else if (options.statistics && number) {
    doc += ", ";
    append_member(doc, "state_class", "measurement");
  }
  // Home Assistant reads a time or a binary sensor's class whatever the statistics.
  if (!look.device_class.empty() && (options.statistics || look.kind != Kind::number)) {
    doc += ", ";
    append_member(doc, "device_class", look.device_class);
  }
  if (look.kind == Kind::choice) {
    doc += ", ";
    append_key(doc, "options");
    append_words(doc, look.options);
  }
  if (!look.category.empty()) {
    doc += ", ";
    append_member(doc, "entity_category", look.category);
  }
  if (options.availability) {
    doc += ", ";
    append_member(doc, "availability_topic", availability_topic(hostname));
  }
  // An event's payload is the JSON that Home Assistant reads its type from, never empty.
  if ((extended || options.home_assistant) && look.kind != Kind::event) {
    if (number) {
      doc += ", ";
      // The decimals are a JSON number, so they are written without quotes, unlike the other
      // members.
      append_key(doc, "suggested_display_precision");
      doc += std::to_string(look.precision);
    }
    doc += ", ";
    append_member(doc, "value_template", empty_is_unknown);
  }
  doc += '}';
  return doc;
}

}  // namespace

std::string config_json(std::string_view hostname, std::string_view what_config,
                        const DiscoveryOptions& options) {
  // The metric's name serves as both path and id, so its state topic ends in /<name> and its
  // unique id in _<name>.
  const Metric* metric = find_metric(what_config);
  if (metric == nullptr) return {};
  return document(hostname, what_config, what_config, metric->look.label, metric->look, options,
                  metric->kind_of_switch == Switch::optional);
}

std::string member_topic_name(std::string_view member) {
  std::string out(member);
  // Replaces byte by byte, so the length stays the same and a two-byte UTF-8 letter becomes two
  // underscores. Different names can give one result: "a.b" and "a b" both become "a_b".
  for (char& c : out) {
    if (!fits_object_id(c)) c = '_';
  }
  return out;
}

MemberTopics member_topics(const Topics& topics, const Family& family, std::string_view member,
                           const FamilyReading& reading) {
  const std::string safe = member_topic_name(member);
  MemberTopics t;
  // The path has slashes because it continues the state topic; the id has underscores because it
  // must stay within one topic level. Member "my disk" of family disk with reading temp gives
  // disk/my_disk/temp and disk_my_disk_temp.
  t.path = std::string(family.name) + "/" + safe + "/" + std::string(reading.name);
  t.id = std::string(family.name) + "_" + safe + "_" + std::string(reading.name);
  t.state = topics.state_topic(t.path);
  t.discovery = topics.discovery_topic(t.id, reading.look.kind);
  return t;
}

std::string member_json(std::string_view hostname, const Family& family, const MemberTopics& topics,
                        std::string_view member, const FamilyReading& reading,
                        const DiscoveryOptions& options) {
  // Begins with a space because document() either sets the label right behind the host name or
  // cuts off its first character. The member's name goes in as it is, since only topics and ids
  // need the replaced form.
  std::string label = " ";
  label += family.label;
  label += ' ';
  label += member;
  label += reading.look.label;
  return document(hostname, topics.path, topics.id, label, reading.look, options, true);
}

ControlTopics control_topics(const Topics& topics, const Family& family, std::string_view member,
                             const FamilyControl& control) {
  const std::string base = std::string(family.name) + "/" + member_topic_name(member) + "/";
  ControlTopics t;
  t.command = topics.state_topic(base + std::string(control.command));
  t.id = std::string(family.name) + "_" + member_topic_name(member) + "_" +
         std::string(control.command);
  t.discovery = topics.discovery_topic_in(control.component, t.id);
  // A switch shows its state through the family's first reading, so the order of family.readings
  // matters here and in control_json. A button, or a family without readings, gets an empty state
  // topic.
  t.state = control.component == "switch" && !family.readings.empty()
                ? topics.state_topic(base + std::string(family.readings.front().name))
                : std::string();
  return t;
}

std::string control_json(std::string_view hostname, const Family& family,
                         const ControlTopics& topics, std::string_view member,
                         const FamilyControl& control, const DiscoveryOptions& options) {
  // Here the separating space belongs to the host name, not to the label, so nothing has to be cut
  // off with a device.
  std::string name = options.device ? std::string() : std::string(hostname) + " ";
  name += family.label;
  name += ' ';
  name += member;
  name += control.label;
  std::string doc = "{";
  // An empty topic is left out altogether. The comma comes after the member because command_topic
  // always follows.
  if (!topics.state.empty()) {
    append_member(doc, "state_topic", topics.state);
    doc += ", ";
  }
  append_member(doc, "command_topic", topics.command);
  doc += ", ";
  append_member(doc, "icon", control.icon);
  doc += ", ";
  append_member(doc, "name", name);
  doc += ", ";
  append_member(doc, "unique_id", std::string(hostname) + "_" + topics.id);
  if (control.component == "switch") {
    // ON is the member's first reading being its first option: a container that runs.
    const std::string_view on =
        family.readings.empty() || family.readings.front().look.options.empty()
            ? control_on
            : family.readings.front().look.options.front();
    // The payloads are what Home Assistant sends on the command topic; the states are what it
    // compares the template's result with. The type named in the first pair sets the element type
    // for the rest.
    for (const auto& [key, value] :
         {std::pair<const char*, std::string_view>{"payload_on", control_on},
          {"payload_off", control_off},
          {"state_on", control_on},
          {"state_off", control_off}}) {
      doc += ", ";
      append_member(doc, key, value);
    }
    doc += ", ";
    // Turns the reading into ON or OFF: with a first option "running" the template is {{ 'ON' if
    // value == 'running' else 'OFF' }}. The option stands between single quotes, so it must hold
    // none itself.
    append_member(doc, "value_template",
                  "{{ 'ON' if value == '" + std::string(on) + "' else 'OFF' }}");
  } else {
    doc += ", ";
    append_member(doc, "payload_press", control_press);
  }
  // Home Assistant enables an entity unless told otherwise, so the member is written only to turn
  // that off.
  if (!control.enabled_by_default) doc += ", \"enabled_by_default\": false";
  if (options.device) append_device(doc, hostname, options);
  if (options.availability) {
    doc += ", ";
    append_member(doc, "availability_topic", availability_topic(hostname));
  }
  doc += '}';
  return doc;
}

// The documents and the connection's will, greeting and goodbye all take the topic from here; if
// they differed, Home Assistant would watch a topic on which nothing arrives.
std::string availability_topic(std::string_view hostname) {
  return "UnRAID/" + std::string(hostname) + "/availability";
}

}  // namespace ombrin::publish
