// The array, its disks, the network and the boot time end to end: the real binary over fixture
// state files, a real broker, a real subscriber; and the two-minute worker's disk family over a
// state file that changes between cycles.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "app/startup.hpp"
#include "publish/discovery.hpp"
#include "publish/mqtt_client.hpp"
#include "publish/workers.hpp"
#include "readings/emhttp.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {
namespace {

using namespace std::chrono_literals;

const std::string h = app::host_name();
const std::string fixtures = std::string(OMBRIN_SOURCE_DIR) + "/tests/fixtures/emhttp/";

int count_of_topic(const std::vector<Message>& m, const std::string& topic) {
  int n = 0;
  for (const auto& msg : m) n += msg.topic == topic;
  return n;
}

const Message* last_on(const std::vector<Message>& m, const std::string& topic) {
  const Message* found = nullptr;
  for (const auto& msg : m) {
    if (msg.topic == topic) found = &msg;
  }
  return found;
}

ServiceConfig unraid_config(int port, const std::string& state_dir,
                            const std::string& home_assistant = "") {
  ServiceConfig c;
  c.port = port;
  c.disks = "off";  // the array usage from df, which this machine lacks and would say so
  c.usage_more = "network = on\n";
  c.stats_more = "last_boot = on\n";
  c.extra = "[UNRAID]\narray = on\ndisks = on\nstate_dir = " + state_dir + "\n" +
            (home_assistant.empty() ? "" : "[HOMEASSISTANT]\n" + home_assistant);
  return c;
}

// Home Assistant's rules for the documents of MQTT sensors and binary sensors.
void follows_home_assistants_rules(const std::string& topic, const std::string& doc) {
  SCOPED_TRACE(topic + ": " + doc);
  for (const char c : doc) ASSERT_TRUE(c >= 0x20 && c < 0x7F);
  const auto json = nlohmann::json::parse(doc);
  const bool binary = topic.starts_with("homeassistant/binary_sensor/UnRAID/");
  ASSERT_TRUE(binary || topic.starts_with("homeassistant/sensor/UnRAID/"));
  EXPECT_EQ(topic, std::string(binary ? "homeassistant/binary_sensor/UnRAID/"
                                      : "homeassistant/sensor/UnRAID/") +
                       std::string(json["unique_id"]) + "/config");
  std::set<std::string> known = {"state_topic", "icon",   "name",         "unique_id",
                                 "device",      "origin", "device_class", "availability_topic"};
  if (binary) {
    known.insert({"payload_on", "payload_off"});
    EXPECT_EQ(json["payload_on"], "ON");
    EXPECT_EQ(json["payload_off"], "OFF");
    EXPECT_EQ(json["device_class"], "running");
  } else {
    known.insert({"unit_of_measurement", "state_class"});
  }
  for (const auto& [key, value] : json.items()) EXPECT_TRUE(known.contains(key)) << key;
  const std::string device_class = json.value("device_class", "");
  const std::string unit = json.value("unit_of_measurement", "-");
  if (device_class == "temperature") {
    EXPECT_EQ(unit, "\u00b0C");
  }
  if (device_class == "data_rate") {
    EXPECT_EQ(unit, "Mbit/s");
  }
  // A sensor of words or times takes no unit and no state class: Home Assistant would want
  // numbers.
  if (!binary && !json.contains("unit_of_measurement")) {
    EXPECT_FALSE(json.contains("state_class"));
    EXPECT_TRUE(device_class.empty() || device_class == "timestamp");
  }
  EXPECT_EQ(json.contains("state_class"), json.contains("unit_of_measurement"));
  EXPECT_TRUE(std::string(json["unique_id"]).starts_with(h + "_"));
  EXPECT_TRUE(std::string(json["state_topic"]).starts_with("UnRAID/" + h + "/"));
}

TEST(Unraid, TheTopicsPayloadsAndDocumentsOfARealLookingServer) {
  Broker broker;
  Subscriber sub(broker.port());
  Service service(unraid_config(broker.port(), fixtures + "server",
                                "device = on\nstatistics = on\navailability = on\n"),
                  {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string p = "UnRAID/" + h + "/";
  // Two two-second cycles: the second has a network reading to compare with.
  ASSERT_TRUE(
      sub.wait_until([&](const auto& m) { return count_of_topic(m, p + "network_in") >= 2; }, 15s))
      << service.process().err();
  ASSERT_TRUE(sub.caught_up());
  const auto m = sub.messages();

  const std::map<std::string, std::string> expected = {
      {"array_state", "STARTED"},           {"array_faulty_disks", "0"},
      {"parity_operation", "none"},         {"parity_status", "idle"},
      {"parity_progress", "0.0"},           {"parity_errors", "0"},
      {"disk/parity/temperature", "34"},    {"disk/parity/spinning", "ON"},
      {"disk/parity/errors", "0"},          {"disk/parity/status", "DISK_OK"},
      {"disk/disk1/temperature", ""},       {"disk/disk1/usage", "22.9"},
      {"disk/disk1/spinning", "OFF"},       {"disk/disk1/errors", "0"},
      {"disk/disk1/status", "DISK_OK"},     {"disk/disk3/temperature", ""},
      {"disk/disk3/usage", "50.0"},         {"disk/disk3/spinning", "ON"},
      {"disk/disk3/errors", "12"},          {"disk/disk3/status", "DISK_DSBL"},
      {"disk/cache/temperature", "41"},     {"disk/cache/usage", "28.3"},
      {"disk/cache/errors", "0"},           {"disk/cache/status", "DISK_OK"},
      {"disk/cache2/temperature", "39"},    {"disk/cache2/errors", "0"},
      {"disk/cache2/status", "DISK_OK"},    {"disk/fast_pool/temperature", "30"},
      {"disk/fast_pool/usage", "18.1"},     {"disk/fast_pool/errors", "0"},
      {"disk/fast_pool/status", "DISK_OK"}, {"disk/flash/usage", "3.3"},
      {"disk/flash/errors", "0"},           {"disk/flash/status", "DISK_OK"},
  };
  std::map<std::string, std::string> got;
  for (const Message& msg : m) {
    if (!msg.topic.starts_with(p)) continue;
    const std::string path = msg.topic.substr(p.size());
    if (path.starts_with("disk/") || path.starts_with("array_") || path.starts_with("parity_")) {
      got[path] = msg.payload;
      EXPECT_EQ(msg.qos, 1) << msg.topic;
      EXPECT_FALSE(msg.retain) << msg.topic;
    }
  }
  EXPECT_EQ(got, expected);

  // The network: nothing to compare on the first cycle, Mbit/s with one decimal after.
  const std::regex one_decimal("[0-9]+\\.[0-9]");
  for (const char* way : {"network_in", "network_out"}) {
    ASSERT_GE(count_of_topic(m, p + way), 2) << way;
    EXPECT_EQ(m[find(m, p + way)].payload, "") << way;
    EXPECT_TRUE(std::regex_match(last_on(m, p + way)->payload, one_decimal))
        << way << ": " << last_on(m, p + way)->payload;
  }
  const Message* boot = last_on(m, p + "last_boot");
  ASSERT_NE(boot, nullptr);
  EXPECT_TRUE(std::regex_match(boot->payload,
                               std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                          "[0-5][0-9]\\+00:00")))
      << boot->payload;

  // A document before each reading, held to Home Assistant's rules; the spinning ones are binary
  // sensors.
  int documents = 0;
  for (const Message& msg : m) {
    if (!msg.topic.starts_with("homeassistant/")) continue;
    ++documents;
    EXPECT_EQ(msg.qos, 0) << msg.topic;
    follows_home_assistants_rules(msg.topic, msg.payload);
  }
  EXPECT_GE(documents, static_cast<int>(expected.size()) + 8 + 3);
  const auto doc = [&](const std::string& topic) {
    const Message* d = last_on(m, topic);
    return d != nullptr ? nlohmann::json::parse(d->payload) : nlohmann::json();
  };
  const auto spinning =
      doc("homeassistant/binary_sensor/UnRAID/" + h + "_disk_disk1_spinning/config");
  EXPECT_EQ(spinning["state_topic"], p + "disk/disk1/spinning");
  EXPECT_EQ(spinning["name"], "disk1 Spinning") << "the host is the device's name";
  const auto fast = doc("homeassistant/sensor/UnRAID/" + h + "_disk_fast_pool_usage/config");
  EXPECT_EQ(fast["name"], "fast.pool Usage");
  EXPECT_EQ(fast["unit_of_measurement"], "%");
  EXPECT_EQ(fast["state_class"], "measurement");
  const auto temperature =
      doc("homeassistant/sensor/UnRAID/" + h + "_disk_parity_temperature/config");
  EXPECT_EQ(temperature["device_class"], "temperature");
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + h + "_last_boot/config")["device_class"],
            "timestamp");
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + h + "_network_in/config")["device_class"],
            "data_rate");
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + h + "_array_state/config")["name"], "Array State");
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + h + "_parity_progress/config")["name"],
            "Parity Progress");
  EXPECT_EQ(last_on(m, "homeassistant/sensor/UnRAID/" + h + "_disk_disk2_status/config"), nullptr)
      << "an empty slot has no sensors";
  EXPECT_EQ(service.process().err(), "");
}

