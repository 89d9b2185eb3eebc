// The UPS readings: apcupsd's status reports as apcupsd itself wrote them (a net slave fed by a
// stand-in master), upsd's variable lists, the energy they add up to, and the client against a
// real upsd with its dummy-ups driver.
#include "readings/ups/ups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "app/startup.hpp"
#include "home_assistant/discovery.hpp"
#include "home_assistant/home_assistant.hpp"
#include "publish/workers.hpp"
#include "readings/host/proc_stat.hpp"
#include "tests/support/apcupsd.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/nut.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

using namespace std::chrono_literals;

const std::string ups_fixtures = test::fixture("ups/");

UpsFigures apcupsd_report(const std::string& name) {
  UpsFigures figures;
  std::istringstream in(test::read_text(ups_fixtures + "apcupsd_" + name + ".txt"));
  for (std::string line; std::getline(in, line);) {
    const auto kv = parse_apcupsd_line(line);
    EXPECT_TRUE(kv) << line;
    if (kv) figures[kv->first] = kv->second;
  }
  return figures;
}

std::string shown(const Reading& r) {
  if (const auto* s = std::get_if<std::string>(&r.value)) return *s;
  if (const auto* d = std::get_if<double>(&r.value))
    return std::to_string(*d).substr(0, std::to_string(*d).find('.') + 2);
  if (const auto* i = std::get_if<long long>(&r.value)) return std::to_string(*i);
  return "";
}

const std::vector<std::string_view> names = {
    "ups_status", "ups_on_battery", "ups_battery",       "ups_runtime",
    "ups_load",   "ups_power",      "ups_input_voltage", "ups_replace_battery"};

std::vector<std::string> all(const Readings& r) {
  std::vector<std::string> out;
  for (const std::string_view n : names) out.push_back(shown(r.get(n)));
  return out;
}

