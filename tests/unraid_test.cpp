// The array, its disks, the network and the boot time end to end: the real binary over fixture
// state files, a real broker, a real subscriber; and the two-minute worker's disk family over a
// state file that changes between cycles.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "app/startup.hpp"
#include "home_assistant/discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "publish/workers.hpp"
#include "readings/unraid/emhttp.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {
namespace {

using namespace std::chrono_literals;

// Tests append a folder name straight to this string, as in state_fixtures + "server", so the
// slash at its end has to stay.
const std::string state_fixtures = test::fixture("emhttp/");

// Matches the whole topic, not a prefix, and adds each comparison as 0 or 1. Empty payloads count
// too, which lets the tests use the count as a clock for cycles that have passed.
int count_of_topic(const std::vector<Message>& m, const std::string& topic) {
  int n = 0;
  for (const auto& msg : m) n += msg.topic == topic;
  return n;
}

// Walks to the end so that a later match replaces an earlier one. The pointer leads into the
// caller's vector: keep that vector alive and unchanged while the result is in use, which is why
// the tests first copy the messages into a local.
const Message* last_on(const std::vector<Message>& m, const std::string& topic) {
  const Message* found = nullptr;
  for (const auto& msg : m) {
    if (msg.topic == topic) found = &msg;
  }
  return found;
}

// The common ground of the end-to-end tests: array, disks, network and boot time on, over
// state_dir. The lines in home_assistant each need their own line end, and without any, no
// [HOMEASSISTANT] section is written.
ServiceConfig unraid_config(int port, const std::string& state_dir,
                            const std::string& home_assistant = "") {
  ServiceConfig c;
  c.port = port;
  c.disks = "off";  // the array usage from df, which this machine lacks and would say so
  // Another test stops the engine for a moment, which these would say.
  c.docker_count = "off";
  c.usage_more = "network = on\n";
  c.stats_more = "last_boot = on\n";
  // Later tests edit this text by searching for "array = on" and "disks = on" and replacing a
  // fixed ten characters. Changing the spelling or spacing here breaks those edits.
  c.extra = "[UNRAID]\narray = on\ndisks = on\nstate_dir = " + state_dir + "\n" +
            (home_assistant.empty() ? "" : "[HOMEASSISTANT]\n" + home_assistant);
  return c;
}

// Home Assistant's rules for the documents of MQTT sensors and binary sensors.
void follows_home_assistants_rules(const std::string& topic, const std::string& doc) {
  // Puts the topic and the document into the message of a failure below, since the helper runs
  // over many documents in one loop.
  SCOPED_TRACE(topic + ": " + doc);
  // The raw document has to be printable ASCII, whatever the sign of char: a byte from 0x80 up is
  // either negative or above the limit. A degree sign must therefore come as a JSON escape, which
  // the parser turns into the character compared further down. ASSERT leaves this helper alone,
  // not the test that called it.
  for (const char c : doc) ASSERT_TRUE(c >= 0x20 && c < 0x7F);
  const auto json = nlohmann::json::parse(doc);
  const bool binary = topic.starts_with("homeassistant/binary_sensor/UnRAID/");
  ASSERT_TRUE(binary || topic.starts_with("homeassistant/sensor/UnRAID/"));
  // The topic is rebuilt from the document's own unique_id, so the two cannot drift apart: the id
  // <host>_disk_disk1_spinning has to sit between the component's prefix and "/config".
  EXPECT_EQ(topic, std::string(binary ? "homeassistant/binary_sensor/UnRAID/"
                                      : "homeassistant/sensor/UnRAID/") +
                       std::string(json["unique_id"]) + "/config");
  // A list of permitted keys: one that is not here, or not added for the kind of sensor below,
  // fails the test. A new key in the documents has to be entered here as well.
  std::set<std::string> known = {"state_topic",   "icon",   "name",         "unique_id",
                                 "device",        "origin", "device_class", "availability_topic",
                                 "value_template"};
  if (binary) {
    known.insert({"payload_on", "payload_off"});
    EXPECT_EQ(json["payload_on"], "ON");
    EXPECT_EQ(json["payload_off"], "OFF");
    // Holds for the spinning sensors, the binary ones this helper meets. A smart_problem document
    // has the class "problem" and would fail here; the test that turns SMART on checks its
    // documents by itself.
    EXPECT_EQ(json["device_class"], "running");
  } else {
    known.insert({"unit_of_measurement", "state_class", "suggested_display_precision"});
  }
  // An empty payload is unknown, not the previous value.
  EXPECT_EQ(json["value_template"], "{{ value if value else None }}");
  // Both keys or neither: a precision makes sense for a number, and a number is told here by its
  // unit.
  EXPECT_EQ(json.contains("suggested_display_precision"), json.contains("unit_of_measurement"));
  for (const auto& [key, value] : json.items()) EXPECT_TRUE(known.contains(key)) << key;
  // A missing key gives the default instead of an exception. The "-" equals no unit compared
  // below, so a temperature or data rate without a unit fails too.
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
  EXPECT_TRUE(std::string(json["unique_id"]).starts_with(this_host() + "_"));
  EXPECT_TRUE(std::string(json["state_topic"]).starts_with("UnRAID/" + this_host() + "/"));
}

// Runs the service over a fixed state folder, waits until the network has been compared once, then
// checks one snapshot of the messages: first payloads, then formats, then discovery documents, and
// last that the service had nothing to say on its error output.
TEST(Unraid, TheTopicsPayloadsAndDocumentsOfARealLookingServer) {
  Broker broker;
  Subscriber sub(broker.port());
  Service service(unraid_config(broker.port(), state_fixtures + "server",
                                "device = on\nstatistics = on\navailability = on\n"),
                  {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string p = "UnRAID/" + this_host() + "/";
  // Two two-second cycles: the second has a network reading to compare with (the first cycle's
  // empty one may come twice, sent again after its document).
  ASSERT_TRUE(sub.wait_until(
      [&](const auto& m) {
        // Looks at the last message of each direction and wants it filled, because the first cycle
        // sends an empty payload and its mere arrival would end the wait too early.
        const Message* in = last_on(m, p + "network_in");
        const Message* out = last_on(m, p + "network_out");
        return in != nullptr && out != nullptr && !in->payload.empty() && !out->payload.empty();
      },
      15s))
      << service.process().err();
  ASSERT_TRUE(sub.caught_up());
  // A copy of its own, so the pointers that last_on returns stay valid to the end of the test,
  // whatever arrives later.
  const auto m = sub.messages();

  // The full set, compared as a whole below, so a topic too many fails as surely as one missing.
  // It shows what a slot leaves out: cache2 has no usage, flash no temperature, and cache, cache2,
  // fast_pool and flash no spinning. The spun-down disk1 sends its temperature empty but keeps its
  // usage. The 28 disk entries are the number of documents the later tests wait for.
  const std::map<std::string, std::string> expected = {
      {"array_state", "STARTED"},           {"array_faulty_disks", "1"},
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
    // Keeps the families that the table covers; the network, the boot time and the other metrics
    // share the prefix and would otherwise count as unexpected.
    if (path.starts_with("disk/") || path.starts_with("array_") || path.starts_with("parity_")) {
      // Written over on each cycle, so the last payload of a topic is the one compared. The state
      // files do not change during the run.
      got[path] = msg.payload;
      EXPECT_EQ(msg.qos, 1) << msg.topic;
      EXPECT_FALSE(msg.retain) << msg.topic;
    }
  }
  EXPECT_EQ(got, expected);

  // The network: nothing to compare on the first cycle, Mbit/s with one decimal after.
  const std::regex one_decimal("[0-9]+\\.[0-9]");
  for (const char* way : {"network_in", "network_out"}) {
    // Two at least, one empty and one filled. As an ASSERT it also makes sure that the index used
    // in the next check exists.
    ASSERT_GE(count_of_topic(m, p + way), 2) << way;
    EXPECT_EQ(m[find(m, p + way)].payload, "") << way;
    EXPECT_TRUE(std::regex_match(last_on(m, p + way)->payload, one_decimal))
        << way << ": " << last_on(m, p + way)->payload;
  }
  const Message* boot = last_on(m, p + "last_boot");
  ASSERT_NE(boot, nullptr);
  // The offset is part of the pattern: the boot time has to go out in UTC as +00:00, not in the
  // machine's own zone.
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
  // With the 34 entries of the table this asks for at least 34 + 8 + 3 = 45. It is a lower bound
  // because a document sent again on a later cycle is counted again.
  EXPECT_GE(documents, static_cast<int>(expected.size()) + 8 + 3);
  // A document that did not come gives a JSON null. Asked for a key as a temporary, null yields
  // null, so the comparison fails and prints what was expected instead of ending the test program.
  const auto doc = [&](const std::string& topic) {
    const Message* d = last_on(m, topic);
    return d != nullptr ? nlohmann::json::parse(d->payload) : nlohmann::json();
  };
  const auto spinning =
      doc("homeassistant/binary_sensor/UnRAID/" + this_host() + "_disk_disk1_spinning/config");
  EXPECT_EQ(spinning["state_topic"], p + "disk/disk1/spinning");
  EXPECT_EQ(spinning["name"], "Disk disk1 Spinning") << "the host is the device's name";
  const auto fast =
      doc("homeassistant/sensor/UnRAID/" + this_host() + "_disk_fast_pool_usage/config");
  // The name keeps the slot's own spelling with the dot, while the topic and the id carry
  // fast_pool.
  EXPECT_EQ(fast["name"], "Disk fast.pool Usage");
  EXPECT_EQ(fast["suggested_display_precision"], 1);
  EXPECT_EQ(fast["unit_of_measurement"], "%");
  EXPECT_EQ(fast["state_class"], "measurement");
  const auto temperature =
      doc("homeassistant/sensor/UnRAID/" + this_host() + "_disk_parity_temperature/config");
  EXPECT_EQ(temperature["device_class"], "temperature");
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + this_host() + "_last_boot/config")["device_class"],
            "timestamp");
  EXPECT_EQ(
      doc("homeassistant/sensor/UnRAID/" + this_host() + "_network_in/config")["device_class"],
      "data_rate");
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + this_host() + "_array_state/config")["name"],
            "Array State");
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + this_host() + "_parity_progress/config")["name"],
            "Parity Progress");
  EXPECT_EQ(last_on(m, "homeassistant/sensor/UnRAID/" + this_host() + "_disk_disk2_status/config"),
            nullptr)
      << "an empty slot has no sensors";
  EXPECT_EQ(service.process().err(), "");
}

