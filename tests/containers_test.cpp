// Containers as a family: the engine's event stream, each container's readings, the documents
// of its sensor, switch and button, and the control from Home Assistant, down to the real engine
// and the real binary.
#include "publish/containers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "app/settings.hpp"
#include "app/startup.hpp"
#include "home_assistant/discovery.hpp"
#include "readings/docker/docker_events.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/docker.hpp"
#include "tests/support/engine_proxy.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin {
namespace {

using namespace std::chrono_literals;
using readings::ContainerEvent;
using readings::Reading;

const std::string container_fixtures = test::fixture("");

// The stream the real engine sent while a container was created, started, paused, unpaused,
// renamed from evt_a to evt_b, restarted, stopped and removed.
TEST(ContainerEvents, TheCapturedStreamLineByLine) {
  std::ifstream in(container_fixtures + "docker/events.jsonl");
  std::vector<ContainerEvent> events;
  for (std::string line; std::getline(in, line);) {
    const auto e = readings::parse_container_event(line);
    ASSERT_TRUE(e) << line;
    events.push_back(*e);
  }
  std::vector<std::string> actions;
  for (const auto& e : events) actions.push_back(e.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "start", "pause", "unpause", "rename",
                                               "kill", "kill", "die", "stop", "start", "restart",
                                               "kill", "kill", "die", "stop", "destroy"}));
  EXPECT_EQ(events[0].name, "evt_a");
  EXPECT_EQ(events[4].name, "evt_b");
  EXPECT_EQ(events[4].old_name, "evt_a");
  EXPECT_EQ(events.back().name, "evt_b");
  for (const auto& e : events) EXPECT_EQ(e.id, events[0].id);
  EXPECT_EQ(events[0].id.size(), 64u);
}

TEST(ContainerEvents, LinesThatAreNoContainerEvent) {
  for (const char* line : {
           "",
           "garbage",
           "[]",
           "{}",
           "{\"Type\":\"container\",\"Action\":\"start\"}",
           R"({"Type":"network","Action":"connect","Actor":{"ID":"ab"}})",
           R"({"Type":"container","Action":"start","Actor":{"ID":7}})",
           R"({"Type":"container","Action":"start","Actor":"ab"})",
           R"({"Type":"container","Actor":{"ID":"ab"}})",
           R"({"Type":"container","Action":"start","Actor":{"ID":"ab"})",
       }) {
    EXPECT_FALSE(readings::parse_container_event(line)) << line;
  }
}

TEST(ContainerNames, TheEnginesRuleForANameAndCommas) {
  using Names = std::set<std::string, std::less<>>;
  EXPECT_EQ(app::container_names(""), Names{});
  EXPECT_EQ(app::container_names("  "), Names{});
  EXPECT_EQ(app::container_names("plex"), Names{"plex"});
  EXPECT_EQ(app::container_names(" plex ,\tsonarr, binhex-qbit_1.2 "),
            (Names{"plex", "sonarr", "binhex-qbit_1.2"}));
  EXPECT_EQ(app::container_names("plex, plex"), Names{"plex"});
  for (const char* bad : {"plex,", ",plex", "plex,,sonarr", "-plex", ".hidden", "a/b", "a b",
                          "../x", "a?b", "caf\xc3\xa9", "a%2fb"}) {
    EXPECT_FALSE(app::container_names(bad)) << bad;
  }
}

TEST(ContainerSettings, BadValuesAreRefusedAtStartWithTheOtherSwitches) {
  test::Broker broker;
  test::expect_refused_at_start(
      broker.port(), "DOCKER",
      {
          {"containers = maybe\n", "section [DOCKER], key 'containers': 'maybe' is not a switch"},
          {"containers = on\ncontrol = plex, ../x\n",
           "section [DOCKER], key 'control': 'plex, ../x' is not a list of container names"},
          {"containers = on\ncontrol = plex,,sonarr\n",
           "key 'control': 'plex,,sonarr' is not a list"},
          {"control = plex\n",
           "key 'control': 'plex' names containers to control, but containers "
           "is not on"},
          {"containers = off\ncontrol = plex\n", "but containers is not on"},
      });
}

// Each container's readings from the groups of one layout: the state always, processor and
// memory while it runs, the processor share only once there is an earlier figure.
TEST(ContainerMembers, StateAlwaysProcessorAndMemoryWhileRunning) {
  readings::ContainerList list;
  list.entries = {{"8dfafdbc3a40", "plex", "running"},
                  {"9cd87474be90", "sonarr", "exited"},
                  {"0123456789ab", "", "running"},  // a listing without a name
                  {"abcdef012345", "fresh", "running"}};
  std::map<std::string, std::pair<unsigned long long, double>> before;
  const std::string root = container_fixtures + "cgroup/v2_systemd";
  auto first = readings::container_members(list, root, before, 1000.0, 2);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].name, "plex");
  ASSERT_EQ(first[0].values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(first[0].values[0].second.value), "running");
  EXPECT_FALSE(first[0].values[1].second.present()) << "no earlier figure";
  EXPECT_TRUE(first[0].values[1].second.error.empty());
  const auto bytes = readings::cgroup_container_memory(root, "8dfafdbc3a40");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<double>(first[0].values[2].second.value),
            std::round(*bytes / 1048576.0 * 10) / 10);
  // Stopped: its state, and both figures empty without a fault, so that their entities stay.
  EXPECT_EQ(first[1].name, "sonarr");
  ASSERT_EQ(first[1].values.size(), 3u);
  EXPECT_EQ(std::get<std::string>(first[1].values[0].second.value), "exited");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_FALSE(first[1].values[i].second.present()) << first[1].values[i].first;
    EXPECT_EQ(first[1].values[i].second.error, "") << first[1].values[i].first;
  }
  // Running without a group here: both figures absent, with their cause.
  EXPECT_EQ(first[2].name, "fresh");
  ASSERT_EQ(first[2].values.size(), 3u);
  EXPECT_NE(first[2].values[1].second.error.find("fresh"), std::string::npos);
  EXPECT_NE(first[2].values[2].second.error.find("fresh"), std::string::npos);

  // 1.2 s of processor time over 12 s on one core of two: 5 % of the machine.
  ASSERT_TRUE(before.contains("8dfafdbc3a40"));
  before["8dfafdbc3a40"] = {8541234 - 1200000, 988.0};
  const auto second = readings::container_members(list, root, before, 1000.0, 2);
  EXPECT_EQ(std::get<double>(second[0].values[1].second.value), 5.0);
  // Counters that went back (a container restarted in place) give no share, not a negative one.
  before["8dfafdbc3a40"] = {8541234 + 1, 988.0};
  const auto third = readings::container_members(list, root, before, 1000.0, 2);
  EXPECT_FALSE(third[0].values[1].second.present());
}

// Every container has its three readings whatever its state; the processor share only while it
// runs, the memory while it runs or is paused (its processes are frozen and hold it).
TEST(ContainerMembers, EveryStateKeepsItsThreeReadings) {
  const std::string root = container_fixtures + "cgroup/v2_systemd";
  const auto bytes = readings::cgroup_container_memory(root, "8dfafdbc3a40");
  ASSERT_TRUE(bytes);
  for (const auto& [state, memory] :
       std::vector<std::pair<std::string, bool>>{{"running", true},
                                                 {"paused", true},
                                                 {"restarting", false},
                                                 {"exited", false},
                                                 {"created", false},
                                                 {"dead", false},
                                                 {"removing", false}}) {
    readings::ContainerList list;
    list.entries = {{"8dfafdbc3a40", "plex", state}};
    std::map<std::string, std::pair<unsigned long long, double>> before{
        {"8dfafdbc3a40", {8541234 - 1200000, 988.0}}};
    const auto members = readings::container_members(list, root, before, 1000.0, 2);
    ASSERT_EQ(members.size(), 1u);
    const auto& values = members[0].values;
    ASSERT_EQ(values.size(), 3u) << state;
    EXPECT_EQ(values[0].first, "state");
    EXPECT_EQ(std::get<std::string>(values[0].second.value), state);
    EXPECT_EQ(values[1].first, "cpu");
    EXPECT_EQ(values[1].second.present(), state == "running") << state;
    EXPECT_EQ(values[2].first, "memory");
    EXPECT_EQ(values[2].second.present(), memory) << state;
    if (memory) {
      EXPECT_EQ(std::get<double>(values[2].second.value), std::round(*bytes / 1048576.0 * 10) / 10);
    }
    EXPECT_EQ(values[1].second.error + values[2].second.error, "") << state;
  }
}