TEST(ApcupsdReports, AsApcupsdWroteThem) {
  struct Case {
    const char* report;
    std::vector<std::string> readings;
  };
  const Case cases[] = {
      //                status         battery  charge runtime load  power (18 % of 865 W) volts
      //                replace
      {"online", {"online", "OFF", "100.0", "45.5", "18.0", "155.7", "230.0", "OFF"}},
      {"onbatt", {"on-battery", "ON", "91.0", "38.2", "18.0", "155.7", "0.0", "OFF"}},
      {"lowbatt", {"low-battery", "ON", "8.0", "2.1", "18.0", "155.7", "0.0", "OFF"}},
      // The daemon has lost its UPS: nothing else is known.
      {"commlost", {"offline", "", "", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all(ups_readings(UpsDaemon::apcupsd, apcupsd_report(c.report))), c.readings)
        << c.report;
  }
}

TEST(ApcupsdReports, LinesFlagsAndMissingFigures) {
  EXPECT_EQ(parse_apcupsd_line("LINEV    : 230.0 Volts\n"),
            std::make_pair(std::string("LINEV"), std::string("230.0 Volts")));
  EXPECT_EQ(parse_apcupsd_line("END APC  : 2026-12-16 21:00:09 +0000  "),
            std::make_pair(std::string("END APC"), std::string("2026-12-16 21:00:09 +0000")))
      << "a key of two words is taken whole";
  EXPECT_EQ(parse_apcupsd_line("SHARE    : "), std::make_pair(std::string("SHARE"), std::string()));
  for (const char* bad : {"", "no colon here", " : value"}) EXPECT_FALSE(parse_apcupsd_line(bad));

  // A UPS that reports no nominal power, no line voltage: those readings are empty, without a
  // cause; the battery's state comes from the status word.
  const UpsFigures small = {{"STATUS", "ONLINE REPLACEBATT "}, {"BCHARGE", "97.5 Percent"}};
  const Readings r = ups_readings(UpsDaemon::apcupsd, small);
  EXPECT_EQ(all(r), (std::vector<std::string>{"online", "OFF", "97.5", "", "", "", "", "ON"}));
  EXPECT_TRUE(r.get("ups_power").error.empty());
  EXPECT_EQ(shown(ups_readings(UpsDaemon::apcupsd, {{"STATUS", "ONLINE"}, {"BATTSTAT", "Replace"}})
                      .get("ups_replace_battery")),
            "ON");
  const Readings odd = ups_readings(UpsDaemon::apcupsd, {{"STATUS", "SHUTTING DOWN"}});
  EXPECT_FALSE(odd.get("ups_status").present());
  EXPECT_NE(odd.get("ups_status").error.find("SHUTTING DOWN"), std::string::npos);
  EXPECT_EQ(leading_number("230.0 Volts"), 230.0);
  EXPECT_EQ(leading_number(" 18 "), 18.0);
  for (const char* bad : {"", "N/A", "Volts 230", "1e999", "nan"}) {
    EXPECT_FALSE(leading_number(bad)) << bad;
  }
}

TEST(NutLists, AsUpsdAnsweredThem) {
  std::string error;
  const auto figures =
      parse_nut_list(test::read_text(ups_fixtures + "nut_list_var_dummy.txt"), "dummy", error);
  ASSERT_TRUE(figures) << error;
  EXPECT_EQ(figures->at("ups.status"), "OL");
  EXPECT_EQ(figures->at("device.mfr"), "Dummy Manufacturer");
  // No ups.realpower: the load times the nominal power.
  EXPECT_EQ(all(ups_readings(UpsDaemon::nut, *figures)),
            (std::vector<std::string>{"online", "OFF", "100.0", "30.0", "18.0", "162.0", "230.0",
                                      "OFF"}));
  EXPECT_EQ(all(ups_readings(UpsDaemon::nut, {{"ups.status", "OB DISCHRG LB RB"},
                                              {"ups.realpower", "412"},
                                              {"ups.load", "40"},
                                              {"ups.realpower.nominal", "900"}})),
            (std::vector<std::string>{"low-battery", "ON", "", "", "40.0", "412.0", "", "ON"}));

  // upsd's WAIT, while its driver starts or after it went before giving a state: offline.
  const Readings waiting = ups_readings(UpsDaemon::nut, {{"ups.status", "WAIT"}});
  EXPECT_EQ(all(waiting), (std::vector<std::string>{"offline", "", "", "", "", "", "", ""}));
  EXPECT_EQ(waiting.get("ups_status").error, "");

  const struct {
    const char* text;
    const char* error;
  } faults[] = {
      {"ERR UNKNOWN-UPS\n", "ERR UNKNOWN-UPS"},
      {"ERR DATA-STALE\n", "ERR DATA-STALE"},
      {"BEGIN LIST VAR other\nEND LIST VAR other\n", "is not a list of variables"},
      {"BEGIN LIST VAR dummy\nVAR dummy ups.status OL\nEND LIST VAR dummy\n",
       "is not a list of variables"},
      {"BEGIN LIST VAR dummy\nVAR dummy ups.status \"OL\"\n", "is not a list of variables"},
      {"garbage", "is not a list of variables"},
  };
  for (const auto& f : faults) {
    std::string why;
    EXPECT_FALSE(parse_nut_list(f.text, "dummy", why)) << f.text;
    EXPECT_NE(why.find(f.error), std::string::npos) << why;
  }
  // What the client keeps: the variables the readings take, every line still checked.
  for (const auto& f : faults) {
    std::string why;
    EXPECT_FALSE(parse_nut_list(f.text, "dummy", why, nut_figures_read)) << f.text;
    EXPECT_NE(why.find(f.error), std::string::npos) << why;
  }
  {
    std::string why;
    EXPECT_FALSE(
        parse_nut_list("BEGIN LIST VAR dummy\nVAR dummy ups.status \"OL\"\n"
                       "VAR dummy device.mfr Dummy\nEND LIST VAR dummy\n",
                       "dummy", why, nut_figures_read))
        << "a malformed line of a variable not kept";
    const auto kept = parse_nut_list(test::read_text(ups_fixtures + "nut_list_var_dummy.txt"),
                                     "dummy", why, nut_figures_read);
    ASSERT_TRUE(kept) << why;
    EXPECT_FALSE(kept->contains("device.mfr"));
    for (const auto& [name, value] : *kept) {
      EXPECT_NE(std::find(nut_figures_read.begin(), nut_figures_read.end(), name),
                nut_figures_read.end())
          << name;
      EXPECT_EQ(value, figures->at(name)) << name;
    }
    EXPECT_EQ(all(ups_readings(UpsDaemon::nut, *kept)),
              all(ups_readings(UpsDaemon::nut, *figures)));
  }
  std::string why;
  const auto escaped = parse_nut_list(
      "BEGIN LIST VAR u\nVAR u ups.model \"A \\\"B\\\" \\\\C\"\nEND LIST VAR u\n", "u", why);
  ASSERT_TRUE(escaped) << why;
  EXPECT_EQ(escaped->at("ups.model"), "A \"B\" \\C");
}

TEST(EnergyMeter, TrapezoidsBetweenReadingsAndNothingAcrossAGap) {
  EnergyMeter meter;
  // 600 W for an hour, read every two seconds: 0.6 kWh.
  Reading r;
  for (int s = 0; s <= 3600; s += 2) r = meter.add(600.0, s);
  EXPECT_DOUBLE_EQ(std::get<double>(r.value), 0.6);
  // A gap: nothing is added for it, nor for the first reading after it.
  meter.add(std::nullopt, 3602);
  meter.add(std::nullopt, 7000);
  EXPECT_DOUBLE_EQ(std::get<double>(meter.add(600.0, 7200).value), 0.6);
  // From 0 W to 1200 W over half an hour: the mean, 600 W, for half an hour.
  EnergyMeter ramp;
  ramp.add(0.0, 0);
  EXPECT_DOUBLE_EQ(std::get<double>(ramp.add(1200.0, 1800).value), 0.3);
  // A figure no UPS gives is no power.
  EXPECT_DOUBLE_EQ(std::get<double>(ramp.add(-5.0, 1802).value), 0.3);
}

std::string definition(const std::string& status, const std::string& charge,
                       const std::string& runtime, const std::string& more = "") {
  return "device.type: ups\nups.status: " + status + "\nbattery.charge: " + charge +
         "\nbattery.runtime: " + runtime +
         "\nups.load: 18\nups.realpower.nominal: 900\ninput.voltage: 230.0\n" + more;
}

// Against Debian's upsd and dummy-ups: each change of the UPS read at the next poll, a restart
// of upsd survived, and each fault said with what to change.
TEST(RealNut, EachChangeOfTheUpsAndEachFault) {
  test::NutServer nut(definition("OL", "100", "1800"));
  UpsSettings settings;
  settings.daemon = UpsDaemon::nut;
  settings.port = nut.port();
  settings.name = "dummy";
  UpsClient client(settings);
  const auto readings = [&] {
    const UpsAnswer a = client.read();
    EXPECT_TRUE(a.error.empty()) << a.error;
    return a.figures ? all(ups_readings(UpsDaemon::nut, *a.figures)) : std::vector<std::string>{};
  };
  // Until the driver has handed its first figures to upsd, the status is WAIT.
  EXPECT_TRUE(test::eventually(
      [&] {
        return readings() == std::vector<std::string>{"online", "OFF",   "100.0", "30.0",
                                                      "18.0",   "162.0", "230.0", "OFF"};
      },
      6s));
  struct Step {
    std::string definition;
    std::vector<std::string> readings;
  };
  const Step steps[] = {
      {definition("OB DISCHRG", "91", "1500"),
       {"on-battery", "ON", "91.0", "25.0", "18.0", "162.0", "230.0", "OFF"}},
      {definition("OB DISCHRG LB", "8", "126", "ups.realpower: 171\n"),
       {"low-battery", "ON", "8.0", "2.1", "18.0", "171.0", "230.0", "OFF"}},
      // The driver keeps a variable that the file no longer names: ups.realpower is set anew.
      {definition("OL CHRG RB", "40", "600", "ups.realpower: 150\n"),
       {"online", "OFF", "40.0", "10.0", "18.0", "150.0", "230.0", "ON"}},
  };
  for (const Step& step : steps) {
    nut.define(step.definition);
    // The driver polls every two seconds.
    EXPECT_TRUE(test::eventually([&] { return readings() == step.readings; }, 6s))
        << step.definition;
  }

  nut.stop_upsd();
  const UpsAnswer down = client.read();
  EXPECT_FALSE(down.figures);
  EXPECT_NE(down.error.find("upsd at 127.0.0.1:" + std::to_string(nut.port())), std::string::npos)
      << down.error;
  nut.start_upsd();
  EXPECT_EQ(readings()[0], "online") << "a new connection after upsd came back";

  settings.name = "nosuch";
  const UpsAnswer unknown = UpsClient(settings).read();
  EXPECT_NE(unknown.error.find("ERR UNKNOWN-UPS"), std::string::npos) << unknown.error;
  EXPECT_NE(unknown.error.find("[UPS] name"), std::string::npos) << unknown.error;
  settings.name = "dummy";
  settings.user = "monitor";
  settings.password = "secret";
  EXPECT_TRUE(UpsClient(settings).read().figures) << "with a login";
  // upsd checks a password only for the commands that need one (LOGIN, SET, INSTCMD), which
  // reading does not send: a wrong one still reads.
  settings.password = "wrong";
  EXPECT_TRUE(UpsClient(settings).read().figures);

  // The driver gone: upsd answers, and the UPS is offline.
  nut.stop_driver();
  EXPECT_TRUE(test::eventually(
      [&] {
        const UpsAnswer a = client.read();
        return a.error.empty() && a.ups_lost;
      },
      10s));
}

// Against Debian's apcupsd, fed by a stand-in master: its own report, each change at its next
// poll, and the UPS lost when the master goes.
TEST(RealApcupsd, EachChangeOfTheUpsAndTheUpsLost) {
  const std::string online = test::read_text(ups_fixtures + "apcupsd_master_online.txt");
  const auto with = [&](const std::string& status, const std::string& flag,
                        const std::string& charge, const std::string& timeleft) {
    std::string r;
    std::istringstream in(online);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("STATUS ")) line = "STATUS   : " + status;
      if (line.starts_with("STATFLAG")) line = "STATFLAG : " + flag;
      if (line.starts_with("BCHARGE")) line = "BCHARGE  : " + charge;
      if (line.starts_with("TIMELEFT")) line = "TIMELEFT : " + timeleft;
      if (line.starts_with("LINEV") && status != "ONLINE") line = "LINEV    : 0.0 Volts";
      r += line + "\n";
    }
    return r;
  };
  test::ApcupsdServer apcupsd(online);
  UpsSettings settings;
  settings.daemon = UpsDaemon::apcupsd;
  settings.port = apcupsd.port();
  UpsClient client(settings);
  std::vector<std::string> last;
  const auto reads = [&](const std::vector<std::string>& expected) {
    return test::eventually(
        [&] {
          const UpsAnswer a = client.read();
          last = a.figures ? all(ups_readings(UpsDaemon::apcupsd, *a.figures))
                           : std::vector<std::string>{a.error};
          return last == expected;
        },
        10s);
  };
  EXPECT_TRUE(reads({"online", "OFF", "100.0", "45.5", "18.0", "155.7", "230.0", "OFF"}))
      << testing::PrintToString(last);
  apcupsd.report(with("ONBATT", "0x05000010", "91.0 Percent", "38.2 Minutes"));
  EXPECT_TRUE(reads({"on-battery", "ON", "91.0", "38.2", "18.0", "155.7", "0.0", "OFF"}))
      << testing::PrintToString(last);
  apcupsd.report(with("ONBATT LOWBATT", "0x05000050", "8.0 Percent", "2.1 Minutes"));
  EXPECT_TRUE(reads({"low-battery", "ON", "8.0", "2.1", "18.0", "155.7", "0.0", "OFF"}))
      << testing::PrintToString(last);
  apcupsd.report(online);
  EXPECT_TRUE(reads({"online", "OFF", "100.0", "45.5", "18.0", "155.7", "230.0", "OFF"}))
      << testing::PrintToString(last);
  apcupsd.stop_master();
  EXPECT_TRUE(reads({"offline", "", "", "", "", "", "", ""})) << testing::PrintToString(last);
}