// The state folder exists but holds no files. The array's topics are fixed, so they still go out,
// with empty payloads; the disks' topics come from the slots listed in disks.ini, so without that
// file there are none.
TEST(Unraid, NotOnUnraidOneLineEachAndEmptyArrayReadings) {
  Broker broker;
  Subscriber sub(broker.port());
  TempDir empty;
  Service service(unraid_config(broker.port(), empty.path().string()), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string p = "UnRAID/" + this_host() + "/";
  // Three messages prove at least two cycles, even when the first empty reading comes twice. That
  // gives a repeated complaint the time to show up in the counts below.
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
  // Counting line ends counts every line of the error output. Together with the two exact lines
  // below, it shows that each was said once and nothing else was.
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

// One bad value per run, each through the member of ServiceConfig that reaches the section in
// question. The exit status is 3 and the section, the key and the value are named.
TEST(Unraid, BadSwitchesAndAnEmptyFolderAreRefusedAtStart) {
  Broker broker;
  // The first two texts are added to sections that ServiceConfig writes itself, while extra stands
  // on its own and so brings its own [UNRAID] header.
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
    const Finished f = start_once(c);
    EXPECT_EQ(f.exit_status, 3) << k.said;
    EXPECT_NE(f.err.find(k.said), std::string::npos) << f.err;
    // The order of the start is checked here: the banner with the settings has been printed, but
    // the refusal comes before the service reports itself started.
    EXPECT_EQ(f.out.find("Application started"), std::string::npos) << k.said;
    EXPECT_NE(f.out.find("STATS.docker_count: on\n"), std::string::npos) << "the banner as ever";
  }
}

// The disks switched off after a run that left their documents retained: the next run empties
// them, for a Home Assistant listening and at the broker.
TEST(Unraid, DisksSwitchedOffBetweenRunsLeaveNothingRetained) {
  Broker broker;
  // Subscribes anew on each call. A broker marks a message as retained when it hands it to a new
  // subscription; one that was already listening would get the same document without the mark and
  // could not tell what the broker keeps.
  const auto disk_documents = [&] {
    Subscriber late(broker.port());
    EXPECT_TRUE(late.caught_up());
    std::set<std::string> out;
    for (const auto& m : late.messages()) {
      if (m.retain && !m.payload.empty() && m.topic.find("_disk_") != std::string::npos) {
        out.insert(m.topic);
      }
    }
    return out;
  };
  ServiceConfig c =
      unraid_config(broker.port(), state_fixtures + "server", "retain_discovery = on\n");
  {
    Service first(c, {{"nvidia-smi", "echo 37"}});
    ASSERT_TRUE(first.wait_started()) << first.process().err();
    // 28 is the number of disk readings in this fixture: parity 4, disk1 5, disk3 5, cache 4,
    // cache2 3, fast_pool 4 and flash 3. Polled, because the documents reach the broker one after
    // another. A slot or reading added to the fixture changes the number.
    ASSERT_TRUE(eventually([&] { return disk_documents().size() == 28; }, 10s));
  }
  // Taken after the first service has left its scope, so this is what survives its stop and not
  // what it was still sending.
  const std::set<std::string> left = disk_documents();
  ASSERT_EQ(left.size(), 28u) << "a stop leaves them retained";

  // Listens before the second run starts, to see the emptying as it happens. It first receives the
  // 28 retained documents, which are cleared away so that what follows comes from the second run.
  Subscriber listening(broker.port());
  ASSERT_TRUE(listening.caught_up());
  listening.clear();
  // Replaces the ten characters of the [UNRAID] switch. ServiceConfig's own disks member is
  // another setting and stays as it is.
  c.extra.replace(c.extra.find("disks = on"), 10, "disks = off");
  Service second(c, {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(second.wait_started()) << second.process().err();
  std::set<std::string> emptied;
  EXPECT_TRUE(listening.wait_until(
      [&](const auto& m) {
        // The predicate may run many times over a growing list, so the set is built afresh on each
        // call.
        emptied.clear();
        for (const auto& msg : m) {
          if (msg.payload.empty() && left.contains(msg.topic)) emptied.insert(msg.topic);
        }
        return emptied == left;
      },
      10s));
  // In MQTT a retained message with an empty payload deletes what the broker holds for that topic.
  // The listener saw the empty payloads; this new subscription shows that the copies are gone too.
  EXPECT_TRUE(disk_documents().empty());
  const std::string p = "UnRAID/" + this_host() + "/";
  for (const auto& m : listening.messages()) EXPECT_FALSE(m.topic.starts_with(p + "disk/"));
  EXPECT_EQ(second.process().err(), "");
}

// The disks switched off after a run that sent their documents not retained: a Home Assistant
// listening is told, once, to forget the slots that disks.ini holds; without the key written,
// nothing of them goes out.
TEST(Unraid, DisksSwitchedOffAfterDocumentsNotRetainedAreEmptiedOnce) {
  // Three runs against one broker: the first shows which documents exist, the second leaves the
  // key out and has to stay silent, the third writes "disks = off" and has to empty exactly those
  // documents.
  Broker broker;
  Subscriber sub(broker.port());
  ServiceConfig c = unraid_config(broker.port(), state_fixtures + "server");
  std::set<std::string> documents;
  {
    Service first(c, {{"nvidia-smi", "echo 37"}});
    ASSERT_TRUE(first.wait_started()) << first.process().err();
    ASSERT_TRUE(sub.wait_until(
        [&](const auto& m) {
          documents.clear();
          for (const auto& msg : m) {
            if (msg.topic.find("_disk_") != std::string::npos && !msg.payload.empty()) {
              EXPECT_FALSE(msg.retain) << msg.topic;
              documents.insert(msg.topic);
            }
          }
          return documents.size() == 28;
        },
        10s));
  }
  // Counts per topic instead of collecting a set, because the last run has to show that no
  // document was emptied twice.
  const auto emptied = [](const std::vector<Message>& messages) {
    std::map<std::string, int> out;
    for (const auto& m : messages) {
      if (m.payload.empty() && m.topic.find("_disk_") != std::string::npos) ++out[m.topic];
    }
    return out;
  };
  const std::string p = "UnRAID/" + this_host() + "/";
  // Without the key, the disks are off and nothing is said of them.
  sub.clear();
  // Takes out the whole line, eleven characters with its line end. A key left out and a key set to
  // off both switch the disks off, but they differ in what is sent, so the third run must not
  // reuse this configuration.
  ServiceConfig unwritten = c;
  unwritten.extra.replace(unwritten.extra.find("disks = on\n"), 11, "");
  {
    Service second(unwritten, {{"nvidia-smi", "echo 37"}});
    ASSERT_TRUE(second.wait_started()) << second.process().err();
    // Nothing is expected of the disks, and an absence cannot be waited for. Two processor
    // readings since the clear show that the service had its chance to send something.
    ASSERT_TRUE(
        sub.wait_until([&](const auto& m) { return count_of_topic(m, p + "cpu") >= 2; }, 10s));
  }
  EXPECT_TRUE(emptied(sub.messages()).empty());

  sub.clear();
  // Starts from c, where the switch is still on, and not from the copy without the line, in which
  // the search would find nothing.
  c.extra.replace(c.extra.find("disks = on"), 10, "disks = off");
  Service third(c, {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(third.wait_started()) << third.process().err();
  EXPECT_TRUE(
      sub.wait_until([&](const auto& m) { return emptied(m).size() == documents.size(); }, 10s));
  // Two more cycles: each document emptied once, none retained, no reading of a disk.
  ASSERT_TRUE(
      sub.wait_until([&](const auto& m) { return count_of_topic(m, p + "cpu") >= 3; }, 15s));
  std::set<std::string> forgotten;
  for (const auto& [topic, times] : emptied(sub.messages())) {
    forgotten.insert(topic);
    EXPECT_EQ(times, 1) << topic;
  }
  EXPECT_EQ(forgotten, documents);
  for (const auto& m : sub.messages()) {
    EXPECT_FALSE(m.topic.starts_with(p + "disk/")) << m.topic;
    if (m.topic.find("_disk_") != std::string::npos) {
      EXPECT_FALSE(m.retain) << m.topic;
    }
  }
  EXPECT_EQ(third.process().err(), "");
}

// The new readings come from files alone: run under strace, the service opens nothing under /dev
// and starts no program, while every one of them is read.
TEST(Unraid, TheReadingsOpenNoDeviceAndStartNoProgram) {
  // Checks by system calls and not by messages: strace writes down each file opened and each
  // program started, and the trace is searched after the service has ended.
  Broker broker;
  Subscriber sub(broker.port());
  ServiceConfig c = unraid_config(broker.port(), state_fixtures + "server");
  // The other metrics are off so that the trace speaks for the Unraid, network and boot readings
  // alone; a graphics card reading, for one, would run nvidia-smi.
  c.usage_cpu = c.usage_ram = c.usage_gpu = "off";
  c.temperature_cpu = c.temperature_gpu = "off";
  c.docker_count = "off";
  TempDir out;
  const std::string trace = (out.path() / "trace").string();
  // The -f matters twice: threads and children are traced as well, so a program started by a
  // worker would be seen, and the lines written to the file begin with a process id, which is
  // needed below to stop the service.
  Service service(
      c, {}, {},
      {"strace", "-f", "-e", "trace=open,openat,execve", "-o", trace, OMBRIN_BINARY, "--start"});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string p = "UnRAID/" + this_host() + "/";
  ASSERT_TRUE(sub.wait_until(
      [&](const auto& m) {
        return count_of_topic(m, p + "network_in") >= 2 && count_of_topic(m, p + "last_boot") &&
               count_of_topic(m, p + "array_state") && count_of_topic(m, p + "disk/disk1/status");
      },
      20s));
  // strace would only detach on SIGTERM: the service itself is stopped.
  const std::string first = read_file(trace).substr(0, read_file(trace).find(' '));
  // The first line of the trace is the start of the service itself, so its first word is the
  // service's process id. The wait above guarantees that the file is not empty by now.
  ASSERT_EQ(::kill(std::stoi(first), SIGTERM), 0);
  const auto finished = service.process().wait(10s);
  ASSERT_TRUE(finished);
  // The process waited for is strace, which ends with the program it traces and passes on its exit
  // status, so this 0 is the service's own.
  EXPECT_EQ(finished->exit_status, 0) << "stopped cleanly mid-run";
  const std::string lines = read_file(trace);
  // The single execve is strace starting the service; a second would be a program started by it.
  EXPECT_EQ(count_of(lines, "execve("), 1) << lines;
  // The quote in the pattern ties it to the start of a path, so /proc/net/dev, which has to be
  // opened, does not count as a device.
  EXPECT_EQ(count_of(lines, "\"/dev/"), 0) << lines;
  for (const char* file : {"/var.ini\"", "/disks.ini\"", "\"/proc/net/dev\"", "\"/proc/stat\""}) {
    EXPECT_GE(count_of(lines, file), 1) << file << " is read: " << lines;
  }
}

// The keys of the disks' health are checked with the other switches, before the service starts.
TEST(Unraid, TheHealthKeysAreCheckedAtStart) {
  Broker broker;
  // Not every value refused here is malformed: "smart = on" is a proper switch and fails because
  // the disks it would extend are not on, and the empty parity_log fails with the history that
  // needs it switched on.
  expect_refused_at_start(
      broker.port(), "UNRAID",
      {
          {"smart = often\n", "section [UNRAID], key 'smart': 'often' is not a switch"},
          {"smart = on\n",
           "section [UNRAID], key 'smart': 'on' adds SMART readings to the disks, "
           "but disks is not on"},
          {"parity_history = 1x\n", "section [UNRAID], key 'parity_history': '1x' is not a switch"},
          {"shares = sometimes\n", "section [UNRAID], key 'shares': 'sometimes' is not a switch"},
          {"zfs = pool\n", "section [UNRAID], key 'zfs': 'pool' is not a switch"},
          {"parity_history = on\nparity_log =\n",
           "section [UNRAID], key 'parity_log': '' does not name a file"},
      });
}

// Every reading of the disks' health end to end, under strace: the real binary over a fixture
// state tree with SMART files, shares and a parity history, a real broker and subscriber. No
// device is opened and no program started; this machine has no ZFS, which is said nowhere.
TEST(Unraid, TheHealthReadingsFromFilesAlone) {
  Broker broker;
  Subscriber sub(broker.port());
  ServiceConfig c = unraid_config(broker.port(), state_fixtures + "server", "statistics = on\n");
  c.usage_cpu = c.usage_ram = c.usage_gpu = "off";
  c.temperature_cpu = c.temperature_gpu = "off";
  c.docker_count = "off";
  // Widens the one line "array = on" into several, all still inside [UNRAID]. The last of them,
  // parity_log, has no line end of its own because the one after the replaced text is still there.
  c.extra.replace(c.extra.find("array = on"), 10,
                  "array = on\nsmart = on\nshares = on\nparity_history = on\nzfs = on\nlive = on\n"
                  "parity_log = " +
                      test::fixture("parity/parity-checks.log"));
  TempDir out;
  const std::string trace = (out.path() / "trace").string();
  Service service(
      c, {}, {},
      {"strace", "-f", "-e", "trace=open,openat,execve", "-o", trace, OMBRIN_BINARY, "--start"});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  const std::string p = "UnRAID/" + this_host() + "/";
  // Waits for one reading each from ZFS, the shares and the disks' SMART data. On this machine
  // arc_hit_ratio arrives empty, so its presence is tested and not its payload.
  ASSERT_TRUE(sub.wait_until(
      [&](const auto& m) {
        return last_on(m, p + "arc_hit_ratio") && last_on(m, p + "share/system/usage") &&
               last_on(m, p + "disk/fast_pool/smart_problem");
      },
      20s))
      << service.process().err();
  ASSERT_TRUE(sub.caught_up());
  const auto m = sub.messages();
  // A selection, unlike the table of the first test, so further topics do not fail it. It fixes
  // where a problem begins: parity with 2 CRC errors and nothing reallocated stays OFF, while
  // disk3 with 72 reallocated, 16 pending and 3 uncorrectable is ON. The ARC readings go out empty
  // without ZFS.
  const std::map<std::string, std::string> expected = {
      {"disk/parity/reallocated_sectors", "0"},
      {"disk/parity/crc_errors", "2"},
      {"disk/parity/power_on_hours", "28791"},
      {"disk/parity/smart_problem", "OFF"},
      {"disk/disk1/power_on_hours", "23817"},
      {"disk/disk1/smart_problem", "OFF"},
      {"disk/disk3/reallocated_sectors", "72"},
      {"disk/disk3/pending_sectors", "16"},
      {"disk/disk3/offline_uncorrectable", "3"},
      {"disk/disk3/smart_problem", "ON"},
      {"disk/cache/wear", "3"},
      {"disk/cache2/wear", "12"},
      {"disk/fast_pool/power_on_hours", "1562"},
      {"disk/fast_pool/wear", "3"},
      {"disk/fast_pool/media_errors", "0"},
      {"share/appdata/used", "125.0"},
      {"share/appdata/usage", "24.6"},
      {"share/media/free", "2048.0"},
      {"parity_last_duration", "100888"},
      {"parity_last_speed", "99.1"},
      {"parity_last_errors", "17"},
      {"parity_last_result", "ok"},
      {"parity_last_action", "check P"},
      {"arc_size", ""},
      {"arc_hit_ratio", ""},
  };
  for (const auto& [path, payload] : expected) {
    const Message* got = last_on(m, p + path);
    ASSERT_NE(got, nullptr) << path;
    EXPECT_EQ(got->payload, payload) << path;
  }
  // Day, hour and minute are left open but the seconds are held at 26: an offset between time
  // zones moves the former and leaves the seconds alone.
  EXPECT_TRUE(std::regex_match(last_on(m, p + "parity_last_finished")->payload,
                               std::regex("2025-11-(29|30)T[0-2][0-9]:[0-5][0-9]:26\\+00:00")));
  for (const Message& msg : m) {
    EXPECT_FALSE(msg.topic.starts_with(p + "disk/flash/smart")) << "the flash has no SMART file";
    EXPECT_FALSE(msg.topic.starts_with(p + "zfs_pool/")) << "no ZFS here";
  }
  // The documents: a problem is a binary sensor of its class, the result an enum of its three.
  const auto doc = [&](const std::string& topic) {
    const Message* d = last_on(m, topic);
    return d != nullptr ? nlohmann::json::parse(d->payload) : nlohmann::json();
  };
  const std::string h = this_host() + "_";
  EXPECT_EQ(doc("homeassistant/binary_sensor/UnRAID/" + h +
                "disk_disk3_smart_problem/config")["device_class"],
            "problem");
  // JSON arrays compare in order, so the three words have to come in this order as well.
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + h + "parity_last_result/config")["options"],
            nlohmann::json({"ok", "cancelled", "error"}));
  const auto hours = doc("homeassistant/sensor/UnRAID/" + h + "disk_parity_power_on_hours/config");
  EXPECT_EQ(hours["unit_of_measurement"], "h");
  EXPECT_EQ(hours["device_class"], "duration");
  EXPECT_EQ(doc("homeassistant/sensor/UnRAID/" + h + "share_media_used/config")["device_class"],
            "data_size");

  const std::string first = read_file(trace).substr(0, read_file(trace).find(' '));
  ASSERT_EQ(::kill(std::stoi(first), SIGTERM), 0);
  const auto finished = service.process().wait(10s);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->exit_status, 0);
  EXPECT_EQ(service.process().err(), "") << "nothing to say of a server without ZFS";
  const std::string lines = read_file(trace);
  EXPECT_EQ(count_of(lines, "execve("), 1) << lines;
  EXPECT_EQ(count_of(lines, "\"/dev/"), 0) << lines;
  for (const char* file : {"/smart/parity\"", "/smart/fast.pool\"", "/shares.ini\"",
                           "/parity-checks.log\"", "/spl/kstat/zfs/arcstats\""}) {
    // strace records attempts that fail too, so arcstats counts as looked for even though this
    // machine has no such file. The SMART file is found under the slot's own name, fast.pool, not
    // under the form used in topics.
    EXPECT_GE(count_of(lines, file), 1) << file << " is read: " << lines;
  }
  EXPECT_EQ(count_of(lines, "/smart/parity.ssa"), 0) << "only the slots' own files";
}

// The two-minute worker's cycles over a disks.ini that changes between them, through a real
// client to a real broker, with the documents retained.
class DiskFamily : public testing::Test {
 protected:
  // Builds the worker's surroundings inside the test process: a client with its loop on a thread
  // of its own, and a context that points at this fixture's configuration, client and folder. The
  // cycles themselves run on the test's thread when a test asks for one.
  DiskFamily()
      : config_(config::Config::parse(
            "[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = off\nram = off\ngpu = off\n"
            "[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\ndisks = off\ndocker_count = off\n"
            "[UNRAID]\ndisks = on\n")) {
    // Works in the initialisation order of the members: broker_ is declared first, so it already
    // has its port here.
    publish::BrokerSettings settings = local_broker(broker_.port());
    client_ = std::make_unique<publish::MqttClient>(settings);
    client_->start_serving();
    loop_ = std::thread([this] { client_->run_loop(); });
    ctx_.config = &config_;
    ctx_.topics = publish::Topics::for_host("tower");
    ctx_.client = client_.get();
    // Off means that documents are retained and not sent with each reading; the test about a
    // listening Home Assistant turns it on before its first cycle.
    ctx_.discovery_each_reading = false;
    // Stands in for the service's own source and reads disks.ini afresh from the test's folder on
    // each call. The read flag is set when the file could be read, so the cycle can tell a failed
    // read, with its reason in error, from a list that has become shorter.
    ctx_.sources.disk_slots = [this] {
      publish::Members m;
      if (auto slots = readings::read_disk_slots(dir_.path().string(), m.error)) {
        m.read = true;
        m.list = std::move(*slots);
      }
      return m;
    };
    // An EXPECT, since ASSERT returns from its function and cannot be used in a constructor.
    // Waiting here keeps the first cycle from running before there is a connection.
    EXPECT_TRUE(eventually([&] { return client_->connected(); }, 5s));
  }
  // The loop has to end before the members go: the thread uses client_, and destroying a
  // std::thread that has not been joined ends the program.
  ~DiskFamily() override {
    client_->request_stop();
    loop_.join();
  }
  // A slot as Unraid writes it, its keys in their order, with the disk there or not.
  static std::string slot(const std::string& name, const std::string& status = "DISK_OK",
                          bool there = true) {
    // A disk that is not there has an empty device, an empty id and "*" for its temperature. The
    // status is a separate argument, because a slot can be disabled with its disk present or
    // absent.
    const std::string device = there ? "sdx" : "";
    // The order is used by the tests: cutting the text at fsSize takes away the three sizes and
    // nothing else. With fsSize 2, fsFree 1 and fsUsed 1 the usage comes out as 50.0.
    return "[\"" + name + "\"]\nidx=\"1\"\nname=\"" + name + "\"\ndevice=\"" + device +
           "\"\nid=\"" + (there ? "ST4000VN008_ZDH1" : "") + "\"\ntransport=\"ata\"\n" +
           "size=\"3907018532\"\nstatus=\"" + status + "\"\nformat=\"GPT: 4KiB-aligned\"\n" +
           "rotational=\"1\"\nremovable=\"0\"\nspundown=\"0\"\ntemp=\"" + (there ? "30" : "*") +
           "\"\nnumReads=\"1\"\nnumWrites=\"1\"\nnumErrors=\"0\"\ntype=\"Data\"\n" +
           "color=\"green-on\"\nidSb=\"ST4000VN008_ZDH1\"\nfsType=\"xfs\"\n" +
           "fsStatus=\"Mounted\"\nfsSize=\"2\"\nfsFree=\"1\"\nfsUsed=\"1\"\n";
  }
  // Replaces the whole file, so a slot left out of the list is gone for the next cycle.
  void disks(const std::vector<std::string>& slots) {
    std::string text;
    for (const std::string& s : slots) text += slot(s);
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
  // Five documents for one slot: four sensors and the binary sensor for spinning. The slot has to
  // be given in the form used in topics.
  static std::set<std::string> documents_of(const std::string& slot) {
    std::set<std::string> out;
    for (const char* r : {"temperature", "usage", "errors", "status"}) {
      out.insert("homeassistant/sensor/UnRAID/tower_disk_" + slot + "_" + r + "/config");
    }
    out.insert("homeassistant/binary_sensor/UnRAID/tower_disk_" + slot + "_spinning/config");
    return out;
  }
  // Runs in the caller's thread and returns when the cycle is done. state_ is handed from one call
  // to the next, and through it a cycle can know which slots were there before and what has
  // already been said.
  void cycle() { publish::cycle_2_minutes(ctx_, state_); }
  // disk1 and disk2 published, and their documents retained: the documents, or none if they
  // never were.
  std::set<std::string> two_disks_announced() {
    disks({"disk1", "disk2"});
    cycle();
    std::set<std::string> both = documents_of("disk1");
    both.merge(documents_of("disk2"));
    // An empty set reports the failure, because ASSERT cannot be used in a function that returns a
    // value. The callers assert that the result is not empty before they go on.
    if (!eventually([&] { return retained_documents() == both; }, 5s)) return {};
    return both;
  }

  // The order of declaration matters: the broker is made before the client that connects to it and
  // destroyed after it, and ctx_ keeps pointers to config_ and client_, which are declared before
  // it.
  Broker broker_;
  TempDir dir_;
  config::Config config_;
  std::unique_ptr<publish::MqttClient> client_;
  std::thread loop_;
  publish::Context ctx_;
  publish::CycleState state_;
};

// Compares the complete set of retained documents after each step, so it would also notice if
// removing disk2 touched a document of disk1.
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

// A disk that fails, then disappears, keeps its sensors: its status goes out at every step, and
// what it can no longer tell goes out empty.
TEST_F(DiskFamily, AFailingDiskStaysInViewAtEveryStep) {
  const std::set<std::string> both = two_disks_announced();
  ASSERT_FALSE(both.empty());
  Subscriber listening(broker_.port());
  const std::string p = "UnRAID/tower/disk/disk2/";
  // First disabled with the disk still in its slot, then disabled with the disk gone, which slot()
  // writes with an empty device and "*" for the temperature.
  const std::pair<std::string, bool> steps[] = {{"DISK_DSBL", true}, {"DISK_NP_DSBL", false}};
  for (const auto& [status, there] : steps) {
    SCOPED_TRACE(status);
    listening.clear();
    dir_.write("disks.ini", slot("disk1") + slot("disk2", status, there));
    cycle();
    ASSERT_TRUE(listening.wait_until(
        [&](const auto& m) { return last_on(m, p + "status") && last_on(m, p + "temperature"); },
        5s));
    const auto m = listening.messages();
    EXPECT_EQ(last_on(m, p + "status")->payload, status);
    EXPECT_EQ(last_on(m, p + "errors")->payload, "0");
    EXPECT_EQ(last_on(m, p + "temperature")->payload, there ? "30" : "");
    // slot() writes the sizes and spundown="0" in both steps, so the file alone would still give
    // 50.0 and ON. With the disk gone they have to go out empty instead of repeating figures that
    // no disk stands behind.
    EXPECT_EQ(last_on(m, p + "usage")->payload, there ? "50.0" : "");
    EXPECT_EQ(last_on(m, p + "spinning")->payload, there ? "ON" : "");
    // A failing disk must not be treated like a slot that has left the file: the document set is
    // the same after both steps.
    EXPECT_EQ(retained_documents(), both) << "no document is emptied";
  }
}

// Without retained documents, a slot that is gone has its documents emptied for a Home Assistant
// that is listening, and nothing is left retained.
TEST_F(DiskFamily, ASlotGoneIsRemovedFromAListeningHomeAssistant) {
  ctx_.discovery_each_reading = true;
  disks({"disk1", "disk2"});
  cycle();
  // Joins after the first cycle. Its documents were not retained, so they do not reach this
  // subscriber, and what it sees comes from the cycle in which disk2 is gone.
  Subscriber listening(broker_.port());
  ASSERT_TRUE(listening.caught_up());
  disks({"disk1"});
  cycle();
  std::set<std::string> emptied;
  const auto all_emptied = [&](const std::vector<Message>& m) {
    emptied.clear();
    for (const auto& msg : m) {
      if (msg.topic.starts_with("homeassistant/") && msg.payload.empty()) {
        EXPECT_FALSE(msg.retain) << msg.topic;
        emptied.insert(msg.topic);
      }
    }
    // Equality and not mere inclusion: emptying a document of disk1 as well would keep this false
    // until the wait runs out.
    return emptied == documents_of("disk2");
  };
  EXPECT_TRUE(listening.wait_until(all_emptied, 5s));
  EXPECT_TRUE(retained_documents().empty());
  // Not kept to be sent again after a reconnection.
  EXPECT_EQ(client_->kept_count(), 2 * documents_of("disk1").size());
}

// Two slots whose names become one in topics: the second is not published, said once.
TEST_F(DiskFamily, TwoSlotsWithOneNameInTopicsPublishOnlyTheFirst) {
  Subscriber listening(broker_.port());
  // The second has a reading the first lacks, which must not land under the first's topics.
  std::string first = slot("fast.pool");
  // Cuts from fsSize to the end, which removes fsSize, fsFree and fsUsed, so the first slot has no
  // usage to publish. A usage under the shared topic could then come from the second slot alone.
  first.erase(first.find("fsSize="));
  dir_.write("disks.ini", first + slot("fast_pool", "DISK_DSBL"));
  // The cycles run in this process, so their complaints go to the test's own error output and can
  // be captured here. Two cycles follow to show that the line is not repeated.
  testing::internal::CaptureStderr();
  cycle();
  cycle();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "ombrin: Unraid disks: 'fast.pool' and 'fast_pool' both stand as 'fast_pool' in "
            "topics: only the first is published\n");
  ASSERT_TRUE(listening.wait_until(
      [](const auto& m) { return last_on(m, "UnRAID/tower/disk/fast_pool/status") != nullptr; },
      5s));
  ASSERT_TRUE(listening.caught_up());
  for (const auto& m : listening.messages()) {
    if (m.topic == "UnRAID/tower/disk/fast_pool/status") {
      // Tells the two slots apart: the second is written as DISK_DSBL, so that value here would
      // mean it had been published under the first one's name.
      EXPECT_EQ(m.payload, "DISK_OK");
    }
    EXPECT_NE(m.topic, "UnRAID/tower/disk/fast_pool/usage");
  }
  ASSERT_NE(last_on(listening.messages(), "UnRAID/tower/disk/fast_pool/status"), nullptr);
}

TEST_F(DiskFamily, AFileCaughtHalfRewrittenChangesNothingAndIsSaidOnce) {
  const std::set<std::string> both = two_disks_announced();
  ASSERT_FALSE(both.empty());

  testing::internal::CaptureStderr();
  // Stops in the middle of a value: the third line has no closing quote. disk2 is not mentioned
  // yet, so a reader that made do with what is there would take it for removed.
  dir_.write("disks.ini", "[\"disk1\"]\nname=\"disk1\"\ndevice=\"sd");
  cycle();
  cycle();
  disks({"disk1", "disk2"});
  cycle();
  const std::string err = testing::internal::GetCapturedStderr();
  // Two failed cycles and a good one make two lines: the error once, and once that it works again.
  EXPECT_EQ(count_of(err, "\n"), 2) << err;
  EXPECT_EQ(count_of(err, "ombrin: Unraid disks: " + dir_.path().string() +
                              "/disks.ini: line 3 ('device=\"sd') is not key=\"value\"\n"),
            1)
      << err;
  EXPECT_EQ(count_of(err, "ombrin: Unraid disks: working again\n"), 1) << err;
  // Needed for the next check to mean anything: with the connection lost, a wrongful emptying
  // could not reach the broker and the documents would look untouched.
  ASSERT_TRUE(client_->connected());
  EXPECT_EQ(retained_documents(), both) << "no slot was taken for gone";
}

// A file that may be half-written, or that is no file: no disk is taken for gone.
TEST_F(DiskFamily, NoDiskIsTakenForGoneOverAFileThatTellsNothing) {
  const std::set<std::string> both = two_disks_announced();
  ASSERT_FALSE(both.empty());
  const std::string whole = slot("disk1");
  // The cut files are harder than a broken line, because each line in them is well formed: disk1
  // is complete and disk2 merely lacks the rest of its keys. Each still has to be refused as a
  // whole.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no section", "idx=\"1\"\n"},
      {"cut right after a section line", whole + "[\"disk2\"]\n"},
      {"cut inside a section", whole + "[\"disk2\"]\nidx=\"2\"\nname=\"disk2\"\n"},
      {"a FIFO", ""},
  };
  const std::string path = (dir_.path() / "disks.ini").string();
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Clears the path for either kind of entry: mkfifo fails when something is already there.
    std::filesystem::remove(path);
    if (std::string(name) == "a FIFO") {
      // Opening a FIFO for reading normally waits for a writer, and there is none, so the cycles
      // below returning at all is part of what is tested.
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      dir_.write("disks.ini", text);
    }
    testing::internal::CaptureStderr();
    cycle();
    cycle();
    // After the FIFO case the path has to be freed before a file is written, since opening a FIFO
    // for writing waits for a reader. The good file then restores the state, so each case starts
    // from both disks known and no error pending.
    std::filesystem::remove(path);
    disks({"disk1", "disk2"});
    cycle();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "\n"), 2) << err;
    // Compares up to the path and leaves the reason open, because it differs from case to case.
    EXPECT_EQ(count_of(err, "ombrin: Unraid disks: " + path + ": "), 1) << err;
    EXPECT_EQ(count_of(err, "ombrin: Unraid disks: working again\n"), 1) << err;
    ASSERT_TRUE(client_->connected());
    EXPECT_EQ(retained_documents(), both) << "no slot was taken for gone";
  }
}