TEST(Unraid, NotOnUnraidOneLineEachAndEmptyArrayReadings) {
  Broker broker;
  Subscriber sub(broker.port());
  TempDir empty;
  Service service(unraid_config(broker.port(), empty.path().string()), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string p = "UnRAID/" + h + "/";
  ASSERT_TRUE(
      sub.wait_until([&](const auto& m) { return count_of_topic(m, p + "network_in") >= 3; }, 15s));
  ASSERT_TRUE(sub.caught_up());
  const auto m = sub.messages();
  for (const char* metric : {"array_state", "array_faulty_disks", "parity_operation",
                             "parity_status", "parity_progress", "parity_errors"}) {
    ASSERT_NE(last_on(m, p + metric), nullptr) << metric;
    EXPECT_EQ(last_on(m, p + metric)->payload, "") << metric;
  }
  for (const Message& msg : m) EXPECT_FALSE(msg.topic.starts_with(p + "disk/")) << msg.topic;
  const std::string err = service.process().err();
  EXPECT_EQ(count_of(err, "\n"), 2) << err;
  EXPECT_EQ(count_of(err, "ombrin: Unraid array: " + empty.path().string() +
                              "/var.ini: No such file or directory\n"),
            1)
      << err;
  EXPECT_EQ(count_of(err, "ombrin: Unraid disks: " + empty.path().string() +
                              "/disks.ini: No such file or directory\n"),
            1)
      << err;
}

TEST(Unraid, BadSwitchesAndAnEmptyFolderAreRefusedAtStart) {
  Broker broker;
  struct Case {
    std::string usage_more, stats_more, extra;
    const char* said;
  };
  const Case cases[] = {
      {"", "", "[UNRAID]\narray = sometimes\n",
       "section [UNRAID], key 'array': 'sometimes' is not a switch"},
      {"", "", "[UNRAID]\ndisks = 2\n", "section [UNRAID], key 'disks': '2' is not a switch"},
      {"", "", "[UNRAID]\nstate_dir =\n", "section [UNRAID], key 'state_dir': '' is empty"},
      {"network = fast\n", "", "", "section [USAGE], key 'network': 'fast' is not a switch"},
      {"", "last_boot =\n", "", "section [STATS], key 'last_boot': '' is not a switch"},
  };
  for (const Case& k : cases) {
    ServiceConfig c;
    c.port = broker.port();
    c.usage_more = k.usage_more;
    c.stats_more = k.stats_more;
    c.extra = k.extra;
    TempDir dir;
    dir.write("config.ini", c.text());
    ProcessOptions options;
    options.cwd = dir.path();
    const Finished f = run({OMBRIN_BINARY, "--start"}, options);
    EXPECT_EQ(f.exit_status, 3) << k.said;
    EXPECT_NE(f.err.find(k.said), std::string::npos) << f.err;
    EXPECT_EQ(f.out.find("Application started"), std::string::npos) << k.said;
    EXPECT_NE(f.out.find("STATS.docker_count: on\n"), std::string::npos) << "the banner as ever";
  }
}

// The new readings come from files alone: run under strace, the service opens nothing under /dev
// and starts no program, while every one of them is read.
TEST(Unraid, TheReadingsOpenNoDeviceAndStartNoProgram) {
  Broker broker;
  Subscriber sub(broker.port());
  ServiceConfig c = unraid_config(broker.port(), fixtures + "server");
  c.usage_cpu = c.usage_ram = c.usage_gpu = "off";
  c.temperature_cpu = c.temperature_gpu = "off";
  c.docker_count = "off";
  TempDir out;
  const std::string trace = (out.path() / "trace").string();
  Service service(
      c, {}, {},
      {"strace", "-f", "-e", "trace=open,openat,execve", "-o", trace, OMBRIN_BINARY, "--start"});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string p = "UnRAID/" + h + "/";
  ASSERT_TRUE(sub.wait_until(
      [&](const auto& m) {
        return count_of_topic(m, p + "network_in") >= 2 && count_of_topic(m, p + "last_boot") &&
               count_of_topic(m, p + "array_state") && count_of_topic(m, p + "disk/disk1/status");
      },
      20s));
  // strace would only detach on SIGTERM: the service itself is stopped.
  const std::string first = read_file(trace).substr(0, read_file(trace).find(' '));
  ASSERT_EQ(::kill(std::stoi(first), SIGTERM), 0);
  const auto finished = service.process().wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exit_status, 0) << "stopped cleanly mid-run";
  const std::string lines = read_file(trace);
  EXPECT_EQ(count_of(lines, "execve("), 1) << lines;
  EXPECT_EQ(count_of(lines, "\"/dev/"), 0) << lines;
  for (const char* file : {"/var.ini\"", "/disks.ini\"", "\"/proc/net/dev\"", "\"/proc/stat\""}) {
    EXPECT_GE(count_of(lines, file), 1) << file << " is read: " << lines;
  }
}

