// Virtual machines as a family: libvirt's states and figures made readings, its lifecycle events
// made changes, the documents of the state sensor, and the real binary against a real libvirtd
// serving libvirt's test driver, stopped, started and absent, and without libvirt's library.
#include "publish/vms.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "app/settings.hpp"
#include "app/startup.hpp"
#include "home_assistant/discovery.hpp"
#include "readings/libvirt/libvirt.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/libvirtd.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin {
namespace {

using namespace std::chrono_literals;
using readings::Domain;
using readings::DomainChange;
using readings::LifecycleEvent;
using readings::Reading;

TEST(VmStates, EachOfLibvirtsStatesAsItsWord) {
  const std::vector<std::pair<int, std::string>> table{
      {0, "nostate"}, {1, "running"}, {2, "blocked"},     {3, "paused"}, {4, "shutdown"},
      {5, "shutoff"}, {6, "crashed"}, {7, "pmsuspended"}, {8, ""},       {-1, ""}};
  for (const auto& [state, word] : table) {
    EXPECT_EQ(readings::domain_state_word(state), word) << state;
  }
  // Every word is one of the sensor's options, and only those with a process are active.
  for (int state = 0; state < 8; ++state) {
    const std::string_view word = readings::domain_state_word(state);
    EXPECT_NE(std::find(publish::vm_states.begin(), publish::vm_states.end(), word),
              publish::vm_states.end())
        << word;
    const bool active = word == "running" || word == "blocked" || word == "paused" ||
                        word == "shutdown" || word == "pmsuspended";
    EXPECT_EQ(readings::domain_active(state), active) << word;
  }
}

// The share of the machine from two readings of a domain's processor time, on 4 cores.
TEST(VmMembers, ProcessorShareFromTwoReadingsOfItsTime) {
  using Before = std::map<std::string, std::pair<unsigned long long, double>>;
  constexpr unsigned long long s = 1000000000ull;  // a second of processor time, in ns
  struct Case {
    const char* name;
    Before before;
    Domain now;
    std::optional<double> share;
  };
  const std::vector<Case> table{
      {"first cycle: no earlier figure", {}, {"win", "u1", 1, 50 * s, 4194304, 4}, std::nullopt},
      // 48 s of processor time over 120 s on 4 cores: 10 %.
      {"two readings", {{"u1", {2 * s, 880.0}}}, {"win", "u1", 1, 50 * s, 4194304, 4}, 10.0},
      {"paused: holds its memory, runs nothing",
       {{"u1", {2 * s, 880.0}}},
       {"win", "u1", 3, 50 * s, 4194304, 4},
       std::nullopt},
      {"shutting down: still runs its guest",
       {{"u1", {2 * s, 880.0}}},
       {"win", "u1", 4, 50 * s, 4194304, 4},
       10.0},
      {"blocked: runs, waiting",
       {{"u1", {2 * s, 880.0}}},
       {"win", "u1", 2, 50 * s, 4194304, 4},
       10.0},
      {"suspended by its guest: holds its memory",
       {{"u1", {2 * s, 880.0}}},
       {"win", "u1", 7, 50 * s, 4194304, 4},
       std::nullopt},
      {"counter reset by a restart",
       {{"u1", {90 * s, 880.0}}},
       {"win", "u1", 1, 3 * s, 4194304, 4},
       std::nullopt},
      {"another domain's figure",
       {{"u0", {2 * s, 880.0}}},
       {"win", "u1", 1, 50 * s, 4194304, 4},
       std::nullopt},
      {"renamed: the same uuid",
       {{"u1", {2 * s, 880.0}}},
       {"win11", "u1", 1, 50 * s, 4194304, 4},
       10.0},
  };
  for (const Case& c : table) {
    Before before = c.before;
    const auto members = readings::vm_members({c.now}, before, 1000.0, 4);
    ASSERT_EQ(members.size(), 1u) << c.name;
    const readings::Member& m = members[0];
    EXPECT_EQ(m.name, c.now.name) << c.name;
    ASSERT_EQ(m.values.size(), 4u) << c.name;
    EXPECT_EQ(m.values[1].first, "cpu");
    if (c.share) {
      ASSERT_TRUE(m.values[1].second.present()) << c.name;
      EXPECT_EQ(std::get<double>(m.values[1].second.value), *c.share) << c.name;
    } else {
      EXPECT_FALSE(m.values[1].second.present()) << c.name;
      EXPECT_TRUE(m.values[1].second.error.empty()) << c.name;
    }
    // 4 GiB held; kept for the next cycle.
    EXPECT_EQ(std::get<double>(m.values[2].second.value), 4096.0) << c.name;
    EXPECT_EQ(before, (Before{{"u1", {c.now.cpu_ns, 1000.0}}})) << c.name;
  }
}

// A domain that stopped between cycles: its state and vCPUs, nothing of processor or memory (the
// test driver gives figures for shut-off domains too), and no figure kept, so that its next start
// is a first cycle again.
TEST(VmMembers, AStoppedDomainHasStateAndVcpusAlone) {
  std::map<std::string, std::pair<unsigned long long, double>> before{{"u1", {5, 880.0}}};
  const auto members = readings::vm_members({{"win", "u1", 5, 90000000000ull, 1048576, 2},
                                             {"hass", "u2", 6, 1, 2097152, 1},
                                             {"", "u3", 1, 1, 1, 1},
                                             {"odd", "u4", 42, 1, 1048576, 1}},
                                            before, 1000.0, 4);
  ASSERT_EQ(members.size(), 3u) << "a domain without a name is no member";
  for (const readings::Member& m : members) {
    ASSERT_EQ(m.values.size(), 4u);
    EXPECT_FALSE(m.values[1].second.present()) << m.name;
    EXPECT_FALSE(m.values[2].second.present()) << m.name;
  }
  EXPECT_EQ(std::get<std::string>(members[0].values[0].second.value), "shutoff");
  EXPECT_EQ(std::get<long long>(members[0].values[3].second.value), 2);
  EXPECT_EQ(std::get<std::string>(members[1].values[0].second.value), "crashed");
  // A state libvirt does not define is no word: absent, with its number said.
  EXPECT_FALSE(members[2].values[0].second.present());
  EXPECT_NE(members[2].values[0].second.error.find("42"), std::string::npos);
  EXPECT_TRUE(before.empty());
  // Memory in MiB with one decimal.
  std::map<std::string, std::pair<unsigned long long, double>> none;
  const auto running = readings::vm_members({{"small", "u5", 1, 1, 1000, 1}}, none, 1.0, 1);
  EXPECT_EQ(std::get<double>(running[0].values[2].second.value), 1.0);
  const auto odd = readings::vm_members({{"small", "u5", 1, 1, 1075, 1}}, none, 1.0, 1);
  EXPECT_EQ(std::get<double>(odd[0].values[2].second.value), 1.0);
  const auto more = readings::vm_members({{"small", "u5", 1, 1, 1126, 1}}, none, 1.0, 1);
  EXPECT_EQ(std::get<double>(more[0].values[2].second.value), 1.1);
}

// Lifecycle events that arrived together, as libvirt sends them, made changes.
TEST(VmChanges, EventsThatArriveTogether) {
  std::vector<std::string> asked;
  std::map<std::string, std::string> states{{"win", "running"}, {"win11", "paused"}};
  const auto state_of = [&](const std::string& name) {
    asked.push_back(name);
    const auto found = states.find(name);
    return found != states.end() ? found->second : std::string();
  };
  struct Case {
    const char* name;
    std::vector<LifecycleEvent> events;
    std::vector<DomainChange> changes;
    std::vector<std::string> asked;
  };
  // event numbers: 0 defined, 1 undefined, 2 started, 3 suspended, 4 resumed, 5 stopped.
  const std::vector<Case> table{
      {"one start", {{"win", 2, 0}}, {{"win", "running", false}}, {"win"}},
      {"a start in three events, asked once",
       {{"win", 0, 0}, {"win", 2, 0}, {"win", 4, 0}},
       {{"win", "running", false}},
       {"win"}},
      {"undefined", {{"old", 5, 0}, {"old", 1, 0}}, {{"old", "", true}}, {}},
      {"renamed: gone under the old name, changed under the new",
       {{"win", 1, 1}, {"win11", 0, 2}},
       {{"win", "", true}, {"win11", "paused", false}},
       {"win11"}},
      {"defined and undefined at once: the last event decides",
       {{"flash", 0, 0}, {"flash", 1, 0}},
       {{"flash", "", true}},
       {}},
      {"not found when asked: left to the events that follow", {{"gone", 2, 0}}, {}, {"gone"}},
      {"a domain without a name", {{"", 2, 0}}, {}, {}},
  };
  for (const Case& c : table) {
    asked.clear();
    const auto changes = readings::domain_changes(c.events, state_of);
    ASSERT_EQ(changes.size(), c.changes.size()) << c.name;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(changes[i].name, c.changes[i].name) << c.name;
      EXPECT_EQ(changes[i].state, c.changes[i].state) << c.name;
      EXPECT_EQ(changes[i].gone, c.changes[i].gone) << c.name;
    }
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

// Home Assistant's rules for the state sensor (an enum with its options), the processor and
// memory sensors and the vCPUs.
TEST(VmDocuments, EnumSensorWithEveryStateAndTheFigures) {
  const publish::Topics topics = publish::Topics::for_host("tower");
  const publish::Family& family = publish::vm_family();
  publish::DiscoveryOptions all;
  all.device = all.statistics = all.availability = all.home_assistant = true;
  all.version = "1.0";
  all.support_url = "https://example.invalid";
  for (const publish::DiscoveryOptions& options : {publish::DiscoveryOptions{}, all}) {
    const publish::MemberTopics state =
        publish::member_topics(topics, family, "Home Assistant", family.readings[0]);
    EXPECT_EQ(state.state, "UnRAID/tower/vm/Home_Assistant/state");
    EXPECT_EQ(state.discovery, "homeassistant/sensor/UnRAID/tower_vm_Home_Assistant_state/config");
    const auto sensor = nlohmann::json::parse(publish::member_json(
        "tower", family, state, "Home Assistant", family.readings[0], options));
    EXPECT_EQ(sensor.value("device_class", ""), "enum");
    EXPECT_EQ(sensor["options"], nlohmann::json({"running", "paused", "shutdown", "shutoff",
                                                 "crashed", "pmsuspended", "blocked", "nostate"}));
    EXPECT_FALSE(sensor.contains("unit_of_measurement"));
    EXPECT_FALSE(sensor.contains("state_class"));
    EXPECT_EQ(sensor.value("state_topic", ""), state.state);
    EXPECT_EQ(sensor.value("unique_id", ""), "tower_vm_Home_Assistant_state");
    EXPECT_EQ(sensor.value("name", ""),
              options.device ? "VM Home Assistant State" : "tower VM Home Assistant State");

    const auto doc = [&](std::size_t row) {
      const publish::MemberTopics t =
          publish::member_topics(topics, family, "win", family.readings[row]);
      return nlohmann::json::parse(
          publish::member_json("tower", family, t, "win", family.readings[row], options));
    };
    const auto cpu = doc(1);
    EXPECT_EQ(cpu.value("state_topic", ""), "UnRAID/tower/vm/win/cpu");
    EXPECT_EQ(cpu.value("unit_of_measurement", ""), "%");
    const auto memory = doc(2);
    EXPECT_EQ(memory.value("unit_of_measurement", ""), "MiB");
    const auto vcpus = doc(3);
    EXPECT_EQ(vcpus.value("state_topic", ""), "UnRAID/tower/vm/win/vcpus");
    // A count: the house's number without a unit, as the containers' count.
    EXPECT_EQ(vcpus.value("unit_of_measurement", "absent"), "");
    EXPECT_FALSE(vcpus.contains("device_class"));
    if (options.statistics) {
      for (const auto& d : {cpu, memory, vcpus})
        EXPECT_EQ(d.value("state_class", ""), "measurement");
      EXPECT_EQ(memory.value("device_class", ""), "data_size");
    }
  }
}

// A VM's readings between cycles follow its state as the cycle's do: the processor share only
// while its guest runs, the memory while it holds it.
TEST(VmBetweenCycles, TheReadingsEmptiedFollowTheState) {
  struct Case {
    const char* state;
    bool cpu_kept, memory_kept;
  };
  const std::vector<Case> table{
      {"running", true, true},   {"blocked", true, true},      {"shutdown", true, true},
      {"paused", false, true},   {"pmsuspended", false, true}, {"shutoff", false, false},
      {"crashed", false, false}, {"nostate", false, false},
  };
  for (const Case& c : table) {
    const readings::Member m = publish::vm_between_cycles("win", c.state);
    EXPECT_EQ(m.name, "win");
    ASSERT_FALSE(m.values.empty());
    EXPECT_EQ(m.values[0].first, "state");
    EXPECT_EQ(std::get<std::string>(m.values[0].second.value), c.state);
    const auto emptied = [&](const char* reading) {
      const auto found = std::find_if(m.values.begin(), m.values.end(),
                                      [&](const auto& v) { return v.first == reading; });
      return found != m.values.end() && !found->second.present();
    };
    EXPECT_EQ(emptied("cpu"), !c.cpu_kept) << c.state;
    EXPECT_EQ(emptied("memory"), !c.memory_kept) << c.state;
    EXPECT_EQ(m.values.size(), 1u + !c.cpu_kept + !c.memory_kept) << c.state << ": the rest kept";
  }
}

// Home Assistant's rules for a VM's switch and its two buttons: the switch ON while the VM runs,
// each button a PRESS, and the forced stop created disabled, so that nobody presses it by
// accident.
TEST(VmDocuments, TheSwitchAndTheButtonsAndTheForcedStopDisabled) {
  const publish::Topics topics = publish::Topics::for_host("tower");
  const publish::Family& family = publish::vm_family();
  ASSERT_EQ(family.controls.size(), 3u);
  publish::DiscoveryOptions all;
  all.device = all.statistics = all.availability = all.home_assistant = true;
  all.version = "1.0";
  all.support_url = "https://example.invalid";
  for (const publish::DiscoveryOptions& options : {publish::DiscoveryOptions{}, all}) {
    const auto doc = [&](std::size_t i) {
      const publish::ControlTopics t =
          publish::control_topics(topics, family, "Windows 11", family.controls[i]);
      return std::make_pair(t, nlohmann::json::parse(publish::control_json(
                                   "tower", family, t, "Windows 11", family.controls[i], options)));
    };
    const auto [sw, doc_switch] = doc(0);
    EXPECT_EQ(sw.command, "UnRAID/tower/vm/Windows_11/set");
    EXPECT_EQ(sw.discovery, "homeassistant/switch/UnRAID/tower_vm_Windows_11_set/config");
    EXPECT_EQ(doc_switch["state_topic"], "UnRAID/tower/vm/Windows_11/state");
    EXPECT_EQ(doc_switch["command_topic"], sw.command);
    EXPECT_EQ(doc_switch["unique_id"], "tower_vm_Windows_11_set");
    EXPECT_EQ(doc_switch["payload_on"], "ON");
    EXPECT_EQ(doc_switch["payload_off"], "OFF");
    EXPECT_EQ(doc_switch["state_on"], "ON");
    EXPECT_EQ(doc_switch["state_off"], "OFF");
    EXPECT_EQ(doc_switch["value_template"], "{{ 'ON' if value == 'running' else 'OFF' }}");
    EXPECT_FALSE(doc_switch.contains("enabled_by_default"));

    const std::set<std::string> switch_keys = {
        "state_topic",       "command_topic",  "icon",        "name",
        "unique_id",         "payload_on",     "payload_off", "state_on",
        "state_off",         "value_template", "device",      "origin",
        "availability_topic"};
    for (const auto& [key, value] : doc_switch.items()) {
      EXPECT_TRUE(switch_keys.contains(key)) << key;
    }
    const std::set<std::string> button_keys = {"command_topic",
                                               "icon",
                                               "name",
                                               "unique_id",
                                               "device",
                                               "origin",
                                               "payload_press",
                                               "availability_topic",
                                               "enabled_by_default"};
    struct Button {
      std::size_t row;
      const char* command;
      const char* label;
      bool enabled;
    };
    for (const Button& b :
         {Button{1, "restart", "Restart", true}, Button{2, "force_stop", "Force Stop", false}}) {
      const auto [t, d] = doc(b.row);
      EXPECT_EQ(t.command, std::string("UnRAID/tower/vm/Windows_11/") + b.command);
      EXPECT_EQ(t.discovery, std::string("homeassistant/button/UnRAID/tower_vm_Windows_11_") +
                                 b.command + "/config");
      EXPECT_EQ(d["command_topic"], t.command);
      EXPECT_EQ(d["payload_press"], "PRESS");
      EXPECT_EQ(d["unique_id"], std::string("tower_vm_Windows_11_") + b.command);
      EXPECT_FALSE(d.contains("state_topic")) << "a button has no state";
      for (const auto& [key, value] : d.items()) EXPECT_TRUE(button_keys.contains(key)) << key;
      if (b.enabled) {
        EXPECT_FALSE(d.contains("enabled_by_default")) << b.command;
      } else {
        ASSERT_TRUE(d.contains("enabled_by_default")) << b.command;
        EXPECT_TRUE(d["enabled_by_default"].is_boolean());
        EXPECT_EQ(d["enabled_by_default"], false);
      }
      EXPECT_EQ(d["name"],
                std::string(options.device ? "" : "tower ") + "VM Windows 11 " + b.label);
      if (options.device) {
        EXPECT_EQ(d["device"], doc_switch["device"]);
      }
    }
    EXPECT_EQ(doc_switch["name"], options.device ? "VM Windows 11" : "tower VM Windows 11");
  }
  // The containers' controls are as they were: none of them hidden.
  for (const publish::FamilyControl& c : publish::container_controls) {
    EXPECT_TRUE(c.enabled_by_default) << c.command;
  }
}

// A two-minute cycle computed without any client: each VM's four readings with their documents,
// the withdrawal of a VM that went, and nothing at all without the section.
TEST(VmCycle, WhatACycleSendsComputedWithoutABroker) {
  const std::string base =
      "[MQTT]\nsend_discovery = on\n[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\n"
      "disks = off\ndocker_count = off\ndocker_total_ram = off\n";
  std::vector<readings::Member> members;
  using Kind = publish::Outgoing::Kind;
  const auto lines = [](const std::vector<publish::Outgoing>& out) {
    std::vector<std::string> l;
    for (const auto& o : out) {
      const char* kind = o.kind == Kind::reading    ? "reading"
                         : o.kind == Kind::document ? "document"
                                                    : "withdrawal";
      l.push_back(std::string(kind) + " " + o.topic +
                  (o.kind == Kind::reading ? " '" + o.payload + "'" : std::string()));
    }
    return l;
  };
  for (const bool section : {true, false}) {
    const config::Config config =
        config::Config::parse(base + (section ? "[VMS]\nvms = on\n" : ""));
    test::Recorder between;
    publish::Context ctx = test::recording_context(config, between);
    int reads = 0;
    ctx.sources.vms = [&] {
      ++reads;
      return publish::Members{true, members, {}};
    };
    publish::CycleState state;
    state.ledger = ctx.ledger;
    const std::string p = "UnRAID/tower/vm/";
    const std::string d = "homeassistant/sensor/UnRAID/tower_vm_";
    members = {{"Windows 11",
                {{"state", Reading::text("running")},
                 {"cpu", Reading::of(12.5)},
                 {"memory", Reading::of(8192.0)},
                 {"vcpus", Reading::of(4LL)}}}};
    const auto first = lines(publish::cycle_messages(ctx, publish::Cycle::two_minutes, state));
    if (!section) {
      EXPECT_TRUE(first.empty());
      EXPECT_EQ(reads, 0) << "not even asked";
      continue;
    }
    EXPECT_EQ(first, (std::vector<std::string>{
                         "document " + d + "Windows_11_state/config",
                         "reading " + p + "Windows_11/state 'running'",
                         "document " + d + "Windows_11_cpu/config",
                         "reading " + p + "Windows_11/cpu '12.5'",
                         "document " + d + "Windows_11_memory/config",
                         "reading " + p + "Windows_11/memory '8192.0'",
                         "document " + d + "Windows_11_vcpus/config",
                         "reading " + p + "Windows_11/vcpus '4'",
                     }));
    members.clear();
    const auto second = lines(publish::cycle_messages(ctx, publish::Cycle::two_minutes, state));
    EXPECT_EQ(
        std::set<std::string>(second.begin(), second.end()),
        (std::set<std::string>{
            "withdrawal " + p + "Windows_11/state", "withdrawal " + d + "Windows_11_state/config",
            "withdrawal " + p + "Windows_11/cpu", "withdrawal " + d + "Windows_11_cpu/config",
            "withdrawal " + p + "Windows_11/memory", "withdrawal " + d + "Windows_11_memory/config",
            "withdrawal " + p + "Windows_11/vcpus",
            "withdrawal " + d + "Windows_11_vcpus/config"}));
    EXPECT_EQ(between.count(), 0u);
  }
}

// The two-minute metrics leave before the VMs are asked for: libvirt coming up at the start, or a
// daemon slow to answer, does not hold them back; they still come first.
TEST(VmCycle, TheMetricsLeaveBeforeTheVmsAreAskedFor) {
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = off\n[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\n"
      "disks = on\ndocker_count = off\ndocker_total_ram = off\n[VMS]\nvms = on\n");
  test::Recorder recorder;
  publish::Context ctx = test::recording_context(config, recorder);
  ctx.sources.disks = [] { return Reading::of(68.0); };
  std::vector<test::Sent> sent_when_asked;
  ctx.sources.vms = [&] {
    sent_when_asked = recorder.sent();
    return publish::Members{true, {{"db", {{"state", Reading::text("running")}}}}, {}};
  };
  publish::CycleState state;
  state.ledger = ctx.ledger;
  publish::cycle_2_minutes(ctx, state);
  ASSERT_EQ(sent_when_asked.size(), 1u);
  EXPECT_EQ(sent_when_asked[0].topic, "UnRAID/tower/disks");
  EXPECT_EQ(sent_when_asked[0].payload, "68");
  const auto sent = recorder.sent();
  ASSERT_GT(sent.size(), 1u);
  EXPECT_EQ(sent[1].topic, "UnRAID/tower/vm/db/state");
}

// The VMs named in control have their switch and buttons announced with their readings, and
// withdrawn with them; the others have none, and neither do the containers.
TEST(VmCycle, TheControlsOfTheVmsNamedComeAndGoWithThem) {
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\n"
      "disks = off\ndocker_count = off\ndocker_total_ram = off\n[VMS]\nvms = on\n");
  test::Recorder between;
  publish::Context ctx = test::recording_context(config, between);
  ctx.controlled["vm"] = {"Windows 11"};
  ctx.controlled["container"] = {"hass"};  // another family's name: nothing of it here
  std::vector<readings::Member> members{{"Windows 11", {{"state", Reading::text("running")}}},
                                        {"hass", {{"state", Reading::text("shutoff")}}}};
  ctx.sources.vms = [&] { return publish::Members{true, members, {}}; };
  publish::CycleState state;
  state.ledger = ctx.ledger;
  const auto topics_of = [](const std::vector<publish::Outgoing>& out, publish::Outgoing::Kind k) {
    std::set<std::string> t;
    for (const auto& o : out) {
      const bool control = o.topic.starts_with("homeassistant/switch/") ||
                           o.topic.starts_with("homeassistant/button/");
      if (o.kind == k && control) t.insert(o.topic);
    }
    return t;
  };
  const std::set<std::string> controls{
      "homeassistant/switch/UnRAID/tower_vm_Windows_11_set/config",
      "homeassistant/button/UnRAID/tower_vm_Windows_11_restart/config",
      "homeassistant/button/UnRAID/tower_vm_Windows_11_force_stop/config"};
  const auto first = publish::cycle_messages(ctx, publish::Cycle::two_minutes, state);
  EXPECT_EQ(topics_of(first, publish::Outgoing::Kind::document), controls);
  EXPECT_TRUE(publish::member_topic_published(ctx, publish::vm_family(), "Windows 11",
                                              "UnRAID/tower/vm/Windows_11/force_stop"));
  EXPECT_FALSE(publish::member_topic_published(ctx, publish::vm_family(), "hass",
                                               "UnRAID/tower/vm/hass/set"));
  members.erase(members.begin());
  const auto second = publish::cycle_messages(ctx, publish::Cycle::two_minutes, state);
  EXPECT_EQ(topics_of(second, publish::Outgoing::Kind::withdrawal), controls);
  EXPECT_FALSE(publish::member_topic_published(ctx, publish::vm_family(), "Windows 11",
                                               "UnRAID/tower/vm/Windows_11/set"));
}

TEST(VmSettings, BadValuesAreRefusedAtStartWithTheOtherSwitches) {
  test::Broker broker;
  test::expect_refused_at_start(
      broker.port(), "VMS",
      {
          {"vms = maybe\n", "section [VMS], key 'vms': 'maybe' is not a switch"},
          {"vms = on\nuri =\n",
           "section [VMS], key 'uri': '' is not a libvirt connection URI; write one such as "
           "qemu:///system, or an alias"},
          {"vms = on\nuri = qemu:system\n", "key 'uri': 'qemu:system' is not a libvirt connection"},
          {"vms = on\nuri = ://x\n", "key 'uri': '://x' is not a libvirt connection URI"},
          {"vms = on\nuri = qemu:///sys tem\n", "key 'uri': 'qemu:///sys tem' is not a libvirt"},
          {"vms = on\nuri = qe/mu:///system\n", "key 'uri': 'qe/mu:///system' is not a libvirt"},
          {"vms = on\ncontrol = win, , hass\n",
           "section [VMS], key 'control': 'win, , hass' is not a list of VM names; write names "
           "separated by commas, as libvirt knows them, each without '/' or control characters"},
          {"vms = on\ncontrol = win,\n", "key 'control': 'win,' is not a list of VM names"},
          {"vms = on\ncontrol = ,win\n", "key 'control': ',win' is not a list of VM names"},
          {"vms = on\ncontrol = a/b\n", "key 'control': 'a/b' is not a list of VM names"},
          {"control = win\n",
           "section [VMS], key 'control': 'win' names VMs to control, but vms is not on; write "
           "vms = on in [VMS] as well"},
          {"vms = off\ncontrol = win\n", "key 'control': 'win' names VMs to control, but vms"},
      });
  struct Names {
    const char* list;
    std::set<std::string, std::less<>> names;
  };
  for (const Names& n :
       {Names{"", {}}, Names{"  ", {}}, Names{"win", {"win"}},
        Names{"Windows 11, hass.io ,  pf-sense_2", {"Windows 11", "hass.io", "pf-sense_2"}},
        Names{"win,win", {"win"}}}) {
    const auto names = app::vm_names(n.list);
    ASSERT_TRUE(names) << n.list;
    EXPECT_EQ(*names, n.names) << n.list;
  }
  for (const char* bad : {"a,,b", "a/b", "a\x01b", "a\x7f", ","}) {
    EXPECT_FALSE(app::vm_names(bad)) << bad;
  }
  for (const char* uri : {"qemu:///system", "qemu+unix:///system?socket=/run/l/libvirt-sock",
                          "test:///default", "qemu+ssh://root@tower/system", "hail"}) {
    EXPECT_TRUE(app::libvirt_uri(uri)) << uri;
  }
}

// The names of this process's threads.
std::multiset<std::string> thread_names(pid_t pid) {
  std::multiset<std::string> names;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string name = test::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.insert(name);
  }
  return names;
}