// Home Assistant's rules for an enum sensor, a switch and a button.
TEST(ContainerDocuments, SensorOfStatesSwitchAndButton) {
  const publish::Topics topics = publish::Topics::for_host("tower");
  const publish::Family& family = publish::container_family();
  publish::DiscoveryOptions all;
  all.device = all.statistics = all.availability = all.home_assistant = true;
  all.version = "1.0";
  all.support_url = "https://example.invalid";
  for (const publish::DiscoveryOptions& options : {publish::DiscoveryOptions{}, all}) {
    const publish::MemberTopics state =
        publish::member_topics(topics, family, "my app", family.readings[0]);
    EXPECT_EQ(state.state, "UnRAID/tower/container/my_app/state");
    EXPECT_EQ(state.discovery, "homeassistant/sensor/UnRAID/tower_container_my_app_state/config");
    const auto sensor = nlohmann::json::parse(
        publish::member_json("tower", family, state, "my app", family.readings[0], options));
    EXPECT_EQ(sensor["device_class"], "enum");
    EXPECT_EQ(sensor["options"], nlohmann::json({"running", "exited", "paused", "restarting",
                                                 "created", "dead", "removing"}));
    // An enum sensor takes neither unit nor state class.
    EXPECT_FALSE(sensor.contains("unit_of_measurement"));
    EXPECT_FALSE(sensor.contains("state_class"));
    EXPECT_FALSE(sensor.contains("suggested_display_precision"));

    const publish::ControlTopics sw =
        publish::control_topics(topics, family, "my app", family.controls[0]);
    EXPECT_EQ(sw.command, "UnRAID/tower/container/my_app/set");
    EXPECT_EQ(sw.discovery, "homeassistant/switch/UnRAID/tower_container_my_app_set/config");
    const auto doc_switch = nlohmann::json::parse(
        publish::control_json("tower", family, sw, "my app", family.controls[0], options));
    EXPECT_EQ(doc_switch["state_topic"], state.state);
    EXPECT_EQ(doc_switch["command_topic"], sw.command);
    EXPECT_EQ(doc_switch["unique_id"], "tower_container_my_app_set");
    EXPECT_EQ(doc_switch["payload_on"], "ON");
    EXPECT_EQ(doc_switch["payload_off"], "OFF");
    EXPECT_EQ(doc_switch["state_on"], "ON");
    EXPECT_EQ(doc_switch["state_off"], "OFF");
    EXPECT_EQ(doc_switch["value_template"], "{{ 'ON' if value == 'running' else 'OFF' }}");

    const publish::ControlTopics button =
        publish::control_topics(topics, family, "my app", family.controls[1]);
    EXPECT_EQ(button.command, "UnRAID/tower/container/my_app/restart");
    EXPECT_EQ(button.discovery,
              "homeassistant/button/UnRAID/tower_container_my_app_restart/config");
    const auto doc_button = nlohmann::json::parse(
        publish::control_json("tower", family, button, "my app", family.controls[1], options));
    EXPECT_EQ(doc_button["command_topic"], button.command);
    EXPECT_EQ(doc_button["payload_press"], "PRESS");
    EXPECT_FALSE(doc_button.contains("state_topic")) << "a button has no state";

    const std::set<std::string> switch_keys = {
        "state_topic",       "command_topic",  "icon",        "name",
        "unique_id",         "payload_on",     "payload_off", "state_on",
        "state_off",         "value_template", "device",      "origin",
        "availability_topic"};
    for (const auto& [key, value] : doc_switch.items())
      EXPECT_TRUE(switch_keys.contains(key)) << key;
    const std::set<std::string> button_keys = {
        "command_topic", "icon",   "name",          "unique_id",
        "device",        "origin", "payload_press", "availability_topic"};
    for (const auto& [key, value] : doc_button.items())
      EXPECT_TRUE(button_keys.contains(key)) << key;
    if (options.device) {
      EXPECT_EQ(doc_switch["name"], "Container my app");
      EXPECT_EQ(doc_button["name"], "Container my app Restart");
      EXPECT_EQ(doc_switch["device"], sensor["device"]);
      EXPECT_EQ(doc_button["availability_topic"], "UnRAID/tower/availability");
    } else {
      EXPECT_EQ(doc_switch["name"], "tower Container my app");
      EXPECT_EQ(sensor["name"], "tower Container my app State");
    }
  }
}

// A two-minute cycle computed without any client: each container's readings and documents, the
// controls of the one the owner named, and the withdrawal of all of it when a container goes.
TEST(ContainerCycle, WhatACycleSendsComputedWithoutABroker) {
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\n"
      "disks = off\ndocker_count = off\ndocker_total_ram = off\n[DOCKER]\ncontainers = on\n");
  std::vector<readings::Member> members;
  test::Recorder between;  // what goes out between cycles, from the event stream
  publish::Context ctx = test::recording_context(config, between);
  ctx.controlled["container"] = {"plex"};
  ctx.sources.containers = [&] { return publish::Members{true, members, {}}; };
  publish::CycleState state;
  state.ledger = ctx.ledger;
  using Kind = publish::Outgoing::Kind;
  const auto lines = [](const std::vector<publish::Outgoing>& out) {
    std::vector<std::string> l;
    for (const auto& o : out) {
      const char* kind = o.kind == Kind::reading        ? "reading"
                         : o.kind == Kind::document     ? "document"
                         : o.kind == Kind::announcement ? "announcement"
                                                        : "withdrawal";
      l.push_back(std::string(kind) + " " + o.topic +
                  (o.kind == Kind::reading ? " '" + o.payload + "'" : std::string()));
    }
    return l;
  };
  const std::string p = "UnRAID/tower/container/";
  const std::string d = "homeassistant/sensor/UnRAID/tower_container_";

  members = {{"plex",
              {{"state", Reading::text("running")},
               {"cpu", Reading::absent()},
               {"memory", Reading::of(812.4)}}},
             {"sonarr", {{"state", Reading::text("exited")}}}};
  EXPECT_EQ(lines(publish::cycle_messages(ctx, publish::Cycle::two_minutes, state)),
            (std::vector<std::string>{
                "document " + d + "plex_state/config",
                "reading " + p + "plex/state 'running'",
                "document " + d + "plex_cpu/config",
                "reading " + p + "plex/cpu ''",
                "document " + d + "plex_memory/config",
                "reading " + p + "plex/memory '812.4'",
                "document homeassistant/switch/UnRAID/tower_container_plex_set/config",
                "document homeassistant/button/UnRAID/tower_container_plex_restart/config",
                "document " + d + "sonarr_state/config",
                "reading " + p + "sonarr/state 'exited'",
            }));
  EXPECT_EQ(between.count(), 0u);

  // Started between cycles: its state alone, at once.
  publish::member_changed(ctx, publish::container_family(),
                          {"sonarr", {{"state", Reading::text("running")}}}, state.faults);
  const auto sent = between.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].topic, p + "sonarr/state");
  EXPECT_EQ(sent[1].payload, "running");

  members = {{"sonarr",
              {{"state", Reading::text("running")},
               {"cpu", Reading::of(1.5)},
               {"memory", Reading::of(20.0)}}}};
  const auto second = lines(publish::cycle_messages(ctx, publish::Cycle::two_minutes, state));
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 6),
            (std::vector<std::string>{
                "document " + d + "sonarr_state/config",
                "reading " + p + "sonarr/state 'running'",
                "document " + d + "sonarr_cpu/config",
                "reading " + p + "sonarr/cpu '1.5'",
                "document " + d + "sonarr_memory/config",
                "reading " + p + "sonarr/memory '20.0'",
            }));
  // Everything of plex withdrawn: its readings forgotten, its documents and controls emptied.
  const std::set<std::string> withdrawn(second.begin() + 6, second.end());
  EXPECT_EQ(withdrawn,
            (std::set<std::string>{
                "withdrawal " + p + "plex/state", "withdrawal " + d + "plex_state/config",
                "withdrawal " + p + "plex/cpu", "withdrawal " + d + "plex_cpu/config",
                "withdrawal " + p + "plex/memory", "withdrawal " + d + "plex_memory/config",
                "withdrawal " + p + "plex/set",
                "withdrawal homeassistant/switch/UnRAID/tower_container_plex_set/config",
                "withdrawal " + p + "plex/restart",
                "withdrawal homeassistant/button/UnRAID/tower_container_plex_restart/config"}));
  EXPECT_EQ(second.size(), 16u);
}