// The two-minute worker's cycles over a disks.ini that changes between them, through a real
// client to a real broker, with the documents retained.
class DiskFamily : public testing::Test {
 protected:
  DiskFamily()
      : config_(config::Config::parse(
            "[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = off\nram = off\ngpu = off\n"
            "[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\ndisks = off\ndocker_count = off\n"
            "[UNRAID]\ndisks = on\n")) {
    publish::BrokerSettings settings = local_broker(broker_.port());
    client_ = std::make_unique<publish::MqttClient>(settings);
    client_->start_serving();
    loop_ = std::thread([this] { client_->run_loop(); });
    ctx_.config = &config_;
    ctx_.topics = publish::Topics::for_host("tower");
    ctx_.client = client_.get();
    ctx_.discovery_each_reading = false;
    ctx_.sources.disk_slots = [this] {
      publish::Members m;
      if (const auto file = readings::read_state_file(dir_.path().string(), "disks.ini", m.error)) {
        m.read = true;
        m.list = readings::disk_slots(*file);
      }
      return m;
    };
    EXPECT_TRUE(eventually([&] { return client_->connected(); }, 5s));
  }
  ~DiskFamily() override {
    client_->request_stop();
    loop_.join();
  }
  void disks(const std::vector<std::string>& slots) {
    std::string text;
    for (const std::string& s : slots) {
      text += "[\"" + s + "\"]\nname=\"" + s + "\"\ndevice=\"sdx\"\nstatus=\"DISK_OK\"\n" +
              "type=\"Data\"\ntemp=\"30\"\nrotational=\"1\"\nspundown=\"0\"\n" +
              "numErrors=\"0\"\nfsFree=\"1\"\nfsUsed=\"1\"\n";
    }
    dir_.write("disks.ini", text);
  }
  // The discovery documents retained at the broker now.
  std::set<std::string> retained_documents() {
    Subscriber late(broker_.port());
    EXPECT_TRUE(late.caught_up());
    std::set<std::string> out;
    for (const auto& m : late.messages()) {
      if (m.retain && m.topic.starts_with("homeassistant/") && !m.payload.empty()) {
        out.insert(m.topic);
      }
    }
    return out;
  }
  static std::set<std::string> documents_of(const std::string& slot) {
    std::set<std::string> out;
    for (const char* r : {"temperature", "usage", "errors", "status"}) {
      out.insert("homeassistant/sensor/UnRAID/tower_disk_" + slot + "_" + r + "/config");
    }
    out.insert("homeassistant/binary_sensor/UnRAID/tower_disk_" + slot + "_spinning/config");
    return out;
  }
  void cycle() { publish::cycle_2_minutes(ctx_, state_); }
  // disk1 and disk2 published, and their documents retained: the documents, or none if they
  // never were.
  std::set<std::string> two_disks_announced() {
    disks({"disk1", "disk2"});
    cycle();
    std::set<std::string> both = documents_of("disk1");
    both.merge(documents_of("disk2"));
    if (!eventually([&] { return retained_documents() == both; }, 5s)) return {};
    return both;
  }

