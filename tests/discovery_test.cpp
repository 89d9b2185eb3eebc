/*
 * Pins the discovery documents and topics that announce metrics and family members to Home
 * Assistant. Host name, table entry and DiscoveryOptions go into config_json or member_json, with
 * member_topics supplying the topics that a member's document names. Some tests compare whole
 * documents byte for byte, so member order and spacing count. Others parse the documents and apply
 * rules in loops over the metrics and families tables, so a new entry can be checked, or upset a
 * count, without a new test.
 */
#include "home_assistant/discovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "home_assistant/home_assistant.hpp"
#include "publish/metrics.hpp"

namespace ombrin::publish {
namespace {

TEST(ConfigJson, DocumentForEveryMetric) {
  // With default options these have neither value_template nor precision. docker_count keeps its
  // unit as an empty string instead of dropping the member.
  const std::pair<const char*, const char*> cases[] = {
      {"cpu",
       R"({"state_topic": "UnRAID/tower/cpu", "icon": "mdi:speedometer", "name": "tower CPU Usage", "unique_id": "tower_cpu", "unit_of_measurement": "%"})"},
      {"cpu_temperature",
       R"({"state_topic": "UnRAID/tower/cpu_temperature", "icon": "mdi:temperature-celsius", "name": "tower CPU Temperature", "unique_id": "tower_cpu_temperature", "unit_of_measurement": "\u00b0C"})"},
      {"gpu_temperature",
       R"({"state_topic": "UnRAID/tower/gpu_temperature", "icon": "mdi:temperature-celsius", "name": "tower GPU Temperature", "unique_id": "tower_gpu_temperature", "unit_of_measurement": "\u00b0C"})"},
      {"ram",
       R"({"state_topic": "UnRAID/tower/ram", "icon": "mdi:speedometer", "name": "tower Memory Usage", "unique_id": "tower_ram", "unit_of_measurement": "%"})"},
      {"gpu",
       R"({"state_topic": "UnRAID/tower/gpu", "icon": "mdi:speedometer", "name": "tower GPU Usage", "unique_id": "tower_gpu", "unit_of_measurement": "%"})"},
      {"disks",
       R"({"state_topic": "UnRAID/tower/disks", "icon": "mdi:harddisk", "name": "tower Array Usage", "unique_id": "tower_disks", "unit_of_measurement": "%"})"},
      {"docker_count",
       R"({"state_topic": "UnRAID/tower/docker_count", "icon": "mdi:counter", "name": "tower Docker Containers Count", "unique_id": "tower_docker_count", "unit_of_measurement": ""})"},
      {"docker_total_ram",
       R"({"state_topic": "UnRAID/tower/docker_total_ram", "icon": "mdi:memory", "name": "tower Docker Total RAM", "unique_id": "tower_docker_total_ram", "unit_of_measurement": "MiB"})"},
  };
  const Topics topics = Topics::for_host("tower");
  for (const auto& [metric, expected] : cases) {
    EXPECT_EQ(config_json("tower", metric), expected) << metric;
    EXPECT_EQ(config_json("tower", metric), config_json("tower", metric)) << "stable bytes";
    // The topic in the document has to be the one that Topics forms for the state, or Home
    // Assistant would listen in the wrong place.
    const std::string state = "\"state_topic\": \"" + topics.state_topic(metric) + "\"";
    EXPECT_NE(config_json("tower", metric).find(state), std::string::npos) << metric;
  }
}

// The documents of the optional metrics and of a disk's readings, byte for byte: words and times
// carry no unit, a time and a binary sensor their class whatever the statistics; every one shows
// an empty payload as unknown, and every number says its decimals.
TEST(ConfigJson, DocumentsOfTheOptionalMetricsAndOfADisk) {
  const Topics topics = Topics::for_host("tower");
  // The template works on the payload's text: an empty payload is false and becomes None, which
  // Home Assistant shows as unknown, while "0" is a non-empty text and stays 0.
  EXPECT_EQ(
      config_json("tower", "array_state"),
      R"({"state_topic": "UnRAID/tower/array_state", "icon": "mdi:harddisk", "name": "tower Array State", "unique_id": "tower_array_state", "value_template": "{{ value if value else None }}"})");
  EXPECT_EQ(
      config_json("tower", "last_boot"),
      R"({"state_topic": "UnRAID/tower/last_boot", "icon": "mdi:clock-start", "name": "tower Last Boot", "unique_id": "tower_last_boot", "device_class": "timestamp", "value_template": "{{ value if value else None }}"})");
  // An empty unit still marks a number, so the precision is there; array_state above has no unit
  // member at all.
  EXPECT_EQ(
      config_json("tower", "array_faulty_disks"),
      R"({"state_topic": "UnRAID/tower/array_faulty_disks", "icon": "mdi:harddisk-remove", "name": "tower Array Faulty Disks", "unique_id": "tower_array_faulty_disks", "unit_of_measurement": "", "suggested_display_precision": 0, "value_template": "{{ value if value else None }}"})");
  DiscoveryOptions statistics;
  statistics.statistics = true;
  EXPECT_EQ(
      config_json("tower", "network_in", statistics),
      R"({"state_topic": "UnRAID/tower/network_in", "icon": "mdi:download-network", "name": "tower Network In", "unique_id": "tower_network_in", "unit_of_measurement": "Mbit/s", "state_class": "measurement", "device_class": "data_rate", "suggested_display_precision": 1, "value_template": "{{ value if value else None }}"})");
  // Statistics are on here too, yet a word gains no state class.
  EXPECT_EQ(
      config_json("tower", "parity_status", statistics),
      R"({"state_topic": "UnRAID/tower/parity_status", "icon": "mdi:shield-sync", "name": "tower Parity Status", "unique_id": "tower_parity_status", "value_template": "{{ value if value else None }}"})");

  // Taken by position: the disk family has to stay first in the table, and the topics below fail
  // if it moves.
  const Family& disk = families[0];
  const auto reading = [&](std::string_view name) {
    for (const FamilyReading& r : disk.readings) {
      if (r.name == name) return r;
    }
    // A fatal assertion cannot be used in a lambda that returns a value, so the failure is
    // recorded and the first reading stands in.
    ADD_FAILURE() << name;
    return disk.readings[0];
  };
  // An on/off reading goes under binary_sensor, a number under sensor. The state topic separates
  // its parts with '/', while the discovery id joins them with '_'.
  const MemberTopics spinning = member_topics(topics, disk, "disk1", reading("spinning"));
  EXPECT_EQ(spinning.state, "UnRAID/tower/disk/disk1/spinning");
  EXPECT_EQ(spinning.discovery,
            "homeassistant/binary_sensor/UnRAID/tower_disk_disk1_spinning/config");
  EXPECT_EQ(
      member_json("tower", disk, spinning, "disk1", reading("spinning")),
      R"({"state_topic": "UnRAID/tower/disk/disk1/spinning", "icon": "mdi:rotate-right", "name": "tower Disk disk1 Spinning", "unique_id": "tower_disk_disk1_spinning", "payload_on": "ON", "payload_off": "OFF", "device_class": "running", "value_template": "{{ value if value else None }}"})");
  // The dot becomes '_' in the topics and the unique_id, while the name shown keeps fast.pool.
  const MemberTopics temperature = member_topics(topics, disk, "fast.pool", reading("temperature"));
  EXPECT_EQ(temperature.discovery,
            "homeassistant/sensor/UnRAID/tower_disk_fast_pool_temperature/config");
  EXPECT_EQ(
      member_json("tower", disk, temperature, "fast.pool", reading("temperature"), statistics),
      R"({"state_topic": "UnRAID/tower/disk/fast_pool/temperature", "icon": "mdi:thermometer", "name": "tower Disk fast.pool Temperature", "unique_id": "tower_disk_fast_pool_temperature", "unit_of_measurement": "\u00b0C", "state_class": "measurement", "device_class": "temperature", "suggested_display_precision": 0, "value_template": "{{ value if value else None }}"})");
  // Each replaced byte gives its own '_', with no merging: '#' gives one and the two UTF-8 bytes
  // of é give two, hence the three at the end.
  EXPECT_EQ(member_topic_name("a.b c/d#é"), "a_b_c_d___");
}

// The original metrics' documents: exactly five members without [HOMEASSISTANT]; with any of its
// switches on, the decimals of a number and the empty payload as unknown too.
TEST(ConfigJson, TheOriginalMetricsGainTheirPrecisionOnlyWithHomeAssistant) {
  // Just the general flag is set, so no device, state class or availability may appear.
  DiscoveryOptions any;
  any.home_assistant = true;
  const std::pair<const char*, const char*> cases[] = {
      {"gpu",
       R"({"state_topic": "UnRAID/tower/gpu", "icon": "mdi:speedometer", "name": "tower GPU Usage", "unique_id": "tower_gpu", "unit_of_measurement": "%", "suggested_display_precision": 0, "value_template": "{{ value if value else None }}"})"},
      {"docker_count",
       R"({"state_topic": "UnRAID/tower/docker_count", "icon": "mdi:counter", "name": "tower Docker Containers Count", "unique_id": "tower_docker_count", "unit_of_measurement": "", "suggested_display_precision": 0, "value_template": "{{ value if value else None }}"})"},
      {"docker_total_ram",
       R"({"state_topic": "UnRAID/tower/docker_total_ram", "icon": "mdi:memory", "name": "tower Docker Total RAM", "unique_id": "tower_docker_total_ram", "unit_of_measurement": "MiB", "suggested_display_precision": 1, "value_template": "{{ value if value else None }}"})"},
  };
  for (const auto& [metric, expected] : cases) {
    EXPECT_EQ(config_json("tower", metric, any), expected) << metric;
    // Without options the same metrics fall back to state_topic, icon, name, unique_id and
    // unit_of_measurement.
    EXPECT_EQ(nlohmann::json::parse(config_json("tower", metric)).size(), 5u) << metric;
  }
}

// Home Assistant makes an entity id of each name: lower case, every run of characters outside
// a-z and 0-9 one '_'. No two documents may give the same, whatever a slot or pool is called.
std::string slug(std::string_view name) {
  std::string out;
  // True while inside a run of other characters, so that a run gives a single '_': "tower Disk
  // fast.pool Temperature" becomes tower_disk_fast_pool_temperature.
  bool run = false;
  for (const char c : name) {
    // Lower-cased by hand for ASCII letters, so the locale plays no part; the bytes of a non-ASCII
    // character count as part of a run.
    const char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      out += l;
      run = false;
    } else if (!run) {
      out += '_';
      run = true;
    }
  }
  return out;
}

TEST(EntityIds, NoTwoDocumentsSlugToTheSameId) {
  const Topics topics = Topics::for_host("tower");
  // The names differ between the two modes, so each pass starts with its own map of ids.
  for (const bool device : {false, true}) {
    DiscoveryOptions o;
    o.device = device;
    std::map<std::string, std::string> seen;  // entity id -> the document's name
    const auto add = [&](const std::string& doc) {
      const auto json = nlohmann::json::parse(doc);
      // With a device, Home Assistant puts the device's name in front.
      const std::string name = (device ? "tower " : "") + json["name"].get<std::string>();
      // emplace keeps the earlier entry on a clash, so it->second names the document that took the
      // id first.
      const auto [it, fresh] = seen.emplace(slug(name), name);
      EXPECT_TRUE(fresh) << "'" << name << "' and '" << it->second << "' both give " << it->first;
    };
    for (const Metric& m : metrics) add(config_json("tower", m.name, o));
    // Slots that repeat words of the metrics are the likely clashes: slot cpu must give
    // tower_disk_cpu_temperature beside the metric's own tower_cpu_temperature. Here it is the
    // word Disk in the name that keeps them apart.
    for (const char* slot : {"parity", "parity2", "disk1", "disk2", "disk10", "cache", "cache2",
                             "fast.pool", "flash", "array", "docker", "usage", "gpu", "cpu"}) {
      for (const FamilyReading& r : families[0].readings) {
        add(member_json("tower", families[0], member_topics(topics, families[0], slot, r), slot, r,
                        o));
      }
    }
  }
}

// The documents of the disks' health ([UNRAID] smart, parity_history, shares, zfs), with and
// without statistics, held to Home Assistant's rules: each class with a unit it takes, an enum
// with its options and neither unit nor state class, a problem as a binary sensor.
TEST(ConfigJsonForHomeAssistant, TheHealthReadingsFollowTheRules) {
  // "-" stands for a document without a unit member, matching the default used where unit is
  // looked up below. A class missing from this map fails the test, so a new one needs a row.
  const std::map<std::string, std::set<std::string>> units_of = {
      {"duration", {"d", "h", "min", "s", "ms"}},
      {"data_size", {"B", "kB", "MB", "GB", "TB", "KiB", "MiB", "GiB", "TiB"}},
      {"timestamp", {"-"}},
      {"enum", {"-"}},
      {"problem", {"-"}},
  };
  const Topics topics = Topics::for_host("tower");
  // kind is copied from the table beside the document, so that the topic and payloads are checked
  // against the table and not against the document's own text.
  struct Doc {
    std::string topic, json;
    Kind kind;
  };
  for (const bool statistics : {false, true}) {
    DiscoveryOptions o;
    o.statistics = statistics;
    o.home_assistant = true;
    std::vector<Doc> docs;
    for (const Metric& m : metrics) {
      // Metrics are picked by key, not by name, so a new metric under either key joins in and
      // changes the count below.
      if (m.key != "parity_history" && m.key != "zfs") continue;
      docs.push_back({topics.discovery_topic(m.name, m.look.kind), config_json("tower", m.name, o),
                      m.look.kind});
    }
    for (const Family& f : families) {
      for (const FamilyReading& r : f.readings) {
        // The container and vm families are left out, and the disk family is cut down to the eight
        // readings named next; every reading of the remaining families is taken.
        if (f.name == "container" || f.name == "vm") continue;
        if (f.name == "disk" && r.name != "reallocated_sectors" && r.name != "pending_sectors" &&
            r.name != "offline_uncorrectable" && r.name != "crc_errors" &&
            r.name != "power_on_hours" && r.name != "wear" && r.name != "media_errors" &&
            r.name != "smart_problem") {
          continue;
        }
        // The dot in the member's name checks that topic and unique_id replace it alike, since the
        // two are compared below.
        const MemberTopics t = member_topics(topics, f, "a.b", r);
        docs.push_back({t.discovery, member_json("tower", f, t, "a.b", r, o), r.look.kind});
      }
    }
    // 21 documents in each pass: the count fails when a filter stops matching or a reading is
    // added, which would otherwise go unnoticed.
    EXPECT_EQ(docs.size(), 8u + 8u + 3u + 2u);
    for (const Doc& d : docs) {
      SCOPED_TRACE(d.topic + ": " + d.json);
      for (char c : d.json) ASSERT_TRUE(c >= 0x20 && c < 0x7F);
      const auto json = nlohmann::json::parse(d.json);
      const bool binary = d.kind == Kind::on_off;
      // The id in the topic has to equal the unique_id, and the component before it has to follow
      // the kind.
      EXPECT_EQ(d.topic, std::string(binary ? "homeassistant/binary_sensor/UnRAID/"
                                            : "homeassistant/sensor/UnRAID/") +
                             json["unique_id"].get<std::string>() + "/config");
      const std::string device_class = json.value("device_class", "");
      const std::string unit = json.value("unit_of_measurement", "-");
      // Each on/off reading in this set has to be a problem sensor; one with another class would
      // need this rule changed.
      if (binary) {
        EXPECT_EQ(json["payload_on"], "ON");
        EXPECT_EQ(json["payload_off"], "OFF");
        EXPECT_EQ(device_class, "problem");
        EXPECT_FALSE(json.contains("state_class"));
      }
      if (!device_class.empty()) {
        ASSERT_TRUE(units_of.contains(device_class)) << device_class;
        EXPECT_TRUE(units_of.at(device_class).contains(unit)) << unit;
      }
      if (device_class == "enum") {
        EXPECT_FALSE(json["options"].empty());
        EXPECT_FALSE(json.contains("state_class"));
      }
      // A number's class and state class go with statistics; a word's class always.
      if (unit != "-") {
        EXPECT_EQ(json.contains("state_class"), statistics);
        EXPECT_EQ(json["suggested_display_precision"].is_number(), true);
      } else if (!binary) {
        // A document without a unit may have no class at all, but a class that measures something
        // would need a unit, so just these are let through.
        EXPECT_TRUE(device_class == "enum" || device_class == "timestamp" || device_class.empty());
      }
      EXPECT_EQ(json["value_template"], std::string(empty_is_unknown));
    }
  }
  // Gives an empty Look for an unknown reading, so a renamed health shows as a failed comparison
  // of its options.
  const auto look_of = [](const Family& f, std::string_view reading) {
    for (const FamilyReading& r : f.readings) {
      if (r.name == reading) return r.look;
    }
    return Look{};
  };
  // Found by name, unlike the disk family above, so its place in the table does not matter here.
  const Family& pools = *std::find_if(families.begin(), families.end(),
                                      [](const Family& f) { return f.name == "zfs_pool"; });
  // The comparison covers the order of the states as well as their spelling.
  EXPECT_EQ(std::vector<std::string_view>(look_of(pools, "health").options.begin(),
                                          look_of(pools, "health").options.end()),
            (std::vector<std::string_view>{"ONLINE", "DEGRADED", "FAULTED", "OFFLINE", "UNAVAIL",
                                           "REMOVED", "SUSPENDED"}));
}

TEST(ConfigJson, NameWithoutEntryIsEmpty) {
  // The lookup is exact: another case, a trailing space and a mere prefix, such as docker of
  // docker_count, all miss. The empty string is the sign that there is no such metric.
  for (const char* name : {"", "CPU", "cpu ", "network", "docker"}) {
    EXPECT_EQ(config_json("tower", name), "") << name;
  }
}

TEST(ConfigJson, HostNameIsEscapedToPureAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c/d", R"(a\"b\\c/d)"},
      {"t\b\f\n\r\tx", R"(t\b\f\n\r\tx)"},
      {std::string("nul\x01\x1f\x7f", 6), R"(nul\u0001\u001f\u007f)"},
      {"t\xC3\xB8wer", R"(t\u00f8wer)"},
      {"\xE2\x82\xAC", R"(\u20ac)"},
      {"\xF0\x9F\x98\x80", R"(\ud83d\ude00)"},
      {"bad\xFF", R"(bad\udcff)"},
  };
  for (const auto& [host, escaped] : cases) {
    const std::string doc = config_json(host, "cpu");
    EXPECT_NE(doc.find("\"name\": \"" + escaped + " CPU Usage\""), std::string::npos) << doc;
    // Covers the whole document, since the host name goes into the topic and the unique_id as
    // well.
    for (char c : doc) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << doc;
  }
}