// What the updates between cycles publish through, for host "tower", with the ledger a
// two-minute worker would share.
struct UpdatesContext {
  explicit UpdatesContext(const std::string& text) : config(config::Config::parse(text)) {
    ctx.config = &config;
    ctx.topics = publish::Topics::for_host("tower");
    ctx.client = &recorder;
    ctx.ledger = std::make_shared<publish::FamilyLedger>();
  }
  config::Config config;
  test::Recorder recorder;
  publish::Context ctx;
};

// The event stream's engine failing, hanging and answering garbage: each fault is said once
// however often the stream is tried again, nothing is published, and the stream is given up at
// once when the service stops.
TEST(ContainerUpdates, AnEngineThatFailsHangsOrBabblesIsSaidOnceAndTriedAgain) {
  const std::string path = readings::container_events_path();
  test::FakeEngine failing({{path, {500, R"({"message":"boom"})"}}});
  test::FakeEngine hanging({{path, {0, ""}}});
  test::FakeEngine babbling({{path, {200, "\x01garbage{{{\n[1,2]\n"}}});
  const UpdatesContext u("[MQTT]\nsend_discovery = on\n[DOCKER]\ncontainers = on\n");
  testing::internal::CaptureStderr();
  {
    publish::ContainerUpdates a(u.ctx, failing.endpoint(), 300ms);
    publish::ContainerUpdates b(u.ctx, hanging.endpoint(), 300ms);
    publish::ContainerUpdates c(u.ctx, babbling.endpoint(), 300ms);
    // Tried at once, after 1 s and after 3 s more.
    EXPECT_TRUE(test::eventually(
        [&] {
          return failing.requests(path) >= 3 && hanging.requests(path) >= 3 &&
                 babbling.requests(path) >= 3;
        },
        10s));
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::occurrences(said, "Docker container events: "), 3) << said;
  EXPECT_EQ(test::occurrences(said, "GET /events answered HTTP 500"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "Timeout"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "a whole answer, not a stream"), 1) << said;
  EXPECT_EQ(u.recorder.count(), 0u);
}

// An engine that tells its events and then hangs when asked about a container: the states come
// from the events, and one question that hangs holds up no other.
TEST(ContainerUpdates, AnEngineThatHangsWhenAskedLeavesTheEventsToTell) {
  const std::string a(64, 'a'), b(64, 'b');
  const auto event = [](const std::string& id, const char* action, const char* name) {
    return std::string(R"({"Type":"container","Action":")") + action + R"(","Actor":{"ID":")" + id +
           R"(","Attributes":{"name":")" + name + "\"}}}\n";
  };
  test::FakeEngine engine({
      {readings::container_events_path(),
       {200, event(a, "start", "plex") + event(b, "die", "sonarr") + event(b, "stop", "sonarr"),
        true}},
      {"/containers/" + a + "/json", {0, ""}},
      {"/containers/" + b + "/json", {0, ""}},
  });
  UpdatesContext u("[MQTT]\nsend_discovery = off\n[DOCKER]\ncontainers = on\n");
  testing::internal::CaptureStderr();
  {
    publish::ContainerUpdates updates(u.ctx, engine.endpoint(), 300ms);
    EXPECT_TRUE(test::eventually([&] { return u.recorder.count() >= 6; }, 5s));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Each announced with its three readings, the figures empty until the cycle reads them.
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& m : u.recorder.sent()) sent.emplace_back(m.topic, m.payload);
  const std::string p = "UnRAID/tower/container/";
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {p + "plex/state", "running"},
                      {p + "plex/cpu", ""},
                      {p + "plex/memory", ""},
                      {p + "sonarr/state", "exited"},
                      {p + "sonarr/cpu", ""},
                      {p + "sonarr/memory", ""},
                  }));
  EXPECT_EQ(
      engine.requests("/containers/" + a + "/json") + engine.requests("/containers/" + b + "/json"),
      1);
}

// Two names that become one in topics, the one through the cycle and the other through the event
// path: the first published keeps the topics, whatever the events say of the other; it goes only
// with its own removal, and the other then takes them.
TEST(ContainerUpdates, TwoNamesOneInTopicsFollowOneRuleEverywhere) {
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\n"
      "disks = off\ndocker_count = off\n[DOCKER]\ncontainers = on\n");
  test::Recorder out;
  publish::Context ctx = test::recording_context(config, out);
  ctx.controlled["container"] = {"a.b", "a_b"};
  std::vector<readings::Member> members = {{"a.b", {{"state", Reading::text("running")}}},
                                           {"a_b", {{"state", Reading::text("exited")}}}};
  ctx.sources.containers = [&] { return publish::Members{true, members, {}}; };
  publish::CycleState state;
  state.ledger = ctx.ledger;
  const publish::Family& family = publish::container_family();
  const std::string topic = "UnRAID/tower/container/a_b/state";
  const auto states = [&] {
    std::vector<std::string> s;
    for (const auto& m : out.sent()) {
      if (m.topic == topic) s.push_back(m.withdrawn ? "(withdrawn)" : m.payload);
    }
    return s;
  };
  testing::internal::CaptureStderr();
  publish::cycle_2_minutes(ctx, state);
  EXPECT_EQ(states(), std::vector<std::string>{"running"});
  // The other's events: nothing on the first's topics, its clash said once in all.
  publish::member_changed(ctx, family, publish::container_between_cycles("a_b", "paused"),
                          state.faults);
  publish::member_changed(ctx, family, publish::container_between_cycles("a_b", "running"),
                          state.faults);
  publish::member_gone(ctx, family, "a_b");
  EXPECT_EQ(states(), std::vector<std::string>{"running"});
  EXPECT_FALSE(
      publish::member_topic_published(ctx, family, "a_b", "UnRAID/tower/container/a_b/set"));
  EXPECT_TRUE(
      publish::member_topic_published(ctx, family, "a.b", "UnRAID/tower/container/a_b/set"));
  // Listed the other way round, the holder keeps its topics.
  std::reverse(members.begin(), members.end());
  publish::cycle_2_minutes(ctx, state);
  EXPECT_EQ(states(), (std::vector<std::string>{"running", "running"}));
  // The first's own events do reach its topics.
  publish::member_changed(ctx, family, publish::container_between_cycles("a.b", "exited"),
                          state.faults);
  EXPECT_EQ(states(), (std::vector<std::string>{"running", "running", "exited"}));
  // Removed: its topics are withdrawn, and the other's next change takes them.
  publish::member_gone(ctx, family, "a.b");
  publish::member_changed(ctx, family, publish::container_between_cycles("a_b", "paused"),
                          state.faults);
  EXPECT_EQ(states(),
            (std::vector<std::string>{"running", "running", "exited", "(withdrawn)", "paused"}));
  EXPECT_TRUE(
      publish::member_topic_published(ctx, family, "a_b", "UnRAID/tower/container/a_b/set"));
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said,
            "ombrin: Docker containers: 'a.b' and 'a_b' both stand as 'a_b' in topics: only the "
            "first is published\n")
      << said;
}

// A container announced between cycles gets every entity the cycle gives it; one that stops
// keeps them, empty.
TEST(ContainerUpdates, AContainerBetweenCyclesKeepsEveryEntity) {
  UpdatesContext u("[MQTT]\nsend_discovery = on\n[DOCKER]\ncontainers = on\n");
  const publish::Family& family = publish::container_family();
  publish::FaultLog faults;
  publish::member_changed(u.ctx, family, publish::container_between_cycles("new", "running"),
                          faults);
  std::map<std::string, std::string> sent;
  for (const auto& m : u.recorder.sent()) sent[m.topic] = m.payload;
  const std::string p = "UnRAID/tower/container/new/";
  const std::string d = "homeassistant/sensor/UnRAID/tower_container_new_";
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[p + "state"], "running");
  EXPECT_EQ(sent[p + "cpu"], "");
  EXPECT_EQ(sent[p + "memory"], "");
  for (const char* r : {"state", "cpu", "memory"}) {
    EXPECT_TRUE(sent.contains(d + r + "/config")) << r;
  }
  // Known now: a change of state sends what it changes.
  for (const auto& [state, topics] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"paused", {p + "state", p + "cpu"}},
           {"running", {p + "state"}},
           {"exited", {p + "state", p + "cpu", p + "memory"}}}) {
    const std::size_t from = u.recorder.count();
    publish::member_changed(u.ctx, family, publish::container_between_cycles("new", state), faults);
    const auto all = u.recorder.sent();
    std::set<std::string> now;
    for (std::size_t i = from; i < all.size(); ++i) {
      // Documents go out before each reading in this mode.
      if (all[i].topic.starts_with("homeassistant/")) continue;
      now.insert(all[i].topic);
      if (all[i].topic != p + "state") {
        EXPECT_EQ(all[i].payload, "") << state;
      }
      EXPECT_FALSE(all[i].withdrawn) << all[i].topic;
    }
    EXPECT_EQ(now, topics) << state;
  }
}