  Broker broker_;
  TempDir dir_;
  config::Config config_;
  std::unique_ptr<publish::MqttClient> client_;
  std::thread loop_;
  publish::Context ctx_;
  publish::CycleState state_;
};

TEST_F(DiskFamily, ASlotThatDisappearsHasItsRetainedDocumentsEmptied) {
  const std::set<std::string> both = two_disks_announced();
  ASSERT_FALSE(both.empty());

  disks({"disk1"});
  cycle();
  EXPECT_TRUE(eventually([&] { return retained_documents() == documents_of("disk1"); }, 5s))
      << "disk2's documents are emptied";

  // It comes back: its documents with it.
  disks({"disk1", "disk2"});
  cycle();
  EXPECT_TRUE(eventually([&] { return retained_documents() == both; }, 5s));
}

TEST_F(DiskFamily, AFileCaughtHalfRewrittenChangesNothingAndIsSaidOnce) {
  const std::set<std::string> both = two_disks_announced();
  ASSERT_FALSE(both.empty());

  testing::internal::CaptureStderr();
  dir_.write("disks.ini", "[\"disk1\"]\nname=\"disk1\"\ndevice=\"sd");
  cycle();
  cycle();
  disks({"disk1", "disk2"});
  cycle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "\n"), 2) << err;
  EXPECT_EQ(count_of(err, "ombrin: Unraid disks: " + dir_.path().string() +
                              "/disks.ini: line 3 ('device=\"sd') is not key=\"value\"\n"),
            1)
      << err;
  EXPECT_EQ(count_of(err, "ombrin: Unraid disks: working again\n"), 1) << err;
  ASSERT_TRUE(client_->connected());
  EXPECT_EQ(retained_documents(), both) << "no slot was taken for gone";
}

TEST_F(DiskFamily, AMissingFileIsSaidOnceAcrossCycles) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) cycle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "ombrin: Unraid disks: " + dir_.path().string() +
                     "/disks.ini: No such file or directory\n");
  EXPECT_TRUE(retained_documents().empty());
}

}  // namespace
}  // namespace ombrin::test
