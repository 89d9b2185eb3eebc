#include "publish/discovery.hpp"

#include <gtest/gtest.h>

namespace ombrin::publish {
namespace {

TEST(ConfigJson, DocumentForEveryMetric) {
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
    const std::string state = "\"state_topic\": \"" + topics.state_topic(metric) + "\"";
    EXPECT_NE(config_json("tower", metric).find(state), std::string::npos) << metric;
  }
}

TEST(ConfigJson, NameWithoutEntryIsEmpty) {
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
    for (char c : doc) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << doc;
  }
}

TEST(Topics, FormedFromTheHostNameUnchanged) {
  const Topics t = Topics::for_host("T\xC3\xB8wer");
  EXPECT_EQ(t.prefix, "UnRAID/T\xC3\xB8wer");
  EXPECT_EQ(t.prefix_discovery, "homeassistant/sensor/UnRAID/T\xC3\xB8wer");
  EXPECT_EQ(t.state_topic("cpu"), "UnRAID/T\xC3\xB8wer/cpu");
  EXPECT_EQ(t.discovery_topic("cpu"), "homeassistant/sensor/UnRAID/T\xC3\xB8wer_cpu/config");
}

}  // namespace
}  // namespace ombrin::publish
