/*
 * Builds the MQTT topics of a host's metrics and the JSON documents that announce them to Home
 * Assistant as sensors. config_json looks the metric up and appends its document to one string,
 * piece by piece; nothing is kept between calls. Values go through append_json_string, so they
 * come out as ASCII whatever bytes the host name holds. The separators between members are written
 * by hand, so a new member needs its own comma. The state topic is spelled both in Topics and in
 * config_json, and the two must stay equal or the sensor listens where nothing is published.
 */
#include "publish/discovery.hpp"

#include "config/utf8.hpp"
#include "publish/metrics.hpp"

namespace ombrin::publish {
namespace {

// "key": followed by a JSON string.
void append_key(std::string& out, std::string_view key) {
  // The key is not escaped, so it must be a plain literal.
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
  // Starts with its own separator, so it can only follow a member already written.
  out += ", ";
  append_key(out, "device");
  out += "{";
  append_key(out, "identifiers");
  out += "[\"";
  // The same for each metric of a host, which is how Home Assistant gathers them under one device.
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
  // Moved last, as both prefixes above still read it.
  t.hostname = std::move(hostname);
  return t;
}

std::string Topics::state_topic(std::string_view metric) const {
  std::string topic = prefix;
  topic += '/';
  topic += metric;
  return topic;
}

std::string Topics::discovery_topic(std::string_view metric) const {
  // An underscore, not a slash: host and metric share one topic level, as in
  // homeassistant/sensor/UnRAID/tower_cpu/config.
  std::string topic = prefix_discovery;
  topic += '_';
  topic += metric;
  topic += "/config";
  return topic;
}

void append_json_string(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const auto cp = config::next_code_point(text, i);
    if (!cp) {
      append_u_escape(out, 0xDC00 | static_cast<unsigned char>(text[at]));
      continue;
    }
    const char32_t c = *cp;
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

// An empty name passes; a dot, a space or a non-ASCII byte does not.
bool fits_discovery(std::string_view hostname) {
  for (const char c : hostname) {
    const bool fits = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (!fits) return false;
  }
  return true;
}

std::string config_json(std::string_view hostname, std::string_view what_config,
                        const DiscoveryOptions& options) {
  const Metric* metric = find_metric(what_config);
  // An unknown metric gives an empty string, not an empty JSON object.
  if (metric == nullptr) return {};
  const Look& look = metric->look;

  std::string state_topic = "UnRAID/";
  state_topic += hostname;
  state_topic += '/';
  state_topic += what_config;
  // With a device, Home Assistant puts the device's name in front of the entity's itself.
  std::string name = options.device ? std::string() : std::string(hostname);
  // The label brings its own leading separator, dropped when no host name precedes it; it must not
  // be empty, as substr(1) would throw.
  name += options.device ? look.label.substr(1) : look.label;
  std::string unique_id(hostname);
  unique_id += '_';
  unique_id += what_config;

  std::string doc = "{";
  append_member(doc, "state_topic", state_topic);
  doc += ", ";
  append_member(doc, "icon", look.icon);
  doc += ", ";
  append_member(doc, "name", name);
  doc += ", ";
  append_member(doc, "unique_id", unique_id);
  doc += ", ";
  append_member(doc, "unit_of_measurement", look.unit);
  if (options.device) append_device(doc, hostname, options);
  if (options.statistics) {
    doc += ", ";
    append_member(doc, "state_class", "measurement");
    if (!look.device_class.empty()) {
      doc += ", ";
      append_member(doc, "device_class", look.device_class);
    }
  }
  if (options.availability) {
    doc += ", ";
    append_member(doc, "availability_topic", availability_topic(hostname));
  }
  doc += '}';
  return doc;
}

std::string availability_topic(std::string_view hostname) {
  return "UnRAID/" + std::string(hostname) + "/availability";
}

}  // namespace ombrin::publish