// An engine that takes the event stream and drops it at once: one line for the whole outage, no
// "working again" until a stream holds, the delay growing rather than starting again at 1 s. Once
// a stream holds, one "working again".
TEST(ContainerUpdates, AStreamThatBreaksAtOnceIsOneOutage) {
  const std::string path = readings::container_events_path();
  test::FakeEngine engine(
      {{path, {200, "\n", true, true}}, {"/containers/json?all=1", {200, "[]"}}});
  UpdatesContext u("[MQTT]\nsend_discovery = on\n[DOCKER]\ncontainers = on\n");
  testing::internal::CaptureStderr();
  std::string said;
  {
    publish::ContainerUpdates updates(u.ctx, engine.endpoint(), 300ms, 1500ms);
    // Opened at once, after 1 s, 2 s and 4 s more: four in the first 7.5 s, where opening again
    // each second would make eight.
    std::this_thread::sleep_for(7500ms);
    const int tries = engine.requests(path);
    EXPECT_GE(tries, 3);
    EXPECT_LE(tries, 4);
    engine.set(path, {200, "\n", true});
    EXPECT_TRUE(test::eventually([&] { return engine.requests(path) > tries; }, 10s));
    // Held for the 1.5 s that this test calls holding.
    std::this_thread::sleep_for(2500ms);
  }
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "ombrin: Docker container events: Docker engine at " + engine.docker_host() +
                      ": the connection closed in the middle of the answer\n"
                      "ombrin: Docker container events: working again\n")
      << said;
  // What the stream missed, from a listing at each opening after the first.
  EXPECT_GE(engine.requests("/containers/json?all=1"), 2);
}

// After an outage of the stream, the listing taken when it opens again withdraws the containers
// removed meanwhile and announces those that came.
TEST(ContainerUpdates, TheFirstListingAfterAnOutageWithdrawsWhatIsGone) {
  const std::string path = readings::container_events_path();
  const std::string id(64, 'c');
  test::FakeEngine engine(
      {{path, {500, R"({"message":"down"})"}},
       {"/containers/json?all=1",
        {200, R"([{"Id":")" + id + R"(","Names":["/fresh"],"State":"running"}])"}}});
  UpdatesContext u("[MQTT]\nsend_discovery = on\n[DOCKER]\ncontainers = on\n");
  publish::FaultLog faults;
  publish::member_changed(u.ctx, publish::container_family(),
                          publish::container_between_cycles("db", "running"), faults);
  const std::size_t from = u.recorder.count();
  testing::internal::CaptureStderr();
  {
    publish::ContainerUpdates updates(u.ctx, engine.endpoint(), 300ms, 30s);
    ASSERT_TRUE(test::eventually([&] { return engine.requests(path) >= 1; }, 5s));
    engine.set(path, {200, "\n", true});
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto sent = u.recorder.sent();
          return std::any_of(sent.begin(), sent.end(), [](const auto& m) {
            return m.topic == "UnRAID/tower/container/fresh/state" && m.payload == "running";
          });
        },
        10s));
  }
  testing::internal::GetCapturedStderr();
  std::set<std::string> withdrawn;
  for (const auto& m : u.recorder.sent()) {
    if (m.withdrawn) withdrawn.insert(m.topic);
  }
  EXPECT_EQ(withdrawn, (std::set<std::string>{
                           "UnRAID/tower/container/db/state",
                           "UnRAID/tower/container/db/cpu",
                           "UnRAID/tower/container/db/memory",
                           "homeassistant/sensor/UnRAID/tower_container_db_state/config",
                           "homeassistant/sensor/UnRAID/tower_container_db_cpu/config",
                           "homeassistant/sensor/UnRAID/tower_container_db_memory/config",
                       }));
  EXPECT_GT(u.recorder.count(), from);
}

// A back-end that holds each action until it is let go, and tells what it was asked.
class HeldBackend : public publish::ControlBackend {
 public:
  struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> asked;
    std::set<std::string> present = {"plex"};
    bool hold = true;
    int acting = 0;
  };
  explicit HeldBackend(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Found find(const std::string& name) override {
    std::lock_guard lock(log_->mutex);
    log_->asked.push_back("find " + name);
    return {log_->present.contains(name) ? std::string(64, 'e') : std::string(), {}};
  }
  Outcome act(const std::string& identity, std::string_view action) override {
    std::unique_lock lock(log_->mutex);
    log_->asked.push_back(std::string(action) + " " + identity.substr(0, 4));
    ++log_->acting;
    log_->changed.notify_all();
    log_->changed.wait(lock, [&] { return !log_->hold; });
    --log_->acting;
    log_->changed.notify_all();
    return {Outcome::Kind::done, {}};
  }

 private:
  std::shared_ptr<Log> log_;
};

// The quickest toggles: whatever comes while an action runs, the last command acts once it ends.
// A container that has no such name when the action is due is refused, said, and not acted on.
TEST(Control, TheLastCommandActsOnceTheActionInProgressEnds) {
  UpdatesContext u("[MQTT]\nsend_discovery = on\n[DOCKER]\ncontainers = on\n");
  u.ctx.controlled["container"] = {"plex", "gone"};
  publish::FaultLog faults;
  for (const char* name : {"plex", "gone"}) {
    publish::member_changed(u.ctx, publish::container_family(),
                            publish::container_between_cycles(name, "running"), faults);
  }
  auto log = std::make_shared<HeldBackend::Log>();
  testing::internal::CaptureStderr();
  {
    publish::Control control(u.ctx, publish::container_family(), u.ctx.controlled["container"],
                             std::make_unique<HeldBackend>(log));
    const std::string set = "UnRAID/tower/container/plex/set";
    control.command(set, "OFF", false);
    {
      std::unique_lock lock(log->mutex);
      ASSERT_TRUE(log->changed.wait_for(lock, 5s, [&] { return log->acting == 1; }));
    }
    control.command(set, "ON", false);
    control.command(set, "OFF", false);
    control.command("UnRAID/tower/container/plex/restart", "PRESS", false);
    control.command(set, "ON", false);
    {
      std::unique_lock lock(log->mutex);
      log->hold = false;
      log->changed.notify_all();
    }
    const auto asked = [&](std::size_t n) {
      return test::eventually(
          [&] {
            std::lock_guard lock(log->mutex);
            return log->asked.size() >= n && log->acting == 0;
          },
          5s);
    };
    ASSERT_TRUE(asked(4));
    control.command("UnRAID/tower/container/gone/set", "OFF", false);
    ASSERT_TRUE(asked(5));
    std::this_thread::sleep_for(300ms);
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log->asked, (std::vector<std::string>{"find plex", "stop eeee", "find plex",
                                                  "start eeee", "find gone"}));
  EXPECT_EQ(said,
            "ombrin: container plex: commands came faster than they were acted on: the last one "
            "acts once the action in progress ends, those it replaced are dropped (said again "
            "after ten quiet seconds)\n"
            "ombrin: container plex: stop done at Home Assistant's command\n"
            "ombrin: container plex: start done at Home Assistant's command\n"
            "ombrin: container gone: stop at Home Assistant's command refused: no container is "
            "named exactly gone now\n")
      << said;
}