// A peer that answers what no UPS daemon says: each read ends within the limit with a fault, and
// an answer longer than any report is cut off rather than kept.
TEST(UpsClient, GarbageAndEndlessAnswersAreFaults) {
  struct Case {
    UpsDaemon daemon;
    std::string answer;
    const char* said;
    const char* user = "";
  };
  const Case cases[] = {
      // upsd itself takes any USERNAME and PASSWORD (it checks them at LOGIN, which reading does
      // not send); another server of the protocol may refuse them.
      {UpsDaemon::nut, "ERR ACCESS-DENIED\n", "login was refused (ERR ACCESS-DENIED): check [UPS]",
       "monitor"},
      {UpsDaemon::nut, "HTTP/1.1 400 Bad Request\r\n\r\n", "is not a list of variables"},
      {UpsDaemon::nut, "BEGIN LIST VAR ups\n" + std::string(70000, 'x'), "larger than any UPS"},
      {UpsDaemon::apcupsd, std::string("\x00\x05hello\x00\x00", 9), "holds no figure"},
      {UpsDaemon::apcupsd, std::string("\xff\xff") + std::string(70000, 'y'),
       "larger than any UPS"},
      {UpsDaemon::apcupsd, std::string("\x00\x40short"), "no answer within the limit"},
  };
  for (const Case& c : cases) {
    const int port = test::free_port();
    const int listener = test::listen_on(port, 4);
    // Answers the first request with the case's bytes, then holds the connection.
    std::thread peer([&] {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char request[256];
      (void)!::read(conn, request, sizeof request);
      (void)!::write(conn, c.answer.data(), c.answer.size());
      std::this_thread::sleep_for(600ms);
      ::close(conn);
    });
    UpsSettings settings;
    settings.daemon = c.daemon;
    settings.port = port;
    settings.name = "ups";
    settings.user = c.user;
    settings.password = "secret";
    settings.limit = 300ms;
    UpsClient client(settings);
    const UpsAnswer a = client.read();
    peer.join();
    ::close(listener);
    EXPECT_FALSE(a.figures);
    EXPECT_NE(a.error.find(c.said), std::string::npos) << a.error;
  }
}