// A library that cannot be loaded: tried again and again, said once, no event loop started, no
// member read nor published, and the session ends at once.
TEST(VmUpdates, ALibraryThatCannotBeLoadedIsSaidOnceAndTriedAgain) {
  const config::Config config =
      config::Config::parse("[MQTT]\nsend_discovery = on\n[VMS]\nvms = on\n");
  test::Recorder recorder;
  publish::Context ctx = test::recording_context(config, recorder);
  testing::internal::CaptureStderr();
  {
    publish::VmUpdates updates(ctx, "test:///default", "libvirt-absent.so.0");
    const publish::Members members = updates.members();
    EXPECT_FALSE(members.read);
    EXPECT_EQ(members.error, "") << "the link says why, once";
    // Tried at once, then after 1 s and 2 s.
    std::this_thread::sleep_for(3500ms);
    const auto names = thread_names(::getpid());
    EXPECT_EQ(names.count("ombrin-vms"), 1u);
    EXPECT_EQ(names.count("ombrin-libvirt"), 0u) << "no event loop without the library";
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::occurrences(said, "ombrin: libvirt: "), 1) << said;
  EXPECT_NE(said.find("ombrin: libvirt: libvirt (libvirt-absent.so.0) cannot be loaded: "),
            std::string::npos)
      << said;
  EXPECT_EQ(recorder.count(), 0u);
}