// The engine as the control's back-end, failing, hanging, answering garbage or naming another
// container: nothing is acted on but the full id of the container named exactly so.
TEST(ContainerControl, OnlyTheFullIdOfTheExactNameIsActedOn) {
  const std::string id(64, 'd');
  const std::string other = "db" + std::string(62, '7');  // its id begins with the name
  const std::string named = readings::container_named_path("db");
  struct Case {
    const char* name;
    test::FakeEngine::Answer listing;
    const char* said;
    bool acts;
  };
  const Case cases[] = {
      {"found",
       {200, R"([{"Id":")" + id + R"(","Names":["/db"],"State":"running"}])"},
       "stop done at Home Assistant's command",
       true},
      {"removed", {200, "[]"}, "refused: no container is named exactly db now", false},
      {"another name",
       {200, R"([{"Id":")" + other + R"(","Names":["/db-backup"],"State":"running"}])"},
       "refused: no container is named exactly db now",
       false},
      {"failing",
       {500, R"({"message":"boom"})"},
       "failed: GET /containers/json answered HTTP 500",
       false},
      {"hanging", {0, ""}, "failed: ", false},
      {"garbage", {200, "\x01{["}, "failed: the engine's listing of containers is not", false},
      {"short id", {200, R"([{"Id":"db","Names":["/db"]}])"}, "failed: ", false},
  };
  for (const Case& c : cases) {
    test::FakeEngine engine({{named, c.listing}, {"/containers/" + id + "/stop", {204, ""}}});
    UpdatesContext u("[MQTT]\nsend_discovery = on\n[DOCKER]\ncontainers = on\n");
    u.ctx.controlled["container"] = {"db"};
    publish::FaultLog faults;
    publish::member_changed(u.ctx, publish::container_family(),
                            publish::container_between_cycles("db", "running"), faults);
    testing::internal::CaptureStderr();
    {
      publish::ContainerControl control(u.ctx, engine.endpoint(), 300ms);
      control.command("UnRAID/tower/container/db/set", "OFF", false);
      EXPECT_TRUE(test::eventually([&] { return engine.requests(named) == 1; }, 5s)) << c.name;
      std::this_thread::sleep_for(c.listing.status == 0 ? 600ms : 200ms);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::occurrences(said, "\n"), 1) << c.name << ": " << said;
    EXPECT_NE(said.find("container db: stop"), std::string::npos) << c.name << ": " << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    EXPECT_EQ(engine.requests("/containers/" + id + "/stop"), c.acts ? 1 : 0) << c.name;
    for (const std::string& bare : {std::string("db"), other}) {
      EXPECT_EQ(engine.requests("/containers/" + bare + "/stop"), 0) << c.name;
    }
  }
}

// The listing of a cycle serves the count, the sum of memory and every container's readings: one
// listing a cycle, as before the family.
TEST(ContainerReadings, OneListingACycleForTheSumsAndTheFamily) {
  std::ifstream in(container_fixtures + "docker/containers_all.json");
  const std::string listing((std::istreambuf_iterator<char>(in)), {});
  test::FakeEngine engine({{"/containers/json?all=1", {200, listing}}});
  readings::DockerClient client(engine.endpoint());
  readings::ContainerReadings containers(client, container_fixtures + "cgroup/v2_systemd", true);
  for (int cycle = 1; cycle <= 2; ++cycle) {
    containers.begin_cycle();
    const Reading count = containers.count();
    const Reading memory = containers.memory_mib();
    std::string error;
    const auto members = containers.members(error);
    ASSERT_TRUE(members) << error;
    EXPECT_EQ(engine.requests("/containers/json?all=1"), cycle);
    // What the engine's listing with no option holds: the running and the paused one.
    EXPECT_EQ(std::get<long long>(count.value), 2);
    EXPECT_TRUE(memory.present()) << memory.error;
    EXPECT_EQ(members->size(), 4u) << "running or not";
  }
}

// Against the real engine and the real binary.
class RealContainers : public testing::Test {
 protected:
  using Access = test::ContainerLock::Access;
  // Shared: these tests start only containers of their own, and count none. None: the test has
  // an engine of its own.
  explicit RealContainers(std::optional<Access> access = Access::shared) {
    if (access) lock_.emplace(*access);
  }
  static void SetUpTestSuite() { test::ensure_busybox_image(); }
  void TearDown() override {
    for (const std::string& n : names_) test::shell(docker_ + " rm -f " + n + " >/dev/null 2>&1");
  }
  // A container of that name, by default running a shell that ends at once on SIGTERM.
  std::string container(
      const std::string& suffix, const std::string& how = "run -d",
      const std::string& command = "sh -c 'trap \"exit 0\" TERM; while :; do sleep 1; done'") {
    const std::string name = "ombrin-" + std::to_string(::getpid()) + "-" + suffix;
    names_.push_back(name);
    EXPECT_TRUE(test::shell(docker_ + " " + how + " --network none --label ombrin-test=1 --name " +
                            name + " " + test::busybox_image + " " + command + " >/dev/null"));
    return name;
  }
  test::ServiceConfig config(const std::string& docker) const {
    test::ServiceConfig c;
    c.port = broker_.port();
    c.temperature_cpu = c.temperature_gpu = "off";
    c.disks = "off";
    c.extra = "[DOCKER]\ncontainers = on\n" + docker;
    return c;
  }
  std::string state_topic(const std::string& name) const {
    return "UnRAID/" + host_ + "/container/" + name + "/state";
  }
  std::string document_topic(const std::string& name) const {
    return "homeassistant/sensor/UnRAID/" + host_ + "_container_" + name + "_state/config";
  }
  // Whether `payload` arrives on `topic` after the first `from` messages, within `limit`.
  bool arrives(const std::string& topic, const std::string& payload, std::size_t from,
               std::chrono::milliseconds limit = 1s) {
    return sub_.wait_until(
        [&](const std::vector<test::Message>& m) {
          for (std::size_t i = from; i < m.size(); ++i) {
            if (m[i].topic == topic && m[i].payload == payload) return true;
          }
          return false;
        },
        limit);
  }
  void command(const std::string& name, const std::string& which, const std::string& payload,
               bool retained = false) {
    ASSERT_TRUE(test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                            (retained ? " -r" : "") + " -q 1 -t UnRAID/" + host_ + "/container/" +
                            name + "/" + which + " -m '" + payload + "'"));
  }
  std::string engine_state(const std::string& name) {
    return test::shell_output(docker_ + " inspect -f '{{.State.Status}}' " + name);
  }
  std::string started_at(const std::string& name) {
    return test::shell_output(docker_ + " inspect -f '{{.State.StartedAt}}' " + name);
  }

  test::Broker broker_;
  test::Subscriber sub_{broker_.port()};
  std::optional<test::ContainerLock> lock_;  // other tests count containers
  std::string docker_ = "docker";            // the command, and the engine it speaks to
  const std::string host_ = app::host_name();
  std::vector<std::string> names_;
};