// A daemon that takes the connection and never answers costs one limit, then an error.
TEST(UpsClient, ADaemonThatNeverAnswersIsAFaultWithinTheLimit) {
  const int port = test::free_port();
  test::Silent silent(port, false);
  for (const UpsDaemon daemon : {UpsDaemon::apcupsd, UpsDaemon::nut}) {
    UpsSettings settings;
    settings.daemon = daemon;
    settings.port = port;
    settings.limit = 300ms;
    UpsClient client(settings);
    const UpsAnswer a = client.read();
    EXPECT_FALSE(a.figures);
    EXPECT_NE(a.error.find("no answer within the limit"), std::string::npos) << a.error;
  }
}

// Home Assistant's rules for each UPS document, with and without statistics: the enum's options,
// the binary sensors' payloads and classes, the units of each class, and the energy as a total
// the energy dashboard takes whatever the statistics.
TEST(UpsDocuments, HomeAssistantsRules) {
  for (const bool statistics : {false, true}) {
    publish::DiscoveryOptions o;
    o.statistics = statistics;
    o.home_assistant = true;
    struct Expected {
      const char* name;
      const char* component;
      const char* unit;  // "-" for none
      const char* device_class;
      const char* state_class;  // with statistics
    };
    const Expected expected[] = {
        {"ups_status", "sensor", "-", "enum", ""},
        {"ups_on_battery", "binary_sensor", "-", "", ""},
        {"ups_battery", "sensor", "%", "battery", "measurement"},
        {"ups_runtime", "sensor", "min", "duration", "measurement"},
        {"ups_load", "sensor", "%", "", "measurement"},
        {"ups_power", "sensor", "W", "power", "measurement"},
        {"ups_energy", "sensor", "kWh", "energy", "total_increasing"},
        {"ups_input_voltage", "sensor", "V", "voltage", "measurement"},
        {"ups_replace_battery", "binary_sensor", "-", "problem", ""},
    };
    for (const Expected& e : expected) {
      const publish::Metric* m = publish::find_metric(e.name);
      ASSERT_NE(m, nullptr) << e.name;
      const std::string doc = publish::config_json("tower", e.name, o);
      SCOPED_TRACE(doc);
      const auto json = nlohmann::json::parse(doc);
      EXPECT_EQ(
          publish::Topics::for_host("tower").discovery_topic(e.name, m->look.kind),
          std::string("homeassistant/") + e.component + "/UnRAID/tower_" + e.name + "/config");
      EXPECT_EQ(json.value("unit_of_measurement", "-"), e.unit);
      const bool energy = std::string_view(e.name) == "ups_energy";
      // A number's class goes with statistics; the energy's, a word's or an ON/OFF's always.
      const bool classed =
          *e.device_class != '\0' && (statistics || energy || std::string_view(e.unit) == "-");
      EXPECT_EQ(json.value("device_class", ""), classed ? e.device_class : "");
      EXPECT_EQ(json.value("state_class", ""), statistics || energy ? e.state_class : "");
      if (std::string_view(e.component) == "binary_sensor") {
        EXPECT_EQ(json["payload_on"], "ON");
        EXPECT_EQ(json["payload_off"], "OFF");
      }
      if (std::string_view(e.name) == "ups_status") {
        EXPECT_EQ(json["options"],
                  nlohmann::json({"online", "on-battery", "low-battery", "offline"}));
      }
    }
  }
}

// The UPS metrics, in the order a cycle publishes them.
std::vector<const publish::Metric*> ups_metrics() {
  std::vector<const publish::Metric*> out;
  for (const publish::Metric& m : publish::metrics) {
    if (m.group == &publish::ups_group) out.push_back(&m);
  }
  return out;
}