TEST_F(DiskFamily, AMissingFileIsSaidOnceAcrossCycles) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) cycle();
  const std::string err = testing::internal::GetCapturedStderr();
  // An exact comparison over three cycles: one line, nothing after it. With no slot ever read
  // there is no document to announce or withdraw either.
  EXPECT_EQ(err, "ombrin: Unraid disks: " + dir_.path().string() +
                     "/disks.ini: No such file or directory\n");
  EXPECT_TRUE(retained_documents().empty());
}

// Unraid's share list changing between two-minute cycles: a share added, removed and renamed is
// announced and withdrawn as disk slots are, with the documents retained.
TEST(ShareFamily, SharesAddedRemovedAndRenamedBetweenCycles) {
  // One state is carried through all the steps below, so each cycle is judged against the one
  // before it; the steps depend on their order.
  Broker broker;
  TempDir dir;
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = off\nram = off\ngpu = off\n"
      "[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\ndisks = off\ndocker_count = off\n"
      "[UNRAID]\nshares = on\n");
  publish::MqttClient client(local_broker(broker.port()));
  client.start_serving();
  std::thread loop([&] { client.run_loop(); });
  publish::Context ctx;
  ctx.config = &config;
  ctx.topics = publish::Topics::for_host("tower");
  ctx.client = &client;
  ctx.discovery_each_reading = false;
  // The same contract as for the disk slots: the list is filled and marked as read when the file
  // could be read, and otherwise the reason is left in error.
  ctx.sources.shares = [&] {
    publish::Members m;
    if (auto shares = readings::read_shares(dir.path().string(), m.error)) {
      m.read = true;
      m.list = std::move(*shares);
    }
    return m;
  };
  ASSERT_TRUE(eventually([&] { return client.connected(); }, 5s));
  publish::CycleState state;
  // Writes a share with the free space fixed at 1048576 and the used space given by the caller.
  // Its size is "0", so a usage has to come from used and free.
  const auto share = [](const std::string& name, const std::string& used) {
    return "[\"" + name + "\"]\nname=\"" + name + "\"\nnameOrig=\"" + name +
           "\"\ncomment=\"\"\nallocator=\"highwater\"\nsplitLevel=\"\"\nfloor=\"0\"\n" +
           "include=\"\"\nexclude=\"\"\nuseCache=\"no\"\ncachePool=\"cache\"\ncow=\"auto\"\n" +
           "color=\"green-on\"\nsize=\"0\"\nfree=\"1048576\"\nused=\"" + used +
           "\"\nluksStatus=\"0\"\n";
  };
  // Three sensors for one share and no binary sensor, unlike a disk slot.
  const auto documents_of = [](const std::string& name) {
    std::set<std::string> out;
    for (const char* r : {"used", "free", "usage"}) {
      out.insert("homeassistant/sensor/UnRAID/tower_share_" + name + "_" + r + "/config");
    }
    return out;
  };
  const auto retained = [&] {
    Subscriber late(broker.port());
    EXPECT_TRUE(late.caught_up());
    std::set<std::string> out;
    for (const auto& m : late.messages()) {
      if (m.retain && m.topic.starts_with("homeassistant/") && !m.payload.empty()) {
        out.insert(m.topic);
      }
    }
    return out;
  };
  // Subscribed before the first cycle and never cleared, so at the end it holds the readings of
  // all the steps; last_on picks the latest.
  Subscriber listening(broker.port());
  ASSERT_TRUE(listening.caught_up());

  dir.write("shares.ini", share("appdata", "0") + share("media", "1048576"));
  publish::cycle_2_minutes(ctx, state);
  std::set<std::string> both = documents_of("appdata");
  both.merge(documents_of("media"));
  EXPECT_TRUE(eventually([&] { return retained() == both; }, 5s));

  // Added.
  dir.write("shares.ini", share("appdata", "0") + share("media", "1048576") + share("isos", "0"));
  publish::cycle_2_minutes(ctx, state);
  // Starts from the two earlier shares, so the check also shows that adding one leaves the
  // documents of the others in place.
  std::set<std::string> three = both;
  three.merge(documents_of("isos"));
  EXPECT_TRUE(eventually([&] { return retained() == three; }, 5s));
  // Removed.
  dir.write("shares.ini", share("appdata", "0") + share("media", "1048576"));
  publish::cycle_2_minutes(ctx, state);
  EXPECT_TRUE(eventually([&] { return retained() == both; }, 5s));
  // Renamed: the old name withdrawn, the new announced.
  dir.write("shares.ini", share("appdata", "0") + share("films", "1048576"));
  publish::cycle_2_minutes(ctx, state);
  std::set<std::string> renamed = documents_of("appdata");
  renamed.merge(documents_of("films"));
  EXPECT_TRUE(eventually([&] { return retained() == renamed; }, 5s));
  // Caught half rewritten: nothing taken for gone.
  dir.write("shares.ini", share("appdata", "0") + "[\"films\"]\nname=\"films\"\n");
  testing::internal::CaptureStderr();
  publish::cycle_2_minutes(ctx, state);
  const std::string err = testing::internal::GetCapturedStderr();
  // The message names the last section, the one that a file cut short would leave incomplete. It
  // has a name but no free space, and the file is refused instead of being read as a changed list.
  EXPECT_NE(err.find("ombrin: Unraid shares: " + dir.path().string() +
                     "/shares.ini: its last share 'films' has no free"),
            std::string::npos)
      << err;
  EXPECT_EQ(retained(), renamed);

  ASSERT_TRUE(listening.wait_until(
      [](const auto& m) { return last_on(m, "UnRAID/tower/share/films/usage") != nullptr; }, 5s));
  const auto m = listening.messages();
  // The file's 1048576 goes out as 1.0, the figure divided by 1048576 and given with one decimal.
  EXPECT_EQ(last_on(m, "UnRAID/tower/share/films/used")->payload, "1.0");
  EXPECT_EQ(last_on(m, "UnRAID/tower/share/films/free")->payload, "1.0");
  // Used over used plus free: 1048576 / (1048576 + 1048576) is 50.0 percent.
  EXPECT_EQ(last_on(m, "UnRAID/tower/share/films/usage")->payload, "50.0");
  // Stop first, then join: run_loop has to be told to return, and the thread uses the client,
  // which is a local here and is destroyed when the test returns.
  client.request_stop();
  loop.join();
}

}  // namespace
}  // namespace ombrin::test