TEST_F(RealContainers, EachChangeArrivesWithinASecondAndDocumentsComeAndGo) {
  const std::string name = container("a");
  const std::string waiting = container("b", "create");
  test::Service service(config(""), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(arrives(state_topic(name), "running", 0, 10s)) << service.process().err();
  ASSERT_TRUE(arrives(state_topic(waiting), "created", 0, 1s));
  struct Step {
    std::string command, state;
  };
  for (const Step& step :
       {Step{"pause", "paused"}, Step{"unpause", "running"}, Step{"stop", "exited"},
        Step{"start", "running"}, Step{"restart -t 1", "running"}}) {
    const std::size_t from = sub_.messages().size();
    ASSERT_TRUE(test::shell("docker " + step.command + " " + name + " >/dev/null"));
    EXPECT_TRUE(arrives(state_topic(name), step.state, from)) << step.command;
  }
  EXPECT_EQ(engine_state(name), "running\n");

  // Renamed: the old name's entities go, the new name's come.
  std::size_t from = sub_.messages().size();
  const std::string renamed = name + "-x";
  names_.push_back(renamed);
  ASSERT_TRUE(test::shell("docker rename " + name + " " + renamed));
  EXPECT_TRUE(arrives(state_topic(renamed), "running", from));
  EXPECT_TRUE(arrives(document_topic(name), "", from));
  const auto messages = sub_.messages();
  const int doc = test::find(messages, document_topic(renamed), from);
  ASSERT_GE(doc, 0);
  EXPECT_EQ(nlohmann::json::parse(messages[doc].payload)["state_topic"], state_topic(renamed));

  // Removed and created.
  from = sub_.messages().size();
  ASSERT_TRUE(test::shell("docker rm -f " + renamed + " >/dev/null"));
  EXPECT_TRUE(arrives(document_topic(renamed), "", from));
  from = sub_.messages().size();
  const std::string fresh = container("c", "create");
  EXPECT_TRUE(arrives(state_topic(fresh), "created", from));
  // Nothing said of these containers or of the stream. (Other tests' containers come and go
  // beside them, and a group that goes between a listing and its read is said.)
  const std::string said = service.process().err();
  EXPECT_EQ(said.find("Docker container events"), std::string::npos) << said;
  EXPECT_EQ(said.find(name), std::string::npos) << said;
}

TEST_F(RealContainers, ControlActsOnlyWhereAllowedAndSaysEachRefusalOnce) {
  const std::string allowed = container("allowed");
  const std::string other = container("other");
  // Left retained by someone earlier: never acted on.
  command(allowed, "set", "OFF", true);
  test::Service service(config("control = " + allowed + "\n"), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(arrives(state_topic(allowed), "running", 0, 10s)) << service.process().err();
  ASSERT_TRUE(test::eventually(
      [&] { return service.process().err().find("retained") != std::string::npos; }, 5s));
  EXPECT_EQ(engine_state(allowed), "running\n");

  // Switched off, then on; the switch's state follows from the engine's events.
  std::size_t from = sub_.messages().size();
  command(allowed, "set", "OFF");
  EXPECT_TRUE(arrives(state_topic(allowed), "exited", from, 5s));
  EXPECT_EQ(engine_state(allowed), "exited\n");
  from = sub_.messages().size();
  command(allowed, "set", "ON");
  EXPECT_TRUE(arrives(state_topic(allowed), "running", from, 5s));
  // Restarted: the engine starts it anew. Whether "exited" shows between depends on when the
  // service asks the engine during the burst of events, so only the start is required.
  const std::string started = started_at(allowed);
  from = sub_.messages().size();
  command(allowed, "restart", "PRESS");
  EXPECT_TRUE(test::eventually([&] { return started_at(allowed) != started; }, 5s));
  EXPECT_TRUE(arrives(state_topic(allowed), "running", from, 5s));

  // Not in the list, wrong words, a retained one again: none acts.
  command(other, "set", "OFF");
  command(other, "restart", "PRESS");
  for (int i = 0; i < 2; ++i) {
    command(allowed, "set", "off");
    command(allowed, "restart", "ON");
  }
  // A flood: one action, then the last command; those in between dropped.
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += i % 2 == 0 ? "OFF\n" : "ON\n";
  const std::string flood_file = service.dir().path().string() + "/flood";
  std::ofstream(flood_file) << flood;
  ASSERT_TRUE(test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                          " -q 1 -t UnRAID/" + host_ + "/container/" + allowed + "/set -l < " +
                          flood_file));
  // Each action waits for the one before it; the two-second readings go on meanwhile.
  const auto cpu_seen = [&] {
    const auto m = sub_.messages();
    return std::count_if(m.begin(), m.end(),
                         [&](const auto& x) { return x.topic == "UnRAID/" + host_ + "/cpu"; });
  };
  const auto cpu_before = cpu_seen();
  ASSERT_TRUE(test::eventually([&] { return cpu_seen() >= cpu_before + 1; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(engine_state(other), "running\n");
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "retained"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "something other than ON or OFF"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "something other than PRESS"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "commands came faster than they were acted on"), 1) << said;
  const int actions = test::occurrences(said, " done at Home Assistant's command") +
                      test::occurrences(said, "nothing to do");
  EXPECT_GE(actions, 4) << said;
  EXPECT_LT(actions, 3 + 50) << "most of the flood came while an action ran: " << said;
  EXPECT_EQ(test::occurrences(said, other), 0) << said;
  // The engine's own answers: stopping what is stopped, and starting what is gone. A command that
  // comes while the flood's last action runs waits for it, and a later one may take its place:
  // it is sent again, as a user would press again, until its effect shows.
  const auto until = [&](const std::function<bool()>& done, const std::string& payload) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      command(allowed, "set", payload);
      if (test::eventually(done, 2s)) return true;
    }
    return false;
  };
  ASSERT_TRUE(until([&] { return engine_state(allowed) == "exited\n"; }, "OFF"));
  EXPECT_TRUE(until(
      [&] { return service.process().err().find("stopped already") != std::string::npos; }, "OFF"))
      << service.process().err();
  ASSERT_TRUE(test::shell("docker rm -f " + allowed + " >/dev/null"));
  std::this_thread::sleep_for(500ms);
  command(allowed, "set", "ON");
  EXPECT_TRUE(test::eventually(
      [&] {
        return test::occurrences(service.process().err(), "no such container is published") == 1;
      },
      5s))
      << service.process().err();
  command(allowed, "set", "", true);  // clear what this test left retained
}

// A bridge hands the retained messages of the broker it links to on again, as live ones, each time
// it reconnects. A command left retained on the far broker is cleared at its first sight, on both
// brokers, and never stops the container, however often the bridge reconnects.
TEST_F(RealContainers, ARetainedCommandOnABridgedBrokerIsClearedOnBothAndNeverActsAtAReconnection) {
  test::Broker far;
  const std::string bridge_up = "Received CONNACK on connection";
  // Reconnected 1 s after the far broker is back. Given as a back-off from 1 s to 1 s:
  // mosquitto 2.0 takes a single value as a constant delay, and reconnects only some 5 s later with
  // it.
  broker_.restart_with("connection far\naddress 127.0.0.1:" + std::to_string(far.port()) +
                       "\ntopic # both 1\nrestart_timeout 1 1\n");
  ASSERT_TRUE(broker_.wait_for_log(bridge_up)) << broker_.log();
  // The restart dropped the test's subscriber, which reconnects on its own a second or so later:
  // the container's first state goes out once, so it must be listening again by then.
  ASSERT_TRUE(test::eventually([&] { return sub_.caught_up(1s); }, 15s));
  const std::string name = container("bridged");
  const std::string topic = "UnRAID/" + host_ + "/container/" + name + "/set";
  // What each broker keeps on the command topic.
  const auto retained = [&](const test::Broker& b) { return test::kept_on(b.port(), topic); };
  ASSERT_TRUE(test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(far.port()) +
                          " -r -q 1 -t " + topic + " -m OFF"));
  ASSERT_TRUE(test::eventually([&] { return retained(broker_) == "1 OFF\n"; }, 10s))
      << "the bridge brings it";

  test::Service service(config("control = " + name + "\n"), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(arrives(state_topic(name), "running", 0, 10s)) << service.process().err();
  EXPECT_TRUE(
      test::eventually([&] { return retained(broker_).empty() && retained(far).empty(); }, 10s))
      << "cleared on both brokers";
  for (int round = 0; round < 2; ++round) {
    const int connected = test::count_of(broker_.log(), bridge_up);
    far.stop();
    far.start();
    ASSERT_TRUE(broker_.wait_for_log(bridge_up, connected + 1, 30s)) << round;
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(engine_state(name), "running\n") << round << ": " << service.process().err();
  }
  EXPECT_EQ(retained(broker_), "");
  EXPECT_EQ(retained(far), "");

  // Left retained on the far broker while the service listens: it comes as a live command, which
  // no subscriber can tell from one. Cleared as it comes, it does not come again when the bridge
  // reconnects.
  ASSERT_TRUE(test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(far.port()) +
                          " -r -q 1 -t " + topic + " -m OFF"));
  EXPECT_TRUE(
      test::eventually([&] { return retained(broker_).empty() && retained(far).empty(); }, 10s))
      << "cleared on both brokers";
  ASSERT_TRUE(test::eventually([&] { return engine_state(name) == "exited\n"; }, 10s));
  ASSERT_TRUE(test::shell("docker start " + name + " >/dev/null"));
  ASSERT_TRUE(test::eventually([&] { return engine_state(name) == "running\n"; }, 10s));
  const int connected = test::count_of(broker_.log(), bridge_up);
  far.stop();
  far.start();
  ASSERT_TRUE(broker_.wait_for_log(bridge_up, connected + 1, 30s));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(engine_state(name), "running\n") << service.process().err();
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "a retained command on " + topic +
                                        " is never acted on: cleared at the broker"),
            1)
      << said;
  EXPECT_EQ(test::occurrences(said, "done at Home Assistant's command"), 1) << said;
}

// The review's case: `control` names a container, that container is removed while the service's
// event stream is down, and another one's id begins with that name. The command must not reach
// the other; the listing when the stream is back withdraws the one removed.
TEST_F(RealContainers, AfterTheStreamWasLostOnlyTheContainerNamedExactlyIsActedOn) {
  const std::string target = container("target");
  const std::string target_id = test::shell_output("docker inspect -f '{{.Id}}' " + target);
  // Named as the start of the other's id: the engine would take it as that id's prefix.
  const std::string named = target_id.substr(0, 12);
  names_.push_back(named);
  ASSERT_TRUE(test::shell("docker run -d --network none --label ombrin-test=1 --name " + named +
                          " " + test::busybox_image + " sleep 3600 >/dev/null"));
  test::EngineProxy proxy;
  test::ProcessOptions options;
  options.env["DOCKER_HOST"] = proxy.docker_host();
  test::Service service(config("control = " + named + "\n"), {{"nvidia-smi", "echo 37"}}, options);
  ASSERT_TRUE(arrives(state_topic(named), "running", 0, 10s)) << service.process().err();
  proxy.cut_events(true);
  ASSERT_TRUE(test::eventually(
      [&] {
        return service.process().err().find("Docker container events: ") != std::string::npos;
      },
      5s))
      << service.process().err();
  ASSERT_TRUE(test::shell("docker rm -f " + named + " >/dev/null"));
  command(named, "set", "OFF");
  EXPECT_TRUE(test::eventually(
      [&] {
        return service.process().err().find("container " + named +
                                            ": stop at Home Assistant's command refused: no "
                                            "container is named exactly " +
                                            named + " now") != std::string::npos;
      },
      10s))
      << service.process().err();
  EXPECT_EQ(engine_state(target), "running\n");
  EXPECT_EQ(service.process().err().find("done at Home Assistant's command"), std::string::npos)
      << service.process().err();
  // The stream back: the container removed meanwhile is withdrawn.
  const std::size_t from = sub_.messages().size();
  proxy.cut_events(false);
  EXPECT_TRUE(arrives(document_topic(named), "", from, 20s)) << service.process().err();
}