// Where documents go before readings, the UPS's go with the first cycle and then once every
// two-minute period, its readings every cycle, each document before its reading; the processor's
// document still goes before each of its readings. Where documents are retained once per
// connection, the cycle sends none.
TEST(UpsDocuments, WithTheFirstCycleThenOncePerTwoMinutePeriod) {
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = on\nram = off\ngpu = off\n"
      "[UPS]\nsource = nut\n");
  const std::string definition_text =
      "BEGIN LIST VAR ups\nVAR ups ups.status \"OL\"\nVAR ups battery.charge \"100\"\n"
      "VAR ups ups.load \"18\"\nVAR ups ups.realpower.nominal \"900\"\nEND LIST VAR ups\n";
  std::string error;
  const std::optional<UpsFigures> figures = parse_nut_list(definition_text, "ups", error);
  ASSERT_TRUE(figures) << error;
  const publish::Topics topics = publish::Topics::for_host("tower");
  const std::string cpu_document = topics.discovery_topic("cpu");
  for (const bool each_reading : {true, false}) {
    SCOPED_TRACE(each_reading ? "documents before readings" : "documents retained");
    test::Recorder recorder;
    publish::Context ctx = test::recording_context(config, recorder);
    ctx.discovery_each_reading = each_reading;
    ctx.period_2_minutes = 2s;
    ctx.sources.cpu = [] { return Reading::of(12.5); };
    EnergyMeter energy;
    double seconds = 0;
    ctx.sources.ups = [&] {
      Readings r = ups_readings(UpsDaemon::nut, *figures);
      seconds += 2;
      r.values.emplace_back("ups_energy", energy.add(162.0, seconds));
      return r;
    };
    publish::CycleState state;
    std::size_t seen = 0;
    // One cycle: how many UPS documents it sent, each checked to come before its reading.
    const auto cycle = [&] {
      publish::cycle_2_seconds(ctx, state);
      const std::vector<test::Sent> sent = recorder.sent();
      const std::vector<test::Sent> mine(sent.begin() + static_cast<std::ptrdiff_t>(seen),
                                         sent.end());
      seen = sent.size();
      int documents = 0;
      for (const publish::Metric* m : ups_metrics()) {
        const std::string document = topics.discovery_topic(m->name, m->look.kind);
        const auto is = [](const std::string& topic) {
          return [&topic](const test::Sent& x) { return x.topic == topic; };
        };
        const auto doc = std::find_if(mine.begin(), mine.end(), is(document));
        const auto reading =
            std::find_if(mine.begin(), mine.end(), is(topics.state_topic(m->name)));
        EXPECT_NE(reading, mine.end()) << m->name << ": a reading every cycle";
        if (doc == mine.end()) continue;
        ++documents;
        EXPECT_LT(doc, reading) << m->name;
        EXPECT_EQ(doc->qos, 0) << m->name;
      }
      const auto cpu_documents = std::count_if(
          mine.begin(), mine.end(), [&](const test::Sent& x) { return x.topic == cpu_document; });
      EXPECT_EQ(cpu_documents, each_reading ? 1 : 0) << "the processor's, as before";
      return documents;
    };
    const int all = static_cast<int>(ups_metrics().size());
    ASSERT_EQ(all, 9);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cycle(), each_reading ? all : 0) << "the first cycle";
    const auto first_done = std::chrono::steady_clock::now();
    EXPECT_EQ(cycle(), 0);
    EXPECT_EQ(cycle(), 0);
    ASSERT_LT(std::chrono::steady_clock::now() - start, ctx.period_2_minutes)
        << "the machine stalled for a whole period: the cycles above proved nothing";
    std::this_thread::sleep_until(first_done + ctx.period_2_minutes + 20ms);
    EXPECT_EQ(cycle(), each_reading ? all : 0) << "a period after the first";
    EXPECT_EQ(cycle(), 0);
  }
}

// Against the real upsd, a real broker and the client as Home Assistant's switches set it up:
// the UPS's documents reach the broker before its first readings, not again with the next
// cycles, again a two-minute period later (shortened here), and again after a broker restart and
// after Home Assistant's birth message, sooner than the period would bring them: the client keeps
// them with the others and sends them again, each before its reading.
TEST(UpsDocuments, EachConnectionAndEachBirthBringsThemBeforeTheReadings) {
  test::NutServer nut(definition("OL", "100", "1800"));
  test::Broker broker;
  test::Subscriber sub(broker.port());
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = on\n[USAGE]\ncpu = on\nram = off\ngpu = off\n"
      "[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\ndisks = off\ndocker_count = off\n"
      "[HOMEASSISTANT]\ndevice = on\n[UPS]\nsource = nut\nport = " +
      std::to_string(nut.port()) + "\nname = dummy\n");
  publish::HomeAssistant ha;
  ha.device = true;
  const publish::DiscoveryOptions options = publish::discovery_options(ha, "1.0", "");
  const publish::Topics topics = publish::Topics::for_host("tower");
  publish::BrokerSettings connection = test::local_broker(broker.port());
  publish::prepare_connection(connection, config, topics, ha, options);
  ASSERT_TRUE(connection.follow_documents);
  publish::MqttClient client(connection);
  client.start_serving();
  std::thread loop([&] { client.run_loop(); });

  UpsSettings settings;
  settings.daemon = UpsDaemon::nut;
  settings.port = nut.port();
  settings.name = "dummy";
  UpsClient ups(settings);
  publish::Context ctx;
  ctx.config = &config;
  ctx.topics = topics;
  ctx.client = &client;
  ctx.discovery = options;
  ctx.period_2_seconds = 200ms;
  ctx.period_2_minutes = 10s;
  ctx.sources.cpu = [] { return cpu_usage("/proc", 100ms); };
  ctx.sources.begin_2_seconds = [&] { ups.request(); };
  ctx.sources.ups = [&] {
    const UpsAnswer a = ups.read();
    if (a.ups_lost) return ups_offline();
    return a.figures ? ups_readings(UpsDaemon::nut, *a.figures) : Readings{{}, a.error};
  };
  testing::internal::CaptureStderr();
  publish::start_threads(ctx);

  const std::string status_document = topics.discovery_topic("ups_status", publish::Kind::choice);
  using Clock = std::chrono::steady_clock;
  const auto count = [&](const std::string& topic) {
    std::size_t n = 0;
    for (const test::Message& m : sub.messages()) n += m.topic == topic;
    return n;
  };
  // When the newest document of `topic` arrived.
  const auto last_at = [&](const std::string& topic) {
    Clock::time_point at{};
    for (const test::Message& m : sub.messages()) {
      if (m.topic == topic) at = m.at;
    }
    return at;
  };
  // From message `from` on: each UPS document there, and the first reading after it.
  const auto documents_then_readings = [&](std::size_t from, const std::string& when) {
    ASSERT_TRUE(sub.wait_until(
        [&](const std::vector<test::Message>& m) {
          for (const publish::Metric* x : ups_metrics()) {
            const int doc = test::find(m, topics.discovery_topic(x->name, x->look.kind), from);
            if (doc < 0 || test::find(m, topics.state_topic(x->name), doc) < 0) return false;
          }
          return true;
        },
        10s))
        << when;
  };

  documents_then_readings(0, "the first cycle");
  {
    // None of the first readings came before its document.
    const std::vector<test::Message> m = sub.messages();
    for (const publish::Metric* x : ups_metrics()) {
      EXPECT_LT(test::find(m, topics.discovery_topic(x->name, x->look.kind)),
                test::find(m, topics.state_topic(x->name)))
          << x->name;
    }
  }
  const Clock::time_point first = last_at(status_document);
  // Several cycles on, within the period: readings, the processor's documents, no UPS document.
  const std::size_t readings_then = count(topics.state_topic("ups_status"));
  const std::size_t cpu_documents_then = count(topics.discovery_topic("cpu"));
  ASSERT_TRUE(test::eventually(
      [&] { return count(topics.state_topic("ups_status")) >= readings_then + 5; }, 10s));
  ASSERT_TRUE(sub.caught_up());
  ASSERT_LT(Clock::now() - first, ctx.period_2_minutes) << "stalled past the period";
  for (const publish::Metric* x : ups_metrics()) {
    EXPECT_EQ(count(topics.discovery_topic(x->name, x->look.kind)), 1u) << x->name;
  }
  EXPECT_GE(count(topics.discovery_topic("cpu")), cpu_documents_then + 5)
      << "the processor's document goes before each of its readings";

  // The period over, they go again, before that cycle's readings.
  std::size_t from = sub.messages().size();
  documents_then_readings(from, "a period after the first");
  const Clock::time_point second = last_at(status_document);
  EXPECT_GE(second - first, ctx.period_2_minutes - 500ms);
  EXPECT_LT(second - first, ctx.period_2_minutes + 3s);

  // A broker restart: the client's kept documents go out again on the new connection.
  ASSERT_TRUE(sub.caught_up());
  broker.stop();
  ASSERT_TRUE(test::eventually([&] { return !client.connected(); }, 10s));
  from = sub.messages().size();
  broker.start();
  ASSERT_TRUE(test::eventually([&] { return client.connected(); }, 15s));
  documents_then_readings(from, "after the broker's restart");
  EXPECT_LT(last_at(status_document) - second, ctx.period_2_minutes - 1s)
      << "sent for the new connection, not by the period";

  // Home Assistant's birth: the documents again, then the readings.
  ASSERT_TRUE(sub.caught_up());
  from = sub.messages().size();
  const Clock::time_point asked = Clock::now();
  ASSERT_TRUE(test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port()) +
                          " -t homeassistant/status -m online"));
  documents_then_readings(from, "after Home Assistant's birth");
  EXPECT_LT(last_at(status_document) - asked, 3s);
  EXPECT_LT(last_at(status_document) - second, ctx.period_2_minutes - 500ms)
      << "sent for the birth, not by the period";

  publish::stop_threads();
  const std::string said = testing::internal::GetCapturedStderr();
  client.request_stop();
  loop.join();
  EXPECT_EQ(said.find("UPS"), std::string::npos) << said;
}