// A socket where libvirtd's should be, that takes connections and then babbles or says nothing.
class FakeDaemon {
 public:
  FakeDaemon(const std::filesystem::path& path, bool babble) : babble_(babble) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 8) != 0) {
      throw std::runtime_error("cannot listen on " + path.string());
    }
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (babble_) {
          // Not libvirt's protocol: a length that no packet has, then noise.
          const std::string noise(64, '\xff');
          (void)!::write(fd, noise.data(), noise.size());
          ::close(fd);
        } else {
          held_.push_back(fd);
        }
      }
    });
  }
  ~FakeDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (const int fd : held_) ::close(fd);
  }

 private:
  bool babble_;
  int listener_ = -1;
  std::vector<int> held_;
  std::thread thread_;
};

// A daemon that answers garbage or never answers, or hangs once connected: the fault is said
// once, the two-minute cycle is held no longer than the answer limit, and the VMs come back
// when the daemon does.
TEST(VmUpdates, ADaemonThatBabblesOrHangsIsSaidOnceAndHoldsNoCycle) {
  // As the service does: libvirt writes to a daemon that may have hung up.
  ::signal(SIGPIPE, SIG_IGN);
  const config::Config config =
      config::Config::parse("[MQTT]\nsend_discovery = on\n[VMS]\nvms = on\n");
  test::Recorder recorder;
  publish::Context ctx = test::recording_context(config, recorder);
  for (const bool babble : {true, false}) {
    SCOPED_TRACE(babble ? "babbles" : "never answers");
    test::TempDir dir;
    const std::filesystem::path socket = dir.path() / "libvirt-sock";
    FakeDaemon daemon(socket, babble);
    testing::internal::CaptureStderr();
    {
      publish::VmUpdates updates(ctx, "test+unix:///default?socket=" + socket.string(),
                                 std::string(readings::libvirt_default_library), 500ms);
      const auto asked = std::chrono::steady_clock::now();
      const publish::Members members = updates.members();
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
      EXPECT_FALSE(members.read);
      if (babble) {
        EXPECT_EQ(members.error, "") << "the link says it";
        std::this_thread::sleep_for(3500ms);  // tried at once, after 1 s and after 2 s
      } else {
        EXPECT_NE(members.error.find("did not answer within 500 ms"), std::string::npos)
            << members.error;
      }
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::occurrences(said, "ombrin: libvirt: "), babble ? 1 : 0) << said;
    EXPECT_EQ(recorder.count(), 0u);
  }
}

