// [HOMEASSISTANT] end to end: the real binary, a real broker, real subscribers.
#include "home_assistant/home_assistant.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "app/startup.hpp"
#include "home_assistant/discovery.hpp"
#include "publish/metrics.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"

namespace ombrin::test {
namespace {

using namespace std::chrono_literals;

const std::string availability = "UnRAID/" + this_host() + "/availability";
const publish::Topics topics = publish::Topics::for_host(this_host());

int count(const std::vector<Message>& m, const std::string& topic) {
  int n = 0;
  for (const auto& msg : m) n += msg.topic == topic;
  return n;
}

// What a client that subscribes now is handed first: the retained messages.
std::vector<Message> retained(int port) {
  Subscriber late(port);
  EXPECT_TRUE(late.caught_up());
  std::vector<Message> kept;
  for (const auto& m : late.messages()) {
    if (m.retain) kept.push_back(m);
  }
  return kept;
}

std::optional<Message> find_retained(const std::vector<Message>& m, const std::string& topic) {
  for (const auto& msg : m) {
    if (msg.topic == topic) return msg;
  }
  return std::nullopt;
}

publish::DiscoveryOptions all_options() {
  publish::DiscoveryOptions o;
  o.device = o.statistics = o.availability = o.home_assistant = true;
  o.version = "0.0.1";
  o.support_url = "https://discord.gg/ombrin";
  return o;
}

class HomeAssistant : public testing::Test {
 protected:
  ServiceConfig config(const std::string& section) {
    ServiceConfig c;
    c.port = broker_.port();
    c.extra = "[HOMEASSISTANT]\n" + section;
    return c;
  }
  Broker broker_;
  Subscriber sub_{broker_.port()};
};

TEST_F(HomeAssistant, AvailabilityOnlineThenOfflineBeforeTheDisconnect) {
  Service service(config("availability = on\n"), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  ASSERT_TRUE(sub_.wait_until(
      [](const auto& m) {
        return count(m, availability) >= 1 && count(m, topics.discovery_topic("cpu")) >= 1;
      },
      10s));
  const auto first = sub_.messages();
  EXPECT_EQ(first[find(first, availability)].payload, "online");
  EXPECT_EQ(first[find(first, availability)].qos, 1);
  EXPECT_EQ(find(first, availability), 0) << "online is the first message sent";
  std::optional<Message> kept = find_retained(retained(broker_.port()), availability);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "online");
  // Every document names the topic.
  const std::string doc = first[find(first, topics.discovery_topic("cpu"))].payload;
  EXPECT_NE(doc.find("\"availability_topic\": \"" + availability + "\""), std::string::npos);

  service.process().signal(SIGTERM);
  const auto f = service.process().wait(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->exit_status, 0);
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return count(m, availability) >= 2; }, 5s));
  const auto m = sub_.messages();
  EXPECT_EQ(m[find(m, availability, find(m, availability) + 1)].payload, "offline");
  kept = find_retained(retained(broker_.port()), availability);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "offline");
  // The offline message was delivered before the DISCONNECT that suppresses the will.
  // "Received PUBLISH from ID (d0, q1, r1, m5, 'UnRAID/…/availability', ... (7 bytes))"
  const std::string log = broker_.log();
  const auto offline = log.find("'" + availability + "', ... (7 bytes)");
  ASSERT_NE(offline, std::string::npos) << log;
  const auto from = log.find("from ", log.rfind('\n', offline) + 1) + 5;
  const std::string id = log.substr(from, log.find(' ', from) - from);
  const auto acknowledged = log.find("Sending PUBACK to " + id, offline);
  const auto disconnect = log.find("Received DISCONNECT from " + id, offline);
  ASSERT_NE(disconnect, std::string::npos) << log;
  EXPECT_LT(acknowledged, disconnect) << log;
}

TEST_F(HomeAssistant, TheBrokerSaysOfflineWhenTheServiceIsKilled) {
  Service service(config("availability = on\n"), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started());
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return count(m, availability) >= 1; }, 10s));
  service.process().signal(SIGKILL);
  ASSERT_TRUE(service.process().wait(5s));
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return count(m, availability) >= 2; }, 10s));
  const auto m = sub_.messages();
  EXPECT_EQ(m[find(m, availability, find(m, availability) + 1)].payload, "offline");
  std::optional<Message> kept = find_retained(retained(broker_.port()), availability);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "offline");
}