// The real binary reading the real upsd: every UPS payload each two-second cycle, a power cut
// within a cycle of the driver seeing it, upsd stopped and back with one line each way.
TEST(UpsEndToEnd, FromUpsdToTheWire) {
  test::NutServer nut(definition("OL", "100", "1800"));
  test::Broker broker;
  test::Subscriber sub(broker.port());
  test::ServiceConfig c;
  c.port = broker.port();
  c.temperature_cpu = c.temperature_gpu = "off";
  c.disks = c.docker_count = "off";
  c.extra = "[UPS]\nsource = nut\nport = " + std::to_string(nut.port()) + "\nname = dummy\n";
  test::Service service(c, {{"nvidia-smi", "echo 37"}});
  const std::string p = "UnRAID/" + app::host_name() + "/";
  const auto last = [&](const std::string& metric) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const auto& m : sub.messages()) {
      if (m.topic == p + metric) found = m.payload;
    }
    return found;
  };
  // The cycle's last UPS reading: the whole cycle has arrived.
  ASSERT_TRUE(test::eventually(
      [&] { return last("ups_status") == "online" && last("ups_replace_battery").has_value(); },
      15s))
      << service.process().err();
  EXPECT_EQ(last("ups_on_battery"), "OFF");
  EXPECT_EQ(last("ups_battery"), "100.0");
  EXPECT_EQ(last("ups_runtime"), "30.0");
  EXPECT_EQ(last("ups_power"), "162.0");
  EXPECT_EQ(last("ups_input_voltage"), "230.0");
  EXPECT_EQ(last("ups_replace_battery"), "OFF");
  EXPECT_TRUE(last("ups_energy").has_value());
  ASSERT_TRUE(sub.wait_until(
      [&](const auto& m) {
        return std::any_of(m.begin(), m.end(), [&](const test::Message& x) {
          return x.topic ==
                 "homeassistant/sensor/UnRAID/" + app::host_name() + "_ups_energy/config";
        });
      },
      5s));
  // An ON/OFF reading's document goes where Home Assistant makes a binary sensor of it.
  const std::vector<test::Message> seen = sub.messages();
  for (const auto& m : seen) {
    EXPECT_NE(m.topic,
              "homeassistant/sensor/UnRAID/" + app::host_name() + "_ups_on_battery/config");
  }
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const auto& m) {
    return m.topic ==
           "homeassistant/binary_sensor/UnRAID/" + app::host_name() + "_ups_on_battery/config";
  }));

  nut.define(definition("OB DISCHRG", "91", "1500"));
  // The driver's poll (2 s), then the service's next cycle.
  EXPECT_TRUE(test::eventually([&] { return last("ups_on_battery") == "ON"; }, 8s));
  EXPECT_EQ(last("ups_status"), "on-battery");

  nut.stop_upsd();
  EXPECT_TRUE(test::eventually([&] { return last("ups_status") == ""; }, 8s));
  EXPECT_EQ(last("ups_battery"), "");
  nut.start_upsd();
  EXPECT_TRUE(test::eventually([&] { return last("ups_status") == "on-battery"; }, 10s));
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "ombrin: UPS: upsd at 127.0.0.1:" + std::to_string(nut.port())),
            1)
      << said;
  EXPECT_EQ(test::occurrences(said, "ombrin: UPS: working again"), 1) << said;
}