TEST(VmUpdates, ADaemonThatStopsAnsweringHoldsTheCycleNoLongerThanTheLimit) {
  const config::Config config =
      config::Config::parse("[MQTT]\nsend_discovery = on\n[VMS]\nvms = on\n");
  test::Recorder recorder;
  publish::Context ctx = test::recording_context(config, recorder);
  test::Libvirtd libvirtd;
  publish::VmUpdates updates(ctx, libvirtd.uri(), std::string(readings::libvirt_default_library),
                             500ms);
  publish::Members members = updates.members();
  ASSERT_TRUE(members.read) << members.error;
  ASSERT_EQ(members.list.size(), 1u);
  EXPECT_EQ(members.list[0].name, "test");
  libvirtd.signal(SIGSTOP);
  const auto asked = std::chrono::steady_clock::now();
  members = updates.members();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  EXPECT_FALSE(members.read);
  EXPECT_NE(members.error.find("did not answer within 500 ms"), std::string::npos) << members.error;
  libvirtd.signal(SIGCONT);
  // The question that hung is answered; the next cycle reads again.
  EXPECT_TRUE(test::eventually([&] { return updates.members().read; }, 5s));
  // And the events come as before.
  const std::size_t before = recorder.count();
  ASSERT_TRUE(libvirtd.virsh("suspend test >/dev/null"));
  EXPECT_TRUE(test::eventually(
      [&] {
        for (const auto& m : recorder.sent()) {
          if (m.topic == "UnRAID/tower/vm/test/state" && m.payload == "paused") return true;
        }
        return false;
      },
      1s));
  EXPECT_GT(recorder.count(), before);
}