// The version line connects too, with the same last will: it must leave without the broker
// publishing that will over a running service's online.
TEST_F(HomeAssistant, ACommandThatDoesNotServeLeavesNoOffline) {
  TempDir dir;
  dir.write("config.ini", config("availability = on\n").text());
  ProcessOptions options;
  options.cwd = dir.path();
  for (const char* command : {"--version", "--help", "--wrong"}) {
    run({OMBRIN_BINARY, command}, options);
  }
  EXPECT_TRUE(broker_.wait_for_log("Received DISCONNECT", 3)) << broker_.log();
  ASSERT_TRUE(sub_.caught_up());
  EXPECT_EQ(count(sub_.messages(), availability), 0) << broker_.log();
}

// A start that fails on a switch after the connection stands leaves as cleanly as a command
// that does not serve: the running service of this host stays online.
TEST_F(HomeAssistant, AStartThatFailsAfterConnectingLeavesNoOffline) {
  Service service(config("availability = on\n"), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started());
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return count(m, availability) >= 1; }, 10s));
  ServiceConfig bad = config("availability = on\n");
  bad.usage_cpu = "sometimes";
  const Finished f = start_once(bad);
  EXPECT_EQ(f.exit_status, 3);
  EXPECT_NE(f.err.find("'sometimes' is not a switch"), std::string::npos) << f.err;
  EXPECT_TRUE(broker_.wait_for_log("Received DISCONNECT")) << broker_.log();
  const std::optional<Message> kept = find_retained(retained(broker_.port()), availability);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->payload, "online");
  EXPECT_EQ(count(sub_.messages(), availability), 1) << "nothing but the service's online";
}

// A stop at any moment of the start: offline is said exactly when online was, so what stays on
// the broker is never online for a process that has gone.
TEST_F(HomeAssistant, AStopAtAnyMomentOfTheStartNeverLeavesOnline) {
  ASSERT_TRUE(shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) + " -t " +
                    availability + " -r -q 1 -m offline"));
  TempDir dir;
  dir.write("config.ini", config("availability = on\n").text());
  ProcessOptions options;
  options.cwd = dir.path();
  std::vector<std::string> left_online;
  for (int trial = 0; trial < 40; ++trial) {
    Process p({OMBRIN_BINARY, "--start"}, options);
    std::this_thread::sleep_for(std::chrono::microseconds(250 * trial));
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(10s)) << "trial " << trial;
    const std::optional<Message> kept = find_retained(retained(broker_.port()), availability);
    if (!kept || kept->payload != "offline") {
      left_online.push_back(std::to_string(trial) + ": " + (kept ? kept->payload : "nothing"));
      ASSERT_TRUE(shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) + " -t " +
                        availability + " -r -q 1 -m offline"));
    }
  }
  EXPECT_TRUE(left_online.empty()) << left_online.size() << " trials, the first " << left_online[0];
}

// A broker that holds Home Assistant's birth message retained hands it over with every
// subscription: that is no new birth, and the documents go out once per connection.
TEST_F(HomeAssistant, ARetainedBirthMessageAsksForNothing) {
  ASSERT_TRUE(shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                    " -t homeassistant/status -r -q 1 -m online"));
  Service service(config("retain_discovery = on\n"), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started());
  ASSERT_TRUE(
      sub_.wait_until([](const auto& m) { return count(m, topics.state_topic("cpu")) >= 3; }, 15s));
  ASSERT_TRUE(sub_.caught_up());
  for (const auto& s : publish::metrics) {
    // A metric whose optional switch the file leaves out has no document, not even an empty one.
    const int expected = s.kind_of_switch == publish::Switch::required ? 1 : 0;
    EXPECT_EQ(count(sub_.messages(), topics.discovery_topic(s.name)), expected) << s.name;
  }
}

// Access rules that refuse the subscription to Home Assistant's status topic (a SUBACK of 0x80):
// said once, naming the topic, and the readings go on.
TEST(HomeAssistantAccess, ARefusedSubscriptionIsSaidOnce) {
  TempDir rules;
  const auto file = rules.write("dynsec.json", R"({
  "defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
                       "subscribe": true, "unsubscribe": true},
  "clients": [], "anonymousGroup": "anonymous",
  "groups": [{"groupname": "anonymous", "roles": [{"rolename": "no-status"}]}],
  "roles": [{"rolename": "no-status", "acls": [{"acltype": "subscribePattern",
             "topic": "homeassistant/status", "priority": 0, "allow": false}]}]
})");
  Broker broker({}, "plugin /usr/lib/" MULTIARCH
                    "/mosquitto_dynamic_security.so\n"
                    "plugin_opt_config_file " +
                        file.string() + "\n");
  Subscriber sub(broker.port());
  ServiceConfig c;
  c.port = broker.port();
  c.extra = "[HOMEASSISTANT]\nretain_discovery = on\n";
  Service service(c, {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started());
  // Two connections: the refusal is the same after a broker restart.
  ASSERT_TRUE(
      sub.wait_until([](const auto& m) { return count(m, topics.state_topic("cpu")) >= 2; }, 15s));
  broker.stop();
  broker.start();
  sub.clear();
  ASSERT_TRUE(
      sub.wait_until([](const auto& m) { return count(m, topics.state_topic("cpu")) >= 2; }, 20s))
      << service.process().err();
  EXPECT_EQ(
      count_of(service.process().err(),
               "ombrin: MQTT subscription to 'homeassistant/status': the broker refused it\n"),
      1)
      << service.process().err();
}