// The GPU tool hanging until its limit holds back nothing of the two-second cycle: the UPS going
// on battery reaches the broker within a cycle, each cycle comes on time, and one tool at a time
// runs, killed at its limit.
TEST(UpsEndToEnd, APowerCutIsSeenWithinACycleWhileTheGpuToolHangs) {
  test::NutServer nut(definition("OL", "100", "1800"));
  test::Broker broker;
  test::Subscriber sub(broker.port());
  test::ServiceConfig c;
  c.port = broker.port();
  c.temperature_cpu = c.temperature_gpu = "off";
  c.disks = c.docker_count = "off";
  c.extra = "[UPS]\nsource = nut\nport = " + std::to_string(nut.port()) + "\nname = dummy\n";
  test::Service service(c, {{"nvidia-smi", "sleep 60"}});
  const std::string topic = "UnRAID/" + app::host_name() + "/ups_status";
  const auto arrivals = [&](const std::string& payload) {
    std::vector<std::chrono::steady_clock::time_point> out;
    for (const auto& m : sub.messages()) {
      if (m.topic == topic && m.payload == payload) out.push_back(m.at);
    }
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return arrivals("online").size() >= 2; }, 15s))
      << service.process().err();
  // What upsd says is read by the test as the service reads it: the moment the cut is known.
  UpsSettings settings;
  settings.daemon = UpsDaemon::nut;
  settings.port = nut.port();
  settings.name = "dummy";
  UpsClient watcher(settings);
  const std::string marker = service.dir().path().string();
  const auto tools = [&] {
    const auto r = test::shell_output("pgrep -f '" + marker + "/tools/nvidia-sm[i]' | wc -l");
    return std::stoi(r.empty() ? "0" : r);
  };
  int most_tools = 0;
  for (int cut = 0; cut < 3; ++cut) {
    const bool on_battery = cut % 2 == 0;
    nut.define(definition(on_battery ? "OB DISCHRG" : "OL", on_battery ? "91" : "100", "1500"));
    std::chrono::steady_clock::time_point known;
    ASSERT_TRUE(test::eventually(
        [&] {
          most_tools = std::max(most_tools, tools());
          const UpsAnswer a = watcher.read();
          known = std::chrono::steady_clock::now();
          if (!a.figures) return false;
          const auto status = a.figures->find("ups.status");
          return status != a.figures->end() && status->second.starts_with(on_battery ? "OB" : "OL");
        },
        10s));
    const std::size_t before = arrivals(on_battery ? "on-battery" : "online").size();
    ASSERT_TRUE(test::eventually(
        [&] {
          most_tools = std::max(most_tools, tools());
          return arrivals(on_battery ? "on-battery" : "online").size() > before;
        },
        12s));
    // A cycle is its one-second CPU sample and its two-second sleep; the tool's limit is ten.
    EXPECT_LT(arrivals(on_battery ? "on-battery" : "online").back() - known, 4500ms)
        << "cut " << cut;
  }
  // Every cycle came on time, across the tool's limit and the run after it.
  std::vector<std::chrono::steady_clock::time_point> all;
  for (const auto& m : sub.messages()) {
    if (m.topic == topic) all.push_back(m.at);
  }
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i] - all[i - 1], 4500ms) << i;
  EXPECT_EQ(most_tools, 1) << "one tool at a time";
  EXPECT_TRUE(test::eventually(
      [&] {
        return service.process().err().find("nvidia-smi did not finish within its time limit") !=
               std::string::npos;
      },
      15s))
      << service.process().err();
  EXPECT_EQ(test::occurrences(service.process().err(), "time limit"), 1) << service.process().err();
}

// The two-second cycle sends the UPS's request before its processor sample and takes the answer
// after it: the answer is waiting when the worker wakes from the sample, instead of the worker
// sleeping once more for it. A stand-in upsd notes, with the kernel's own time of arrival, when
// each request came; the cycle's reads of /proc/stat (a fixture root) are timed from its worker.
TEST(UpsRequestAhead, SentBeforeTheProcessorSampleAndTakenAfterIt) {
  const int port = test::free_port();
  const int listener = test::listen_on(port, 4);
  std::mutex mutex;
  std::vector<std::chrono::system_clock::time_point> requests;
  std::thread upsd([&] {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int on = 1;
    ::setsockopt(conn, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const std::string answer =
        "BEGIN LIST VAR ups\nVAR ups ups.status \"OL\"\nVAR ups battery.charge \"87\"\n"
        "END LIST VAR ups\n";
    for (;;) {
      char request[256];
      char control[CMSG_SPACE(sizeof(timespec))];
      iovec io{request, sizeof request};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (::recvmsg(conn, &m, 0) <= 0) break;
      // A request without the kernel's time counts as one that came too late.
      auto when = std::chrono::system_clock::time_point::max();
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec t;
          std::memcpy(&t, CMSG_DATA(c), sizeof t);
          when = std::chrono::system_clock::time_point(
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
        }
      }
      {
        std::lock_guard lock(mutex);
        requests.push_back(when);
      }
      (void)!::write(conn, answer.data(), answer.size());
    }
    ::close(conn);
  });

  test::TempDir proc;
  proc.write("stat", test::read_text(test::fixture("proc/idle/stat")));
  UpsSettings settings;
  settings.daemon = UpsDaemon::nut;
  settings.port = port;
  std::optional<UpsClient> client(std::in_place, settings);
  const config::Config config = config::Config::parse(
      "[MQTT]\nsend_discovery = off\n[USAGE]\ncpu = on\nram = off\ngpu = off\n"
      "[UPS]\nsource = nut\n");
  test::Recorder recorder;
  publish::Context ctx;
  ctx.config = &config;
  ctx.topics = publish::Topics::for_host("tower");
  ctx.client = &recorder;
  std::vector<
      std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>>
      samples;
  ctx.sources.cpu = [&] {
    const auto start = std::chrono::system_clock::now();
    const Reading r = cpu_usage(proc.path().string(), 200ms);
    samples.emplace_back(start, std::chrono::system_clock::now());
    return r;
  };
  ctx.sources.begin_2_seconds = [&] { client->request(); };
  ctx.sources.ups = [&] {
    const UpsAnswer a = client->read();
    EXPECT_TRUE(a.error.empty()) << a.error;
    return a.figures ? ups_readings(UpsDaemon::nut, *a.figures) : Readings{{}, a.error};
  };
  // A first read connects, before the kernel is asked for the times: they are only taken once
  // the stand-in has its connection, and the kernel turns them on a moment later.
  ASSERT_TRUE(client->read().figures);
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mutex);
    requests.clear();
  }
  publish::CycleState state;
  for (int i = 0; i < 3; ++i) publish::cycle_2_seconds(ctx, state);
  client.reset();
  upsd.join();
  ::close(listener);

  ASSERT_EQ(requests.size(), 3u) << "one request a cycle";
  ASSERT_EQ(samples.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_LT(requests[i], samples[i].first) << "cycle " << i;
    if (i > 0) {
      EXPECT_GT(requests[i], samples[i - 1].second) << "cycle " << i;
    }
  }
  // Each cycle's readings are of its own answer, after its sample.
  std::vector<std::string> states;
  for (const test::Sent& s : recorder.sent()) {
    if (s.topic == "UnRAID/tower/cpu" || s.topic == "UnRAID/tower/ups_battery") {
      states.push_back(s.topic.substr(13) + "=" + s.payload);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"cpu=0.0", "ups_battery=87.0", "cpu=0.0",
                                              "ups_battery=87.0", "cpu=0.0", "ups_battery=87.0"}));
}