// A real libvirtd with libvirt's test driver, a real broker and subscriber, and the real binary.
class RealLibvirt : public testing::Test {
 protected:
  test::ServiceConfig config(const std::string& uri) const {
    test::ServiceConfig c;
    c.port = broker_.port();
    c.usage_gpu = "off";
    c.temperature_cpu = c.temperature_gpu = "off";
    c.disks = c.docker_count = "off";
    c.extra = "[VMS]\nvms = on\nuri = " + uri + "\n";
    return c;
  }
  std::string topic(const std::string& name, const std::string& reading = "state") const {
    return "UnRAID/" + host_ + "/vm/" + name + "/" + reading;
  }
  std::string document(const std::string& name, const std::string& reading = "state") const {
    return "homeassistant/sensor/UnRAID/" + host_ + "_vm_" + name + "_" + reading + "/config";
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
  // Whether a document arrives on `topic` after `from` (not empty), within `limit`.
  bool announced(const std::string& topic, std::size_t from, std::chrono::milliseconds limit = 1s) {
    return sub_.wait_until(
        [&](const std::vector<test::Message>& m) {
          for (std::size_t i = from; i < m.size(); ++i) {
            if (m[i].topic == topic && !m[i].payload.empty()) return true;
          }
          return false;
        },
        limit);
  }

  test::Broker broker_;
  test::Subscriber sub_{broker_.port()};
  const std::string host_ = app::host_name();
};

TEST_F(RealLibvirt, EachChangeArrivesWithinASecondAndDocumentsComeAndGo) {
  test::Libvirtd libvirtd;
  ASSERT_TRUE(libvirtd.define("waiting", 2, 512));
  test::Service service(config(libvirtd.uri()));
  // The first cycle: every domain, running or not, with its figures.
  ASSERT_TRUE(arrives(topic("test"), "running", 0, 10s)) << service.process().err();
  ASSERT_TRUE(arrives(topic("waiting"), "shutoff", 0, 5s));
  ASSERT_TRUE(arrives(topic("waiting", "vcpus"), "2", 0, 5s));
  ASSERT_TRUE(arrives(topic("waiting", "memory"), "", 0, 5s)) << "not running";
  ASSERT_TRUE(arrives(topic("waiting", "cpu"), "", 0, 5s));
  // libvirt lists the domains in no fixed order: the running one may come after.
  ASSERT_TRUE(sub_.wait_until(
      [&](const auto& m) { return test::find(m, topic("test", "vcpus")) >= 0; }, 5s));
  const auto first = sub_.messages();
  const int memory = test::find(first, topic("test", "memory"));
  ASSERT_GE(memory, 0);
  EXPECT_FALSE(first[memory].payload.empty()) << "the test domain runs";
  EXPECT_EQ(first[test::find(first, topic("test", "cpu"))].payload, "") << "its first cycle";

  struct Step {
    std::string command, state;
  };
  for (const Step& step : {Step{"start waiting", "running"}, Step{"suspend waiting", "paused"},
                           Step{"resume waiting", "running"}, Step{"shutdown waiting", "shutoff"},
                           Step{"start waiting", "running"}, Step{"destroy waiting", "shutoff"}}) {
    const std::size_t from = sub_.messages().size();
    ASSERT_TRUE(libvirtd.virsh(step.command + " >/dev/null")) << step.command;
    EXPECT_TRUE(arrives(topic("waiting"), step.state, from)) << step.command;
  }

  // Defined: announced at once, its document first.
  std::size_t from = sub_.messages().size();
  ASSERT_TRUE(libvirtd.define("fresh"));
  EXPECT_TRUE(arrives(topic("fresh"), "shutoff", from));
  EXPECT_TRUE(announced(document("fresh"), from));
  // Renamed: the old name's entities go, the new name's come.
  from = sub_.messages().size();
  ASSERT_TRUE(libvirtd.virsh("domrename fresh renamed >/dev/null"));
  EXPECT_TRUE(arrives(topic("renamed"), "shutoff", from));
  EXPECT_TRUE(arrives(document("fresh"), "", from));
  const auto messages = sub_.messages();
  const int doc = test::find(messages, document("renamed"), from);
  ASSERT_GE(doc, 0);
  EXPECT_EQ(nlohmann::json::parse(messages[doc].payload)["state_topic"], topic("renamed"));
  // Undefined: withdrawn at once.
  from = sub_.messages().size();
  ASSERT_TRUE(libvirtd.virsh("undefine renamed >/dev/null"));
  EXPECT_TRUE(arrives(document("renamed"), "", from));
  // Nothing said of libvirt.
  const std::string said = service.process().err();
  EXPECT_EQ(said.find("libvirt"), std::string::npos) << said;
  // And the end is as prompt as without it.
  service.process().signal(SIGTERM);
  const auto end = service.process().wait(2s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exit_status, 0);
}

TEST_F(RealLibvirt, TheDaemonStoppedAndStartedIsOneLineAndOneWorkingAgain) {
  test::Libvirtd libvirtd;
  test::Service service(config(libvirtd.uri()));
  ASSERT_TRUE(arrives(topic("test"), "running", 0, 10s)) << service.process().err();
  ASSERT_TRUE(libvirtd.define("passing"));
  ASSERT_TRUE(arrives(topic("passing"), "shutoff", 0));
  libvirtd.stop();
  ASSERT_TRUE(test::eventually(
      [&] { return service.process().err().find("ombrin: libvirt: ") != std::string::npos; }, 5s));
  // Several attempts fail meanwhile.
  std::this_thread::sleep_for(4s);
  const std::size_t from = sub_.messages().size();
  libvirtd.start();
  // The test driver starts afresh: its domain running again, told as soon as the connection
  // stands (within the 10 s back-off).
  EXPECT_TRUE(arrives(topic("test"), "running", from, 12s)) << service.process().err();
  // The test driver's state went with the daemon: the domain defined before is gone, withdrawn
  // with the same listing rather than at the next cycle.
  EXPECT_TRUE(arrives(document("passing"), "", from, 1s));
  ASSERT_TRUE(test::eventually(
      [&] {
        return service.process().err().find("ombrin: libvirt: working again") != std::string::npos;
      },
      12s));
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "ombrin: libvirt: "), 2) << said;
  // And the events come again.
  const std::size_t again = sub_.messages().size();
  ASSERT_TRUE(libvirtd.virsh("suspend test >/dev/null"));
  EXPECT_TRUE(arrives(topic("test"), "paused", again));
}