// The documents that [HOMEASSISTANT] asks for, for every metric, each key alone and all
// together, held to Home Assistant's rules for MQTT sensor discovery.
TEST(ConfigJsonForHomeAssistant, FollowsTheRulesOfSensorDiscovery) {
  // A closed list: an unexpected member fails, so one added to these documents has to be listed
  // here. The metrics checked below are numbers, so options and payload_on are not in it.
  const std::set<std::string> known = {"state_topic",
                                       "icon",
                                       "name",
                                       "unique_id",
                                       "unit_of_measurement",
                                       "device",
                                       "origin",
                                       "state_class",
                                       "device_class",
                                       "availability_topic",
                                       "value_template",
                                       "suggested_display_precision"};
  const std::set<std::string> data_size_units = {
      "bit", "kbit", "Mbit", "Gbit", "B",   "kB",  "MB",  "GB",  "TB",  "PB", "EB",
      "ZB",  "YB",   "KiB",  "MiB",  "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};
  struct Keys {
    const char* name;
    bool device, statistics, availability;
  };
  // Each switch alone shows that it brings its own members and none of another's; the last row
  // shows that they combine.
  const Keys keys[] = {{"device", true, false, false},
                       {"statistics", false, true, false},
                       {"availability", false, false, true},
                       {"all", true, true, true}};
  for (const Keys& k : keys) {
    DiscoveryOptions o;
    o.device = k.device;
    o.statistics = k.statistics;
    o.availability = k.availability;
    // Set in every row, so that the precision and the template are due whichever key is on.
    o.home_assistant = true;
    o.version = "0.0.1";
    o.support_url = "https://discord.gg/ombrin";
    for (const Metric& each : metrics) {
      // The sensors of the optional switches and sources are held to their own rules below.
      if (each.kind_of_switch != Switch::required) continue;
      const std::string metric(each.name);
      const std::string doc = config_json("tower", metric, o);
      const std::string where = std::string(k.name) + " " + metric + ": " + doc;
      for (char c : doc) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << where;
      const auto json = nlohmann::json::parse(doc);
      for (const auto& [key, value] : json.items()) EXPECT_TRUE(known.contains(key)) << where;
      // The five of plain discovery come first, unchanged but for the name.
      const std::string plain = config_json("tower", metric);
      // Compares the text before the sensor's own "name", that is state_topic and icon. The
      // device's name comes later in the document, so it is not the one that find hits.
      EXPECT_EQ(doc.substr(0, doc.find("\"name\"")), plain.substr(0, plain.find("\"name\"")));
      EXPECT_EQ(json["unique_id"], "tower_" + std::string(metric)) << where;
      EXPECT_EQ(json["state_topic"], "UnRAID/tower/" + std::string(metric)) << where;
      const std::string name = json["name"];
      if (k.device) {
        // Home Assistant puts the device's name in front itself.
        EXPECT_FALSE(name.starts_with("tower")) << where;
        EXPECT_FALSE(name.starts_with(" ")) << where;
        // Home Assistant groups sensors into one device by this identifier, so it depends on the
        // host and must be the same for each metric.
        EXPECT_EQ(json["device"]["identifiers"], nlohmann::json::array({"ombrin_tower"}));
        EXPECT_EQ(json["device"]["name"], "tower");
        EXPECT_EQ(json["device"]["sw_version"], "0.0.1");
        EXPECT_EQ(json["origin"]["name"], "ombrin");
        EXPECT_EQ(json["origin"]["support_url"], "https://discord.gg/ombrin");
      } else {
        EXPECT_TRUE(name.starts_with("tower ")) << where;
        EXPECT_FALSE(json.contains("device")) << where;
      }
      EXPECT_EQ(json.contains("state_class"), k.statistics) << where;
      if (k.statistics) {
        EXPECT_EQ(json["state_class"], "measurement") << where;
      }
      if (json.contains("device_class")) {
        // Reached just with statistics on, as these metrics have no class without them.
        const std::string unit = json["unit_of_measurement"];
        if (json["device_class"] == "temperature") {
          EXPECT_EQ(unit, "\u00b0C") << where;
        }
        if (json["device_class"] == "data_size") {
          EXPECT_TRUE(data_size_units.contains(unit));
        }
      }
      const std::string m = metric;
      // Percentages and counts get no class even with statistics: cpu has none, while
      // cpu_temperature and docker_total_ram have theirs.
      EXPECT_EQ(json.contains("device_class"),
                k.statistics && (m.ends_with("temperature") || m == "docker_total_ram"))
          << where;
      // The expected decimals are read from the table, so a changed precision there needs no
      // change here.
      EXPECT_EQ(json["suggested_display_precision"], each.look.precision) << where;
      EXPECT_EQ(json["value_template"], std::string(empty_is_unknown)) << where;
      EXPECT_EQ(json.contains("availability_topic"), k.availability) << where;
      if (k.availability) {
        EXPECT_EQ(json["availability_topic"], "UnRAID/tower/availability");
      }
    }
  }
}

TEST(ConfigJsonForHomeAssistant, MembersInTheirOrderAndTheDocumentsLayout) {
  DiscoveryOptions o;
  o.device = o.statistics = o.availability = o.home_assistant = true;
  o.version = "0.0.1";
  o.support_url = "https://discord.gg/ombrin";
  // The order is fixed: the plain five first, then device and origin, the statistics, the
  // availability, and last the precision and the template. The host's ø is escaped in all five
  // places where it appears, and the sensor's name lacks the host because the device carries it.
  EXPECT_EQ(
      config_json("t\xC3\xB8wer", "cpu_temperature", o),
      R"({"state_topic": "UnRAID/t\u00f8wer/cpu_temperature", "icon": "mdi:temperature-celsius", )"
      R"("name": "CPU Temperature", "unique_id": "t\u00f8wer_cpu_temperature", )"
      R"("unit_of_measurement": "\u00b0C", "device": {"identifiers": ["ombrin_t\u00f8wer"], )"
      R"("name": "t\u00f8wer", "model": "Unraid server", "sw_version": "0.0.1"}, )"
      R"("origin": {"name": "ombrin", "sw_version": "0.0.1", "support_url": )"
      R"("https://discord.gg/ombrin"}, "state_class": "measurement", "device_class": )"
      R"("temperature", "availability_topic": "UnRAID/t\u00f8wer/availability", )"
      R"("suggested_display_precision": 1, "value_template": "{{ value if value else None }}"})");
}

TEST(Topics, FormedFromTheHostNameUnchanged) {
  const Topics t = Topics::for_host("T\xC3\xB8wer");
  EXPECT_EQ(t.prefix, "UnRAID/T\xC3\xB8wer");
  EXPECT_EQ(t.prefix_discovery, "homeassistant/sensor/UnRAID/T\xC3\xB8wer");
  EXPECT_EQ(t.state_topic("cpu"), "UnRAID/T\xC3\xB8wer/cpu");
  // No kind is passed, and the topic lands under sensor; host and metric are joined with '_' here
  // but with '/' in the state topic.
  EXPECT_EQ(t.discovery_topic("cpu"), "homeassistant/sensor/UnRAID/T\xC3\xB8wer_cpu/config");
}

}  // namespace
}  // namespace ombrin::publish