// Two containers whose names become one in topics: only the one published first is ever on
// those topics, whatever the events say of the other.
TEST_F(RealContainers, TwoNamesOneInTopicsDoNotFlapThroughEvents) {
  const std::string dotted = container("c.d");
  const std::string underscored = container("c_d");
  const std::string topic = state_topic(underscored);
  test::Service service(config(""), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(arrives(topic, "running", 0, 10s)) << service.process().err();
  const auto messages = sub_.messages();
  const int doc = test::find(messages, document_topic(underscored));
  ASSERT_GE(doc, 0);
  const std::string shown = nlohmann::json::parse(messages[doc].payload)["name"];
  const bool dotted_holds = shown.find(dotted) != std::string::npos;
  const std::string holder = dotted_holds ? dotted : underscored;
  const std::string other = dotted_holds ? underscored : dotted;
  std::size_t from = sub_.messages().size();
  ASSERT_TRUE(test::shell("docker pause " + other + " >/dev/null"));
  EXPECT_FALSE(arrives(topic, "paused", from, 2s)) << other << " is not on " << topic;
  ASSERT_TRUE(test::shell("docker unpause " + other + " >/dev/null"));
  from = sub_.messages().size();
  ASSERT_TRUE(test::shell("docker pause " + holder + " >/dev/null"));
  EXPECT_TRUE(arrives(topic, "paused", from, 5s)) << holder << " is on " << topic;
  ASSERT_TRUE(test::shell("docker unpause " + holder + " >/dev/null"));
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "both stand as"), 1) << said;
}

// The quickest toggle: OFF, then ON while the stop still runs (a container that takes 2 s to
// stop). The ON acts once the stop ends: the container ends running, started anew. (Should both
// come together, the ON alone acts: the last command wins.)
TEST_F(RealContainers, OffThenOnWithinTwoSecondsEndsRunning) {
  // As PID 1 the sleep ignores SIGTERM: the engine kills it after --stop-timeout.
  const std::string name = container("toggle", "run -d --stop-timeout 2", "sleep 3600");
  test::Service service(config("control = " + name + "\n"), {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(arrives(state_topic(name), "running", 0, 10s)) << service.process().err();
  const std::string started = started_at(name);
  command(name, "set", "OFF");
  std::this_thread::sleep_for(300ms);
  command(name, "set", "ON");
  EXPECT_TRUE(test::eventually(
      [&] {
        const std::string said = service.process().err();
        return said.find("start done") != std::string::npos ||
               said.find("nothing to do") != std::string::npos;
      },
      15s))
      << service.process().err();
  EXPECT_EQ(engine_state(name), "running\n");
  const std::string said = service.process().err();
  // The stop and the start; or the OFF replaced, said, and the start with nothing to do.
  EXPECT_EQ(test::occurrences(said, "container " + name + ": "), 2) << said;
  if (said.find(": stop done") != std::string::npos) {
    EXPECT_NE(started_at(name), started) << "stopped, then started again";
    EXPECT_EQ(test::occurrences(said, "container " + name + ": start done"), 1) << said;
  } else {
    EXPECT_EQ(test::occurrences(said, "nothing to do, it is running already"), 1) << said;
  }
}

// Stops the engine: alone.
class RealContainersAlone : public RealContainers {
 protected:
  RealContainersAlone() : RealContainers(Access::exclusive) {}
};

// Stops the engine: an engine of its own, so that the others need not wait the 35 s it takes.
class RealContainersOwnEngine : public RealContainers {
 protected:
  RealContainersOwnEngine() : RealContainers(std::nullopt) {
    docker_ = "docker -H " + engine_.docker_host();
  }
  static void SetUpTestSuite() {}  // the engine makes the image itself
  test::PrivateEngine engine_;
};

TEST_F(RealContainersOwnEngine, TheStreamComesBackAfterTheEngineRestarts) {
  const std::string name = container("a");
  test::ServiceConfig c = config("");
  c.docker_count = "off";  // its own fault would be said too, should a cycle fall in the gap
  test::ProcessOptions options;
  options.env["DOCKER_HOST"] = engine_.docker_host();
  test::Service service(c, {{"nvidia-smi", "echo 37"}}, options);
  ASSERT_TRUE(arrives(state_topic(name), "running", 0, 10s)) << service.process().err();
  const std::size_t from = sub_.messages().size();
  engine_.stop();
  engine_.start();
  // The engine stopped the container with itself; the listing after the stream stands again
  // tells.
  EXPECT_TRUE(arrives(state_topic(name), "exited", from, 15s)) << service.process().err();
  // Said once the stream has held for 30 s.
  ASSERT_TRUE(test::eventually(
      [&] {
        return service.process().err().find("Docker container events: working again") !=
               std::string::npos;
      },
      50s));
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "Docker container events: "), 2) << said;
  // And the stream is live again.
  const std::size_t again = sub_.messages().size();
  ASSERT_TRUE(test::shell(docker_ + " start " + name + " >/dev/null"));
  EXPECT_TRUE(arrives(state_topic(name), "running", again));
}