// The service stopped while libvirt hangs (its connection held, the daemon answering nothing):
// it ends as promptly as without it.
TEST_F(RealLibvirt, StoppedWhileTheDaemonHangsTheServiceEndsAtOnce) {
  test::Libvirtd libvirtd;
  test::Service service(config(libvirtd.uri()));
  ASSERT_TRUE(arrives(topic("test"), "running", 0, 10s)) << service.process().err();
  libvirtd.signal(SIGSTOP);
  std::this_thread::sleep_for(300ms);
  service.process().signal(SIGTERM);
  const auto end = service.process().wait(2500ms);
  libvirtd.signal(SIGCONT);
  ASSERT_TRUE(end) << "still running";
  EXPECT_EQ(end->exit_status, 0);
}

TEST_F(RealLibvirt, TheDaemonAbsentAtStartIsSaidOnceAndItsVmsComeWithIt) {
  // A daemon that is not there yet: its socket is to be in the folder the daemon will use.
  auto libvirtd = std::make_unique<test::Libvirtd>();
  const std::string uri = libvirtd->uri();
  libvirtd->stop();
  test::Service service(config(uri));
  ASSERT_TRUE(service.wait_started());
  // The other readings go on.
  ASSERT_TRUE(sub_.wait_until(
      [&](const auto& m) { return test::find(m, "UnRAID/" + host_ + "/cpu") >= 0; }, 10s));
  ASSERT_TRUE(test::eventually(
      [&] { return service.process().err().find("ombrin: libvirt: ") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(test::occurrences(service.process().err(), "ombrin: libvirt: "), 1)
      << service.process().err();
  EXPECT_EQ(test::find(sub_.messages(), topic("test")), -1);
  libvirtd->start();
  EXPECT_TRUE(arrives(topic("test"), "running", 0, 12s)) << service.process().err();
  EXPECT_TRUE(announced(document("test"), 0, 1s));
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "ombrin: libvirt: working again"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "ombrin: libvirt: "), 2) << said;
}

// libvirt's library not installed: the service runs where the library's file is empty (a mount
// over it, seen by the service alone). The fault is said once, every other reading goes on.
TEST_F(RealLibvirt, TheLibraryAbsentIsSaidOnceAndTheRestGoesOn) {
  const std::string library =
      std::filesystem::canonical(std::filesystem::path("/usr/lib") / MULTIARCH / "libvirt.so.0");
  if (!test::shell("unshare -m true")) GTEST_SKIP() << "no mount namespace for the test";
  test::Service service(
      config("test:///default"), {}, {},
      {"unshare", "-m", "sh", "-c",
       "mount --bind /dev/null " + library + " && exec " OMBRIN_BINARY " --start"});
  ASSERT_TRUE(service.wait_started()) << service.process().err();
  ASSERT_TRUE(test::eventually(
      [&] { return service.process().err().find("ombrin: libvirt: ") != std::string::npos; }, 5s));
  // Tried again at 1, 2 and 4 s: still said once; the processor's usage keeps coming.
  std::this_thread::sleep_for(4s);
  const std::size_t from = sub_.messages().size();
  EXPECT_TRUE(sub_.wait_until(
      [&](const auto& m) { return test::find(m, "UnRAID/" + host_ + "/cpu", from) >= 0; }, 5s));
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "ombrin: libvirt: "), 1) << said;
  EXPECT_NE(said.find("libvirt (libvirt.so.0) cannot be loaded"), std::string::npos) << said;
  EXPECT_EQ(test::find(sub_.messages(), topic("test")), -1);
  EXPECT_FALSE(service.process().wait(0ms)) << "still running";
}

// Without [VMS]: no libvirt in the process's memory, and none of its threads.
TEST_F(RealLibvirt, WithoutTheSectionNothingOfLibvirtIsLoadedOrStarted) {
  test::Libvirtd libvirtd;
  test::ServiceConfig off = config(libvirtd.uri());
  off.extra.clear();
  for (const test::ServiceConfig& c : {off, config(libvirtd.uri())}) {
    test::Service service(c);
    ASSERT_TRUE(service.wait_started());
    ASSERT_TRUE(sub_.wait_until(
        [&](const auto& m) { return test::find(m, "UnRAID/" + host_ + "/cpu") >= 0; }, 10s));
    const bool on = !c.extra.empty();
    if (on) {
      ASSERT_TRUE(arrives(topic("test"), "running", 0, 10s));
    }
    const std::string maps =
        test::read_file("/proc/" + std::to_string(service.process().pid()) + "/maps");
    EXPECT_EQ(maps.find("libvirt.so") != std::string::npos, on);
    const auto names = thread_names(service.process().pid());
    EXPECT_EQ(names.count("ombrin-vms"), on ? 1u : 0u);
    EXPECT_EQ(names.count("ombrin-libvirt"), on ? 1u : 0u);
    sub_.clear();
  }
}