TEST_F(HomeAssistant, OnlineAgainAfterABrokerRestart) {
  Service service(config("availability = on\n"), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started());
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return count(m, availability) >= 1; }, 10s));
  broker_.stop();
  std::this_thread::sleep_for(1s);
  sub_.clear();
  broker_.start();
  ASSERT_TRUE(sub_.wait_until(
      [](const auto& m) {
        for (const auto& msg : m) {
          // Sent anew, not the retained copy handed to the resubscribing client.
          if (msg.topic == availability && msg.payload == "online" && !msg.retain) return true;
        }
        return false;
      },
      15s))
      << service.process().err();
}

TEST_F(HomeAssistant, RetainedDiscoveryOncePerConnectionAndOnHomeAssistantsBirth) {
  ServiceConfig c =
      config("device = on\navailability = on\nstatistics = on\nretain_discovery = on\n");
  c.usage_ram = "off";  // and docker_total_ram is absent
  Service service(c, {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  // Three two-second cycles: no document goes out again with the readings.
  ASSERT_TRUE(
      sub_.wait_until([](const auto& m) { return count(m, topics.state_topic("cpu")) >= 3; }, 15s));
  auto m = sub_.messages();
  EXPECT_EQ(find(m, availability), 0) << "online comes first";
  for (const auto& s : publish::metrics) {
    const std::string topic = topics.discovery_topic(s.name);
    if (s.kind_of_switch != publish::Switch::required) {
      EXPECT_EQ(count(m, topic), 0) << topic << ": its switch is not in the file";
      continue;
    }
    ASSERT_EQ(count(m, topic), 1) << topic;
    const Message& doc = m[find(m, topic)];
    EXPECT_EQ(doc.qos, 1) << topic;
    const bool off = s.name == "ram" || s.name == "docker_total_ram";
    EXPECT_EQ(doc.payload, off ? "" : publish::config_json(this_host(), s.name, all_options()))
        << topic;
  }
  // A client that subscribes now gets the documents first, retained; the switched-off metrics
  // have no document left.
  const auto kept = retained(broker_.port());
  for (const auto& s : publish::metrics) {
    const std::optional<Message> doc = find_retained(kept, topics.discovery_topic(s.name));
    const bool off = s.name == "ram" || s.name == "docker_total_ram" ||
                     s.kind_of_switch != publish::Switch::required;
    if (off) {
      EXPECT_FALSE(doc) << s.name << ": an empty retained message clears it";
    } else {
      ASSERT_TRUE(doc) << s.name;
      EXPECT_EQ(doc->payload, publish::config_json(this_host(), s.name, all_options()));
    }
  }
  // Home Assistant's birth message brings the documents again.
  sub_.clear();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                    " -t homeassistant/status -m online"));
  ASSERT_TRUE(sub_.wait_until(
      [](const auto& m) { return count(m, topics.discovery_topic("gpu_temperature")) >= 1; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  m = sub_.messages();
  EXPECT_EQ(count(m, topics.discovery_topic("cpu")), 1);
  EXPECT_EQ(count(m, topics.discovery_topic("ram")), 0) << "the empty one goes once per connection";
  // Anything else on that topic asks for nothing: after "offline" then "online", one set.
  sub_.clear();
  for (const char* word : {"offline", "online"}) {
    ASSERT_TRUE(shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                      " -t homeassistant/status -m " + word));
  }
  ASSERT_TRUE(sub_.wait_until(
      [](const auto& m) { return count(m, topics.discovery_topic("gpu_temperature")) >= 1; }, 5s));
  ASSERT_TRUE(sub_.caught_up());
  EXPECT_EQ(count(sub_.messages(), topics.discovery_topic("cpu")), 1);
  EXPECT_EQ(service.process().err().find("MQTT"), std::string::npos) << service.process().err();
}

// When each message was seen, polled every few milliseconds from a subscriber on everything.
class Arrivals {
 public:
  explicit Arrivals(const Subscriber& sub) : sub_(sub), poller_([this] { poll(); }) {}
  ~Arrivals() {
    done_ = true;
    poller_.join();
  }
  std::vector<std::pair<Message, std::chrono::steady_clock::time_point>> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void poll() {
    while (!done_) {
      const auto m = sub_.messages();
      {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t k = seen_.size(); k < m.size(); ++k) seen_.emplace_back(m[k], now);
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  const Subscriber& sub_;
  std::mutex mutex_;
  std::vector<std::pair<Message, std::chrono::steady_clock::time_point>> seen_;
  std::atomic<bool> done_{false};
  std::thread poller_;
};

// The state topic each document seen from `from` to `documents_by` describes, with when its
// document came; and whether a reading came on each at least a second after its document (when
// Home Assistant has subscribed), by `until`.
std::map<std::string, bool> followed(
    const std::vector<std::pair<Message, std::chrono::steady_clock::time_point>>& seen,
    std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point until,
    std::chrono::steady_clock::time_point documents_by =
        std::chrono::steady_clock::time_point::max()) {
  std::map<std::string, std::chrono::steady_clock::time_point> documents;
  for (const auto& [m, at] : seen) {
    if (at < from || at > documents_by || !m.topic.ends_with("/config") || m.payload.empty()) {
      continue;
    }
    const std::string state = nlohmann::json::parse(m.payload)["state_topic"];
    documents.try_emplace(state, at);
  }
  std::map<std::string, bool> out;
  for (const auto& document : documents) {
    const std::string& state = document.first;
    const auto at = document.second;
    out[state] = std::any_of(seen.begin(), seen.end(), [&](const auto& s) {
      return s.first.topic == state && s.second >= at + 1s && s.second <= until &&
             s.first.qos == 1 && !s.first.retain;
    });
  }
  return out;
}

// Home Assistant subscribes to a state topic about a second after it reads the document: every
// reading comes again after its document, at the start and after Home Assistant's birth, with the
// documents sent before each reading or retained.
TEST_F(HomeAssistant, EveryReadingFollowsItsDocumentAfterTheStartAndAfterABirth) {
  for (const char* retain : {"off", "on"}) {
    SCOPED_TRACE(std::string("retain_discovery = ") + retain);
    Broker broker;
    Subscriber sub(broker.port());
    Arrivals arrivals(sub);
    ServiceConfig c = config(std::string("device = on\nretain_discovery = ") + retain + "\n");
    c.port = broker.port();
    const auto start = std::chrono::steady_clock::now();
    Service service(c, {{"nvidia-smi", "echo 37"}});
    ASSERT_TRUE(service.wait_started()) << service.process().err();
    // The memory reading's document comes a second after the start, behind the processor's
    // one-second sample; its reading follows two seconds later.
    std::this_thread::sleep_for(4s);
    auto got = followed(arrivals.seen(), start, start + 4s);
    EXPECT_EQ(got.size(), 7u) << "the documents of the metrics switched on";
    for (const auto& [state, ok] : got) EXPECT_TRUE(ok) << state << " at the start";

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                      " -t homeassistant/status -m online"));
    // A birth that comes while the acknowledgements of a cycle wait for the next is read with
    // them, up to two seconds later; its documents go out at once and their readings follow two
    // seconds after them.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(followed(arrivals.seen(), asked, asked + 3s, asked + 3s).size(), 7u)
        << "the documents again within 3 s";
    got = followed(arrivals.seen(), asked, asked + 5s);
    // The two-second readings come anyway; the two-minute ones only because they follow.
    EXPECT_EQ(got.size(), 7u) << "the documents again";
    for (const auto& [state, ok] : got) EXPECT_TRUE(ok) << state << " after a birth";
    EXPECT_EQ(service.process().err().find("MQTT"), std::string::npos) << service.process().err();
  }
}

TEST_F(HomeAssistant, BadWordIsRefusedWithTheSwitches) {
  TempDir dir;
  dir.write("config.ini", config("statistics = sometimes\n").text());
  ProcessOptions options;
  options.cwd = dir.path();
  const Finished f = run({OMBRIN_BINARY, "--start"}, options);
  EXPECT_EQ(f.exit_status, 3);
  EXPECT_TRUE(f.out.ends_with("----------------------------------------\n")) << f.out;
  EXPECT_NE(f.err.find("section [HOMEASSISTANT], key 'statistics': 'sometimes' is not a switch"),
            std::string::npos)
      << f.err;
  const Finished version = run({OMBRIN_BINARY, "--version"}, options);
  EXPECT_EQ(version.exit_status, 1) << "the version needs no switch";
}

}  // namespace
}  // namespace ombrin::test