// The count of the engine's listing with no option, which holds a paused container, from the
// shared listing, with its memory in the sum; and every container's three entities, empty where
// the container does not run, its memory where it is paused.
TEST_F(RealContainersAlone, APausedContainerIsCountedAndEveryContainerKeepsItsEntities) {
  const std::string paused = container(
      "paused", "run -d", "sh -c 'dd if=/dev/zero of=/dev/shm/fill bs=1M count=8; sleep 3600'");
  const std::string created = container("created", "create");
  ASSERT_TRUE(test::shell("sleep 1; docker pause " + paused + " >/dev/null"));
  test::ServiceConfig c = config("");
  c.docker_total_ram = "on";
  test::Service service(c, {{"nvidia-smi", "echo 37"}});
  const std::string p = "UnRAID/" + host_ + "/";
  const auto last = [&](const std::string& topic) -> std::optional<std::string> {
    const auto m = sub_.messages();
    for (auto it = m.rbegin(); it != m.rend(); ++it) {
      if (it->topic == topic) return it->payload;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(test::eventually(
      [&] {
        return last(p + "docker_count") && last(p + "docker_total_ram") &&
               last(state_topic(created)) && last(p + "container/" + paused + "/memory");
      },
      15s))
      << service.process().err();
  const int listed = test::running_containers();  // docker ps: running and paused
  EXPECT_EQ(*last(p + "docker_count"), std::to_string(listed));
  EXPECT_GE(std::stod(*last(p + "docker_total_ram")), 8.0);
  EXPECT_GE(std::stod(*last(p + "container/" + paused + "/memory")), 8.0);
  EXPECT_EQ(*last(p + "container/" + paused + "/cpu"), "");
  EXPECT_EQ(*last(p + "container/" + created + "/cpu"), "");
  EXPECT_EQ(*last(p + "container/" + created + "/memory"), "");
  for (const std::string& name : {paused, created}) {
    for (const char* reading : {"cpu", "memory"}) {
      const auto doc = last("homeassistant/sensor/UnRAID/" + host_ + "_container_" + name + "_" +
                            reading + "/config");
      ASSERT_TRUE(doc) << name << " " << reading;
      EXPECT_NE(*doc, "") << name << " " << reading;
    }
  }
  test::shell("docker unpause " + paused + " >/dev/null");
}

// The access rules the README gives, as it gives them: only Home Assistant's user can command the
// containers, and the service still publishes and hears its commands.
TEST_F(RealContainers, TheReadmesAccessRulesKeepCommandsToHomeAssistant) {
  const std::string rules = test::readme_access_rules(host_);
  ASSERT_FALSE(rules.empty());
  test::TempDir dir;
  dir.write("acl", rules);
  test::Broker broker(
      {{"homeassistant", "ha-secret"}, {"ombrin", "svc-secret"}, {"guest", "guest-secret"}},
      "acl_file " + (dir.path() / "acl").string() + "\n");
  test::Subscriber home_assistant(broker.port(), "homeassistant", "ha-secret");
  const std::string name = container("acl");
  test::ServiceConfig c = config("control = " + name + "\n");
  c.port = broker.port();
  c.user = "ombrin";
  c.pass = "svc-secret";
  test::Service service(c, {{"nvidia-smi", "echo 37"}});
  ASSERT_TRUE(home_assistant.wait_until(
      [&](const auto& m) {
        return std::any_of(m.begin(), m.end(), [&](const test::Message& x) {
          return x.topic == state_topic(name) && x.payload == "running";
        });
      },
      10s))
      << service.process().err();
  const auto send = [&](const std::string& user, const std::string& password) {
    return test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -u " +
                       user + " -P " + password + " -q 1 -t UnRAID/" + host_ + "/container/" +
                       name + "/set -m OFF");
  };
  // The broker takes the guest's message and passes it to no one.
  send("guest", "guest-secret");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(engine_state(name), "running\n");
  ASSERT_TRUE(send("homeassistant", "ha-secret"));
  EXPECT_TRUE(test::eventually([&] { return engine_state(name) == "exited\n"; }, 10s))
      << service.process().err();
  EXPECT_EQ(service.process().err().find("refused"), std::string::npos)
      << "no subscription refused: " << service.process().err();
}

// A container busy in a loop takes about one core's share of the machine, an idle one nothing;
// the memory is its group's.
TEST_F(RealContainers, ProcessorShareAndMemoryOfEachContainer) {
  const std::string busy = container("busy", "run -d", "sh -c 'while :; do :; done'");
  // Only a sleep: its memory holds still between the two reads.
  const std::string idle = container("idle", "run -d", "sleep 3600");
  readings::DockerClient client(readings::docker_endpoint_from_environment());
  readings::ContainerReadings containers(client, std::string(readings::cgroup_root), true);
  std::string error;
  containers.begin_cycle();
  ASSERT_TRUE(containers.members(error)) << error;
  std::this_thread::sleep_for(2s);
  containers.begin_cycle();
  const auto members = containers.members(error);
  ASSERT_TRUE(members) << error;
  const auto of = [&](const std::string& name, std::string_view reading) -> Reading {
    for (const auto& m : *members) {
      if (m.name != name) continue;
      for (const auto& [key, value] : m.values) {
        if (key == reading) return value;
      }
    }
    return Reading::absent("not published");
  };
  const unsigned cores = std::thread::hardware_concurrency();
  const Reading busy_cpu = of(busy, "cpu");
  ASSERT_TRUE(busy_cpu.present()) << busy_cpu.error;
  // At most one core of `cores`; the tests running beside it may take part of that core.
  EXPECT_LE(std::get<double>(busy_cpu.value), 100.0 / cores + 2.0);
  EXPECT_GT(std::get<double>(busy_cpu.value), 100.0 / cores / 4);
  const Reading idle_cpu = of(idle, "cpu");
  ASSERT_TRUE(idle_cpu.present()) << idle_cpu.error;
  EXPECT_LT(std::get<double>(idle_cpu.value), 1.0);
  const std::string id = test::shell_output("docker inspect -f '{{.Id}}' " + idle);
  const auto bytes =
      readings::cgroup_container_memory(std::string(readings::cgroup_root), id.substr(0, 64));
  ASSERT_TRUE(bytes);
  const Reading idle_memory = of(idle, "memory");
  ASSERT_TRUE(idle_memory.present()) << idle_memory.error;
  EXPECT_NEAR(std::get<double>(idle_memory.value), *bytes / 1048576.0, 0.2);
  EXPECT_EQ(std::get<std::string>(of(idle, "state").value), "running");
}

}  // namespace
}  // namespace ombrin

namespace ombrin {
namespace {

// Containers that come and go by the thousand (jobs run with --rm, CI runners), with the
// documents retained: each one gone leaves an emptied document that is sent, acknowledged and
// forgotten, so a container that comes after them still gets its documents, and a reconnection
// sends only what is published now.
TEST(ContainerChurn, NewContainersGetTheirDocumentsAfterThousandsWentAway) {
  constexpr int total = 3000;
  constexpr int group = 100;
  const std::string events_path = readings::container_events_path();
  test::FakeEngine engine({
      {"/containers/json?all=1", {200, "[]"}},
      {events_path, {200, "\n", true}},
  });
  test::Broker broker;
  test::Subscriber sub(broker.port());
  test::ServiceConfig c;
  c.port = broker.port();
  c.temperature_cpu = c.temperature_gpu = "off";
  c.disks = "off";
  c.extra = "[DOCKER]\ncontainers = on\n[HOMEASSISTANT]\nretain_discovery = on\n";
  test::ProcessOptions options;
  options.env["DOCKER_HOST"] = engine.docker_host();
  test::Service service(c, {{"nvidia-smi", "echo 37"}}, options);
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  ASSERT_TRUE(test::eventually([&] { return engine.requests(events_path) >= 1; }, 10s));

  const std::string host = test::this_host();
  const auto document = [&](const std::string& name) {
    return "homeassistant/sensor/UnRAID/" + host + "_container_" + name + "_state/config";
  };
  const auto id = [](int i) {
    char text[65];
    std::snprintf(text, sizeof text, "%064x", i + 1);
    return std::string(text);
  };
  const auto event = [&](int i, const char* action, const std::string& name) {
    return std::string(R"({"Type":"container","Action":")") + action + R"(","Actor":{"ID":")" +
           id(i) + R"(","Attributes":{"name":")" + name + "\"}}}\n";
  };
  const auto name = [](int i) { return "churn-" + std::to_string(i); };
  // Each group starts, and the group before it goes away, in one burst of events.
  for (int first = 0; first <= total; first += group) {
    std::string burst;
    for (int i = first; i < std::min(first + group, total); ++i) {
      engine.set("/containers/" + id(i) + "/json",
                 {200, R"({"Name":"/)" + name(i) + R"(","State":{"Status":"running"}})"});
      burst += event(i, "start", name(i));
    }
    for (int i = std::max(first - group, 0); i < first; ++i) burst += event(i, "destroy", name(i));
    engine.tell(burst);
    // The burst is taken whole before the next: its last container's document has come.
    const std::string last = document(name(std::min(first + group, total) - 1));
    const std::string gone = first > 0 ? document(name(first - 1)) : "";
    ASSERT_TRUE(sub.wait_until(
        [&](const std::vector<test::Message>& m) {
          bool shown = first == total, emptied = gone.empty();
          for (const auto& x : m) {
            shown = shown || (x.topic == last && !x.payload.empty());
            emptied = emptied || (x.topic == gone && x.payload.empty());
          }
          return shown && emptied;
        },
        20s))
        << "group from " << first << ": " << service.process().err();
  }
  const std::string fresh = "fresh-after-churn";
  engine.set("/containers/" + id(total) + "/json",
             {200, R"({"Name":"/)" + fresh + R"(","State":{"Status":"running"}})"});
  engine.tell(event(total, "start", fresh));
  EXPECT_TRUE(sub.wait_until(
      [&](const std::vector<test::Message>& m) {
        return std::any_of(m.begin(), m.end(), [&](const test::Message& x) {
          return x.topic == document(fresh) && !x.payload.empty();
        });
      },
      10s))
      << service.process().err();

  // What the broker keeps: the new container's document, and none of those gone.
  test::Subscriber late(broker.port());
  ASSERT_TRUE(late.caught_up());
  int churned = 0;
  bool kept_fresh = false;
  for (const auto& x : late.messages()) {
    churned += x.topic.find("_container_churn-") != std::string::npos;
    kept_fresh = kept_fresh || (x.topic == document(fresh) && x.retain);
  }
  EXPECT_EQ(churned, 0);
  EXPECT_TRUE(kept_fresh);

  // A reconnection sends what is published now: no emptied document of the past again.
  const std::size_t before = broker.log().size();
  broker.stop();
  broker.start();
  ASSERT_TRUE(test::eventually(
      [&] { return broker.log().find(document(fresh), before) != std::string::npos; }, 20s))
      << service.process().err();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(broker.log().find("_container_churn-", before), std::string::npos);
  EXPECT_EQ(service.process().err().find("churn-"), std::string::npos) << service.process().err();
}

}  // namespace
}  // namespace ombrin