// libvirt's state of `name` as virsh says it ("running", "shut off"), or empty.
std::string domstate(const test::Libvirtd& libvirtd, const std::string& name) {
  std::string out =
      test::shell_output("virsh -c '" + libvirtd.uri() + "' domstate " + name + " 2>/dev/null");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The control over a real libvirtd, in the process: the domain named so when the action is due is
// the one acted on, one published but gone is refused, libvirt's refusal is said in its words,
// and a daemon that hangs holds no command longer than the limit and is said.
TEST(VmControl, ActsOnTheDomainNamedSoWhenActingAndSaysWhatLibvirtRefuses) {
  const config::Config config =
      config::Config::parse("[MQTT]\nsend_discovery = on\n[VMS]\nvms = on\n");
  test::Recorder recorder;
  publish::Context ctx = test::recording_context(config, recorder);
  ctx.controlled["vm"] = {"waiting", "ghost", "test"};
  test::Libvirtd libvirtd;
  ASSERT_TRUE(libvirtd.define("waiting"));
  const std::string first_uuid =
      test::shell_output("virsh -c '" + libvirtd.uri() + "' domuuid waiting");
  const auto state_sent = [&](const std::string& name, const std::string& state, std::size_t from) {
    return test::eventually(
        [&] {
          const auto sent = recorder.sent();
          for (std::size_t i = from; i < sent.size(); ++i) {
            if (sent[i].topic == "UnRAID/tower/vm/" + name + "/state" && sent[i].payload == state)
              return true;
          }
          return false;
        },
        2s);
  };
  testing::internal::CaptureStderr();
  {
    publish::VmUpdates updates(ctx, libvirtd.uri(), std::string(readings::libvirt_default_library),
                               500ms);
    publish::FaultLog faults;
    for (const auto& [name, state] : {std::pair<const char*, const char*>{"waiting", "shutoff"},
                                      {"ghost", "shutoff"},
                                      {"test", "running"}}) {
      publish::member_changed(ctx, publish::vm_family(), publish::vm_between_cycles(name, state),
                              faults);
    }
    // The VM published as "waiting" is renamed away and another defined under its name.
    std::size_t from = recorder.count();
    ASSERT_TRUE(libvirtd.virsh("domrename waiting old >/dev/null"));
    ASSERT_TRUE(libvirtd.define("waiting"));
    ASSERT_TRUE(state_sent("waiting", "shutoff", from)) << "announced again";
    const std::string second_uuid =
        test::shell_output("virsh -c '" + libvirtd.uri() + "' domuuid waiting");
    ASSERT_NE(first_uuid, second_uuid);

    publish::VmControl control(ctx, updates.session(), 500ms);
    from = recorder.count();
    control.command("UnRAID/tower/vm/waiting/set", "ON", false);
    EXPECT_TRUE(state_sent("waiting", "running", from)) << "the state follows from the event";
    EXPECT_EQ(domstate(libvirtd, "waiting"), "running");
    EXPECT_EQ(domstate(libvirtd, "old"), "shut off") << "the domain published before";
    // Published, but no domain of that name: refused, said once.
    control.command("UnRAID/tower/vm/ghost/set", "ON", false);
    std::this_thread::sleep_for(500ms);
    control.command("UnRAID/tower/vm/ghost/restart", "PRESS", false);
    // A VM not named, twice: said once.
    control.command("UnRAID/tower/vm/other/set", "ON", false);
    control.command("UnRAID/tower/vm/other/set", "ON", false);
    // libvirt's own refusal, in its words.
    control.command("UnRAID/tower/vm/test/set", "ON", false);
    ASSERT_TRUE(test::eventually([&] { return domstate(libvirtd, "test") == "running"; }, 2s));
    std::this_thread::sleep_for(500ms);

    // The daemon hangs: each command is given up after the limit, said, and those behind it are
    // not held longer.
    libvirtd.signal(SIGSTOP);
    const auto asked = std::chrono::steady_clock::now();
    control.command("UnRAID/tower/vm/test/set", "OFF", false);
    control.command("UnRAID/tower/vm/waiting/force_stop", "PRESS", false);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms) << "taken over, not waited for";
    std::this_thread::sleep_for(1500ms);
    libvirtd.signal(SIGCONT);
    // Not acted on later: the command behind the one that hung was never sent.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(domstate(libvirtd, "waiting"), "running");
    // And once the daemon answers, the control acts again.
    from = recorder.count();
    control.command("UnRAID/tower/vm/test/set", "OFF", false);
    EXPECT_TRUE(state_sent("test", "shutoff", from));
    EXPECT_EQ(domstate(libvirtd, "test"), "shut off");
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::occurrences(said, "ombrin: vm waiting: start done at Home Assistant's command\n"),
            1)
      << said;
  EXPECT_EQ(test::occurrences(said,
                              "ombrin: vm ghost: start at Home Assistant's command refused: "
                              "no vm is named exactly ghost now\n"),
            1)
      << said;
  EXPECT_EQ(test::occurrences(said, "ombrin: vm ghost: "), 1) << "said once: " << said;
  EXPECT_EQ(test::occurrences(said, "no vm is named exactly ghost now"), 1) << said;
  EXPECT_EQ(test::occurrences(said,
                              "ombrin: a command on 'UnRAID/tower/vm/other/set', which "
                              "names no vm that may be controlled: ignored\n"),
            1)
      << said;
  EXPECT_EQ(test::occurrences(said, "other"), 1) << said;
  EXPECT_EQ(test::occurrences(said,
                              "ombrin: vm test: start at Home Assistant's command refused "
                              "by libvirt: "),
            1)
      << said;
  EXPECT_NE(said.find("already running"), std::string::npos) << said;
  EXPECT_EQ(test::occurrences(said,
                              "ombrin: vm test: shutdown at Home Assistant's command failed: "
                              "libvirt (" +
                                  libvirtd.uri() + ") did not answer within 500 ms\n"),
            1)
      << said;
  EXPECT_EQ(test::occurrences(said,
                              "ombrin: vm waiting: destroy at Home Assistant's command "
                              "failed: libvirt (" +
                                  libvirtd.uri() +
                                  ") did not answer within 500 ms, busy with an earlier "
                                  "call: not asked\n"),
            1)
      << said;
  EXPECT_EQ(test::occurrences(said, "ombrin: vm test: shutdown done at Home Assistant's command\n"),
            1)
      << said;
}