// With the request sent ahead, each fault is what it was with request and answer together, and
// costs no more than one limit at each step: a daemon that refuses is not asked twice, one that
// never answers is given up at the limit, garbage is refused, and a daemon that closes the held
// connection between cycles (it restarted) is asked again on a new one.
TEST(UpsRequestAhead, FaultsAsWithTheRequestAndAnswerTogether) {
  using Clock = std::chrono::steady_clock;
  UpsSettings settings;
  settings.daemon = UpsDaemon::nut;
  settings.limit = 300ms;
  const auto ahead = [](UpsClient& client, Clock::duration& took) {
    const auto start = Clock::now();
    client.request();
    const UpsAnswer a = client.read();
    took = Clock::now() - start;
    return a;
  };
  Clock::duration took{};

  settings.port = test::free_port();
  {
    UpsClient client(settings);
    const UpsAnswer refused = ahead(client, took);
    EXPECT_FALSE(refused.figures);
    EXPECT_NE(refused.error.find("upsd at 127.0.0.1:" + std::to_string(settings.port)),
              std::string::npos)
        << refused.error;
    EXPECT_LT(took, 300ms);
  }
  {
    test::Silent silent(settings.port, false);
    UpsClient client(settings);
    const UpsAnswer mute = ahead(client, took);
    EXPECT_FALSE(mute.figures);
    EXPECT_NE(mute.error.find("no answer within the limit"), std::string::npos) << mute.error;
    EXPECT_LT(took, 600ms) << "one limit for the answer";
  }

  // Answers each request with `answer`, closing the connection after each when `close_each`.
  const auto daemon = [](int listener, std::string answer, bool close_each, int requests) {
    return std::thread([=] {
      int conn = -1;
      for (int i = 0; i < requests; ++i) {
        if (conn < 0) conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        char request[256];
        if (::read(conn, request, sizeof request) <= 0) {
          ::close(conn);
          conn = -1;
          --i;
          continue;
        }
        (void)!::write(conn, answer.data(), answer.size());
        if (close_each) {
          ::close(conn);
          conn = -1;
        }
      }
      if (conn >= 0) ::close(conn);
    });
  };
  {
    settings.port = test::free_port();
    const int listener = test::listen_on(settings.port, 4);
    std::thread peer = daemon(listener, "HTTP/1.1 400 Bad Request\r\n\r\n", false, 1);
    UpsClient client(settings);
    const UpsAnswer garbage = ahead(client, took);
    peer.join();
    ::close(listener);
    EXPECT_FALSE(garbage.figures);
    EXPECT_NE(garbage.error.find("is not a list of variables"), std::string::npos) << garbage.error;
  }
  {
    settings.port = test::free_port();
    settings.name = "ups";
    const int listener = test::listen_on(settings.port, 4);
    std::thread peer = daemon(
        listener, "BEGIN LIST VAR ups\nVAR ups ups.status \"OL\"\nEND LIST VAR ups\n", true, 3);
    UpsClient client(settings);
    for (int cycle = 0; cycle < 3; ++cycle) {
      const UpsAnswer a = ahead(client, took);
      EXPECT_TRUE(a.figures) << "cycle " << cycle << ": " << a.error;
      // The daemon's close reaches the client before its next request.
      std::this_thread::sleep_for(50ms);
    }
    peer.join();
    ::close(listener);
  }
}

TEST(UpsSettingsAtStart, BadValuesAreRefusedWithTheOtherSwitches) {
  test::Broker broker;
  test::expect_refused_at_start(
      broker.port(), "UPS",
      {
          {"source = eaton\n",
           "section [UPS], key 'source': 'eaton' is not a UPS daemon; write "
           "apcupsd, nut or off"},
          {"source = nut\nport = 0\n", "key 'port': '0' is not a port number from 1 to 65535"},
          {"source = apcupsd\nport = 70000\n", "key 'port': '70000' is not a port number"},
          {"source = nut\nhost =\n", "key 'host': '' is empty"},
          {"source = nut\nname = my ups\n", "key 'name': 'my ups' is not a UPS name"},
          {"source = nut\npass = two words\n", "key 'pass': '(hidden)' holds a blank"},
      },
      "two words");
}

}  // namespace
}  // namespace ombrin::readings