TEST_F(RealLibvirt, ControlActsOnlyWhereAllowedAndSaysEachRefusalOnce) {
  test::Libvirtd libvirtd;
  ASSERT_TRUE(libvirtd.define("other"));
  const auto command = [&](const std::string& name, const std::string& which,
                           const std::string& payload, bool retained = false) {
    ASSERT_TRUE(test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                            (retained ? " -r" : "") + " -q 1 -t 'UnRAID/" + host_ + "/vm/" + name +
                            "/" + which + "' -m '" + payload + "'"));
  };
  // Left retained by someone earlier: never acted on.
  command("test", "set", "OFF", true);
  test::ServiceConfig c = config(libvirtd.uri());
  c.extra += "control = test\n";
  test::Service service(c);
  ASSERT_TRUE(arrives(topic("test"), "running", 0, 10s)) << service.process().err();
  ASSERT_TRUE(test::eventually(
      [&] { return service.process().err().find("retained") != std::string::npos; }, 5s));
  EXPECT_EQ(domstate(libvirtd, "test"), "running");
  // The switch and the buttons of the VM named, and none for the other.
  const auto control_document = [&](const std::string& component, const std::string& name,
                                    const std::string& which) {
    return "homeassistant/" + component + "/UnRAID/" + host_ + "_vm_" + name + "_" + which +
           "/config";
  };
  ASSERT_TRUE(announced(control_document("switch", "test", "set"), 0, 5s));
  ASSERT_TRUE(announced(control_document("button", "test", "restart"), 0, 5s));
  ASSERT_TRUE(announced(control_document("button", "test", "force_stop"), 0, 5s));
  {
    const auto m = sub_.messages();
    const auto force = nlohmann::json::parse(
        m[test::find(m, control_document("button", "test", "force_stop"))].payload);
    EXPECT_EQ(force["enabled_by_default"], false);
    EXPECT_EQ(force["command_topic"], topic("test", "force_stop"));
    EXPECT_EQ(test::find(m, control_document("switch", "other", "set")), -1);
    EXPECT_EQ(test::find(m, control_document("button", "other", "restart")), -1);
  }

  // Shut down, then started; the switch's state follows from libvirt's events.
  std::size_t from = sub_.messages().size();
  command("test", "set", "OFF");
  EXPECT_TRUE(arrives(topic("test"), "shutoff", from, 5s)) << service.process().err();
  EXPECT_EQ(domstate(libvirtd, "test"), "shut off");
  from = sub_.messages().size();
  command("test", "set", "ON");
  EXPECT_TRUE(arrives(topic("test"), "running", from, 5s)) << service.process().err();
  // Restarted by its guest: still running.
  command("test", "restart", "PRESS");
  EXPECT_TRUE(test::eventually(
      [&] {
        return service.process().err().find("vm test: reboot done at Home Assistant's command") !=
               std::string::npos;
      },
      5s))
      << service.process().err();
  EXPECT_EQ(domstate(libvirtd, "test"), "running");
  // The power cord.
  from = sub_.messages().size();
  command("test", "force_stop", "PRESS");
  EXPECT_TRUE(arrives(topic("test"), "shutoff", from, 5s)) << service.process().err();
  from = sub_.messages().size();
  command("test", "set", "ON");
  EXPECT_TRUE(arrives(topic("test"), "running", from, 5s));

  // Not in the list, wrong words, a retained one again: none acts.
  command("other", "set", "ON");
  command("other", "force_stop", "PRESS");
  for (int i = 0; i < 2; ++i) {
    command("test", "set", "off");
    command("test", "force_stop", "ON");
  }
  // A flood: one action, then the last command; those in between dropped.
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += i % 2 == 0 ? "OFF\n" : "ON\n";
  const std::string flood_file = service.dir().path().string() + "/flood";
  std::ofstream(flood_file) << flood;
  ASSERT_TRUE(test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                          " -q 1 -t UnRAID/" + host_ + "/vm/test/set -l < " + flood_file));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(domstate(libvirtd, "other"), "shut off");
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "retained"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "something other than ON or OFF"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "something other than PRESS"), 1) << said;
  // libvirt's test driver acts within a millisecond, as fast as the flood's commands come, so
  // actions with none behind them fall between its crowds: the flood is still said once.
  EXPECT_EQ(test::occurrences(said, "commands came faster than they were acted on"), 1) << said;
  // Not subscribed to: the broker hands them to nobody.
  EXPECT_EQ(test::occurrences(said, "vm other"), 0) << said;
  const int actions = test::occurrences(said, " at Home Assistant's command");
  EXPECT_GE(actions, 6) << said;
  EXPECT_LT(actions, 5 + 50) << "most of the flood came while an action ran: " << said;
  // The flood's last word was ON: it runs.
  EXPECT_TRUE(test::eventually([&] { return domstate(libvirtd, "test") == "running"; }, 5s));
  command("test", "set", "", true);  // clear what this test left retained
}

// The access rules the README gives, as it gives them: only Home Assistant's user can command the
// VMs, and the service still publishes and hears its commands.
TEST_F(RealLibvirt, TheReadmesAccessRulesKeepCommandsToHomeAssistant) {
  const std::string rules = test::readme_access_rules(host_);
  ASSERT_FALSE(rules.empty());
  test::TempDir dir;
  dir.write("acl", rules);
  test::Broker broker(
      {{"homeassistant", "ha-secret"}, {"ombrin", "svc-secret"}, {"guest", "guest-secret"}},
      "acl_file " + (dir.path() / "acl").string() + "\n");
  test::Subscriber home_assistant(broker.port(), "homeassistant", "ha-secret");
  test::Libvirtd libvirtd;
  test::ServiceConfig c = config(libvirtd.uri());
  c.extra += "control = test\n";
  c.port = broker.port();
  c.user = "ombrin";
  c.pass = "svc-secret";
  test::Service service(c);
  const auto seen = [&](const std::string& payload, std::size_t from) {
    return home_assistant.wait_until(
        [&](const auto& m) {
          return std::any_of(m.begin() + std::min(from, m.size()), m.end(),
                             [&](const test::Message& x) {
                               return x.topic == topic("test") && x.payload == payload;
                             });
        },
        10s);
  };
  ASSERT_TRUE(seen("running", 0)) << service.process().err();
  const auto send = [&](const std::string& user, const std::string& password,
                        const std::string& which, const std::string& payload) {
    return test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) + " -u " +
                       user + " -P " + password + " -q 1 -t UnRAID/" + host_ + "/vm/test/" + which +
                       " -m " + payload);
  };
  // The broker takes the guest's messages and passes them to no one.
  send("guest", "guest-secret", "set", "OFF");
  send("guest", "guest-secret", "force_stop", "PRESS");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(domstate(libvirtd, "test"), "running");
  for (const auto& [which, payload, state] :
       {std::tuple<const char*, const char*, const char*>{"set", "OFF", "shutoff"},
        {"set", "ON", "running"},
        {"force_stop", "PRESS", "shutoff"}}) {
    const std::size_t from = home_assistant.messages().size();
    ASSERT_TRUE(send("homeassistant", "ha-secret", which, payload));
    EXPECT_TRUE(seen(state, from)) << which << " " << payload << ": " << service.process().err();
  }
  ASSERT_TRUE(send("homeassistant", "ha-secret", "restart", "PRESS"));
  EXPECT_TRUE(test::eventually(
      [&] { return service.process().err().find("vm test: reboot") != std::string::npos; }, 5s))
      << service.process().err();
  EXPECT_EQ(service.process().err().find("refused N of"), std::string::npos);
  EXPECT_EQ(service.process().err().find("the broker refused"), std::string::npos)
      << "no subscription refused: " << service.process().err();
}

// A command while the daemon hangs: the action waits in the control's own thread, the readings go
// on, and the service still ends at once.
TEST_F(RealLibvirt, ACommandWhileTheDaemonHangsHoldsNothingElse) {
  test::Libvirtd libvirtd;
  test::ServiceConfig c = config(libvirtd.uri());
  c.extra += "control = test\n";
  test::Service service(c);
  ASSERT_TRUE(arrives(topic("test"), "running", 0, 10s)) << service.process().err();
  ASSERT_TRUE(announced("homeassistant/switch/UnRAID/" + host_ + "_vm_test_set/config", 0, 5s));
  libvirtd.signal(SIGSTOP);
  for (const char* which : {"set -m OFF", "force_stop -m PRESS", "set -m ON"}) {
    ASSERT_TRUE(test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) +
                            " -q 1 -t UnRAID/" + host_ + "/vm/test/" + which));
  }
  const std::size_t from = sub_.messages().size();
  const std::string cpu = "UnRAID/" + host_ + "/cpu";
  EXPECT_TRUE(sub_.wait_until(
      [&](const auto& m) {
        int seen = 0;
        for (std::size_t i = from; i < m.size(); ++i) seen += m[i].topic == cpu;
        return seen >= 2;
      },
      10s))
      << "the two-second readings go on";
  service.process().signal(SIGTERM);
  const auto end = service.process().wait(2500ms);
  libvirtd.signal(SIGCONT);
  ASSERT_TRUE(end) << "still running";
  EXPECT_EQ(end->exit_status, 0);
  EXPECT_EQ(domstate(libvirtd, "test"), "running") << "nothing acted after the end";
}

}  // namespace
}  // namespace ombrin
