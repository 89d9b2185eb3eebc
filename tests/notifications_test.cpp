// Unraid's notifications, the server's health from var.ini and the array's readings between
// cycles: the files' parsers over fixtures in both of Unraid's forms, the documents against Home
// Assistant's rules, the events kept while the broker is away, and the real binary watching real
// folders with a real broker.
#include "readings/unraid/notifications.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "app/startup.hpp"
#include "home_assistant/discovery.hpp"
#include "mqtt/outbox.hpp"
#include "publish/metrics.hpp"
#include "publish/state_watch.hpp"
#include "readings/unraid/emhttp.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path notification_fixtures = test::fixture("");

// Each notification of the fixture folders as Unraid wrote it: quoted (7.2.1 and later) and bare
// (before), in unread/ and in archive/.
TEST(NotificationFiles, BothFormsAsUnraidWritesThem) {
  struct Case {
    const char* file;
    long long timestamp;
    const char* event;
    const char* subject;
    const char* description;
    const char* importance;
    const char* link;
  };
  const Case cases[] = {
      {"unread/Unraid_Parity_check_1734300000.notify", 1734300000, "Unraid Parity check",
       "Notice [TOWER] - Parity check finished (0 errors)",
       "Duration: 14 hours, 2 minutes, 11 seconds. Average speed: 158.3 MB/s", "normal", "/Main"},
      {"unread/Unraid_Disk_3_SMART_health_5_1734303600.notify", 1734303600,
       "Unraid Disk 3 SMART health [5]",
       "Warning [TOWER] - reallocated sector ct is 8 \"=\" key=value",
       "WDC_WD80EFAX-68KNBN0_VAJ1A2B3 (sdd)", "warning", "/Main/Settings/Device?name=disk3"},
      {"unread/Unraid_array_errors_1734307200.notify", 1734307200, "Unraid array errors",
       "Alert [TOWER] - Disk 2 in error state (disk dsbl)", "", "alert", "/Main"},
      {"unread/Unraid_Status_1702573200.notify", 1702573200, "Unraid Status",
       "Warning [TOWER] - Cache disk is hot (52 C)",
       "Samsung_SSD_970_EVO_Plus_1TB_S4EWNX0R123456 (nvme0n1)", "warning", "/Dashboard"},
      {"archive/Unraid_Parity_check_1734210000.notify", 1734210000, "Unraid Parity check",
       "Notice [TOWER] - Parity check finished (0 errors)",
       "Duration: 14 hours, 5 minutes, 2 seconds. Average speed: 157.8 MB/s", "normal", ""},
      {"archive/Docker_plex_ab12cd34_1702400000.notify", 1702400000, "Docker - plex [ab12cd34]",
       "Notice [TOWER] - Docker update", "A new version of plex is available", "normal", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string why;
    const auto n =
        read_notification((notification_fixtures / "notifications" / c.file).string(), why);
    ASSERT_TRUE(n) << why;
    EXPECT_EQ(n->timestamp, c.timestamp);
    EXPECT_EQ(n->event, c.event);
    EXPECT_EQ(n->subject, c.subject);
    EXPECT_EQ(n->description, c.description);
    EXPECT_EQ(n->importance, c.importance);
    EXPECT_EQ(n->link, c.link);
  }
  std::string why;
  const auto names =
      notification_files((notification_fixtures / "notifications/unread").string(), why);
  ASSERT_TRUE(names) << why;
  EXPECT_EQ(names->size(), 4u) << "README.txt is not a notification";
}

// A file caught while it is written is not yet a notification; nor is something else.
TEST(NotificationFiles, HalfWrittenAndForeignFiles) {
  struct Case {
    const char* name;
    std::string text;
    const char* why;  // empty: it parses
  };
  const Case cases[] = {
      {"cut mid-line", "timestamp=1734300000\nevent=\"Unraid Status\"\nsubject=\"Hal", "not ended"},
      {"cut after a line, before importance",
       "timestamp=1734300000\nevent=\"Unraid Status\"\nsubject=\"Half\"\n", "no importance"},
      {"cut inside an escaped quote", "timestamp=1\nsubject=\"a \\\"\nimportance=\"alert\"\n",
       "not key=\"value\""},
      {"no timestamp", "event=\"x\"\nimportance=\"normal\"\n", "no timestamp"},
      {"a timestamp that is no number", "timestamp=soon\nimportance=normal\n", "no timestamp"},
      {"not key=value at all", "hello world\n", "not key=\"value\""},
      {"a backslash kept by its escape", "timestamp=1\nsubject=\"C:\\\\tmp\"\nimportance=alert\n",
       ""},
      {"CRLF line ends", "timestamp=1\r\nimportance=\"normal\"\r\n", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto n = parse_notification(c.text, why);
    EXPECT_EQ(n.has_value(), *c.why == '\0') << c.name << ": " << why;
    if (*c.why != '\0') {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
  }
  std::string why;
  const auto kept =
      parse_notification("timestamp=1\nsubject=\"C:\\\\tmp\"\nimportance=alert\n", why);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->subject, "C:\\tmp");
}

// Neither a file beyond any notification's size nor a pipe in a file's place holds up the reader.
TEST(NotificationFiles, ALargerFileOrAPipeIsNoNotification) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "Pipe_1.notify").c_str(), 0644), 0);
  std::string pipe_why;
  EXPECT_FALSE(read_notification((dir.path() / "Pipe_1.notify").string(), pipe_why));
  EXPECT_NE(pipe_why.find("not a regular file"), std::string::npos) << pipe_why;
  const auto path =
      dir.write("Big_1.notify",
                "timestamp=1\nimportance=normal\ndescription=" + std::string(70000, 'x') + "\n");
  std::string why;
  EXPECT_FALSE(read_notification(path.string(), why));
  EXPECT_NE(why.find("larger than 65536 bytes"), std::string::npos) << why;
}

// emhttp quotes every value of its own files: there a bare value is a line cut after its `=`.
TEST(StateFileValues, BareOnlyWhereAsked) {
  std::string why;
  EXPECT_FALSE(parse_state_file("mdState=\"STARTED\"\nmdResyncPos=\n", why));
  EXPECT_TRUE(parse_state_file("mdState=\"STARTED\"\nmdResyncPos=\n", why, true)) << why;
  const auto escaped = parse_state_file("comment=\"say \\\"hi\\\" \\\\ bye\"\n", why);
  ASSERT_TRUE(escaped) << why;
  EXPECT_EQ(*escaped->sections.front().find("comment"), "say \"hi\" \\ bye");
}

// The health of the server from a whole var.ini: the mover, safe mode, unmountable disks and the
// version, beside a server where all is well.
TEST(HealthReadings, FromVarIni) {
  struct Case {
    const char* dir;
    const char* version;
    const char* mover;
    const char* safe_mode;
    long long unmountable;
  };
  const Case cases[] = {
      {"mover_safe_mode", "7.2.2", "ON", "ON", 2},
      {"dual_parity", "6.12.14", "OFF", "OFF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const Readings r = read_array((notification_fixtures / "emhttp" / c.dir).string());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(std::get<std::string>(r.get("unraid_version").value), c.version);
    EXPECT_EQ(std::get<std::string>(r.get("mover_active").value), c.mover);
    EXPECT_EQ(std::get<std::string>(r.get("safe_mode").value), c.safe_mode);
    EXPECT_EQ(std::get<long long>(r.get("unmountable_disks").value), c.unmountable);
  }
  // Unraid 6.9 writes the same keys.
  std::string why;
  const auto var = parse_state_file(
      "version=\"6.9.2\"\nsafeMode=\"maybe\"\nfsNumUnmountable=\"-1\"\nmdState=\"STOPPED\"\n", why);
  ASSERT_TRUE(var) << why;
  const Readings odd = array_readings(*var, Reading::of(0LL));
  EXPECT_NE(odd.get("safe_mode").error.find("no yes or no for safeMode"), std::string::npos);
  EXPECT_NE(odd.get("mover_active").error.find("shareMoverActive"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(odd.get("unmountable_disks").value));
}

// Home Assistant's rules for the new documents: the event entity's types and no template (its
// payload is the JSON Home Assistant reads the type from), the diagnostic version, the binary
// sensors' classes.
TEST(NotificationDocuments, HomeAssistantsRules) {
  publish::DiscoveryOptions o;
  o.home_assistant = true;
  o.device = true;
  const publish::Topics topics = publish::Topics::for_host("tower");
  struct Expected {
    const char* name;
    const char* component;
    const char* device_class;
    const char* category;
  };
  const Expected expected[] = {
      {"notification", "event", "", ""},
      {"notifications_unread", "sensor", "", ""},
      {"unraid_version", "sensor", "", "diagnostic"},
      {"mover_active", "binary_sensor", "running", ""},
      {"safe_mode", "binary_sensor", "problem", ""},
      {"unmountable_disks", "sensor", "", ""},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const publish::Metric* m = publish::find_metric(e.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(topics.discovery_topic(e.name, m->look.kind),
              std::string("homeassistant/") + e.component + "/UnRAID/tower_" + e.name + "/config");
    const auto doc = nlohmann::json::parse(publish::config_json("tower", e.name, o));
    EXPECT_EQ(doc.value("device_class", ""), e.device_class);
    EXPECT_EQ(doc.value("entity_category", ""), e.category);
    EXPECT_EQ(doc["state_topic"], std::string("UnRAID/tower/") + e.name);
    EXPECT_TRUE(doc.contains("device"));
    if (std::string_view(e.component) == "event") {
      EXPECT_EQ(doc["event_types"], nlohmann::json({"normal", "warning", "alert"}));
      EXPECT_FALSE(doc.contains("value_template"));
      EXPECT_FALSE(doc.contains("unit_of_measurement"));
      EXPECT_FALSE(doc.contains("state_class"));
    } else {
      EXPECT_EQ(doc["value_template"], "{{ value if value else None }}");
    }
    if (std::string_view(e.component) == "binary_sensor") {
      EXPECT_EQ(doc["payload_on"], "ON");
      EXPECT_EQ(doc["payload_off"], "OFF");
    }
  }
}

TEST(NotificationEvent, ThePayload) {
  Notification n;
  n.timestamp = 1734303600;
  n.event = "Unraid Disk 3 SMART health [5]";
  n.subject = "8 \"=\" key=value \xff";
  n.importance = "warning";
  n.link = "/Main";
  EXPECT_EQ(publish::notification_json(n, "warning"),
            "{\"event_type\": \"warning\", \"event\": \"Unraid Disk 3 SMART health [5]\", "
            "\"subject\": \"8 \\\"=\\\" key=value \\ufffd\", \"description\": \"\", \"link\": "
            "\"/Main\", \"timestamp\": \"2024-12-15T23:00:00+00:00\"}");
}

// Events are kept, every one in order, until the broker acknowledges them: handed over once on a
// connection, again on the next when unacknowledged, and never more than the bound, whether they
// are on their way or not.
TEST(OutboxEvents, KeptInOrderUntilAcknowledged) {
  publish::Outbox o({});
  EXPECT_TRUE(o.add_event("t", "1"));
  EXPECT_TRUE(o.add_event("t", "2"));
  o.publish("t", "reading", 1, false);
  std::vector<std::string> sent;
  int mid = 0;
  const auto hand_over = [&] {
    o.hand_over_pending([&](const std::string& t, const std::string& p, bool retain) {
      sent.push_back(t + p + (retain ? "/r" : ""));
      return ++mid;
    });
  };
  hand_over();
  EXPECT_EQ(sent, (std::vector<std::string>{"t1", "t2"}));
  sent.clear();
  hand_over();
  EXPECT_TRUE(sent.empty()) << "on their way already";
  o.acknowledged(1);
  o.connection_lost();
  hand_over();
  EXPECT_EQ(sent, (std::vector<std::string>{"t2"})) << "the unacknowledged one, again";
  o.acknowledged(mid);
  EXPECT_EQ(o.pending_count(), 0u);

  // A failed link keeps it for the next hand-over; a refusal by the library forgets it.
  EXPECT_TRUE(o.add_event("t", "3"));
  o.hand_over_pending([](const std::string&, const std::string&, bool) { return 0; });
  EXPECT_TRUE(o.has_unsent());
  o.hand_over_pending([](const std::string&, const std::string&, bool) { return -1; });
  EXPECT_EQ(o.pending_count(), 0u);

  for (std::size_t i = 0; i < publish::Outbox::most_events; ++i) {
    ASSERT_TRUE(o.add_event("t", std::to_string(i)));
  }
  EXPECT_FALSE(o.add_event("t", "one too many"));
  hand_over();
  EXPECT_FALSE(o.add_event("t", "still too many")) << "those on their way count";
  o.acknowledged(mid);
  EXPECT_TRUE(o.add_event("t", "room again"));

  // Large events fill the bytes' bound long before the count's.
  publish::Outbox large({});
  const std::string payload(1 << 20, 'x');
  std::size_t taken = 0;
  while (large.add_event("t", payload)) ++taken;
  EXPECT_EQ(taken, publish::Outbox::most_event_bytes / payload.size() - 1);
}

// The real binary over a real notifications folder and a real broker.
class NotificationsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(notification_fixtures / "notifications", root.path() / "notifications",
             fs::copy_options::recursive);
    c.port = broker.port();
    c.usage_cpu = c.usage_ram = c.usage_gpu = "off";
    c.temperature_cpu = c.temperature_gpu = "off";
    c.disks = c.docker_count = "off";
    c.extra = "[UNRAID]\nnotifications = on\nnotifications_dir = " +
              (root.path() / "notifications").string() + "\n";
  }
  std::string topic(const std::string& metric) const { return p + metric; }
  std::vector<test::Message> on(const std::string& metric) const {
    std::vector<test::Message> out;
    for (const auto& m : sub.messages()) {
      if (m.topic == p + metric) out.push_back(m);
    }
    return out;
  }
  bool count_is(const std::string& n, std::chrono::milliseconds limit = 5s) const {
    return test::eventually(
        [&] {
          const auto counts = on("notifications_unread");
          return !counts.empty() && counts.back().payload == n;
        },
        limit);
  }
  bool events_are(std::size_t n) const {
    return test::eventually([&] { return on("notification").size() >= n; }, 5s) &&
           on("notification").size() == n;
  }
  fs::path unread() const { return root.path() / "notifications/unread"; }
  // Written elsewhere, then renamed in, as Unraid's API moves files.
  void rename_in(const std::string& name, const std::string& text) const {
    const fs::path tmp = root.path() / "notifications" / (name + ".part");
    std::ofstream(tmp) << text;
    fs::rename(tmp, unread() / name);
  }

  test::TempDir root;
  test::Broker broker;
  test::Subscriber sub{broker.port()};
  test::ServiceConfig c;
  const std::string p = "UnRAID/" + app::host_name() + "/";
};

TEST_F(NotificationsEndToEnd, EachNewOneOnceAndTheCountAtOnce) {
  test::Service service(c);
  // Those there at start are counted, not sent.
  ASSERT_TRUE(count_is("4", 10s)) << service.process().err();
  ASSERT_TRUE(sub.caught_up());
  EXPECT_TRUE(on("notification").empty());

  rename_in("Unraid_Disk_3_SMART_health_5_1734303601.notify",
            test::read_text(notification_fixtures /
                            "notifications/unread/Unraid_Disk_3_SMART_health_5_1734303600.notify"));
  ASSERT_TRUE(events_are(1)) << service.process().err();
  const test::Message first = on("notification").back();
  EXPECT_EQ(first.qos, 1);
  EXPECT_FALSE(first.retain);
  const auto json = nlohmann::json::parse(first.payload);
  EXPECT_EQ(json, nlohmann::json::parse(R"j({"event_type": "warning",
      "event": "Unraid Disk 3 SMART health [5]",
      "subject": "Warning [TOWER] - reallocated sector ct is 8 \"=\" key=value",
      "description": "WDC_WD80EFAX-68KNBN0_VAJ1A2B3 (sdd)",
      "link": "/Main/Settings/Device?name=disk3", "timestamp": "2024-12-15T23:00:00+00:00"})j"));
  EXPECT_TRUE(count_is("5"));

  // A plain write of the form before 7.2.1.
  std::ofstream(unread() / "Unraid_Status_1702573300.notify")
      << "timestamp=1702573300\nevent=Unraid Status\nsubject=Alert [TOWER] - Disk 1 is hot\n"
         "description=ST8000VN004 (sdb)\nimportance=alert\nlink=/Main\n";
  ASSERT_TRUE(events_are(2)) << service.process().err();
  EXPECT_EQ(nlohmann::json::parse(on("notification").back().payload)["event_type"], "alert");

  // Cut mid-line, then completed: sent once, whole.
  const fs::path half = unread() / "Unraid_Status_1702573400.notify";
  std::ofstream(half) << "timestamp=1702573400\nevent=\"Unraid Status\"\nsubject=\"Notice [TOW";
  ASSERT_TRUE(count_is("7"));
  std::ofstream(half, std::ios::app) << "ER] - all well\"\nimportance=\"normal\"\n";
  ASSERT_TRUE(events_are(3)) << service.process().err();
  EXPECT_EQ(nlohmann::json::parse(on("notification").back().payload)["subject"],
            "Notice [TOWER] - all well");

  // An importance none of the three: sent as normal, said once.
  for (const char* name : {"Odd_1.notify", "Odd_2.notify"}) {
    rename_in(name, "timestamp=1\nevent=\"x\"\nsubject=\"" + std::string(name) +
                        "\"\nimportance=\"urgent\"\n");
  }
  ASSERT_TRUE(events_are(5)) << service.process().err();
  EXPECT_EQ(nlohmann::json::parse(on("notification").back().payload)["event_type"], "normal");
  EXPECT_EQ(test::occurrences(service.process().err(), "importance 'urgent'"), 1)
      << service.process().err();

  // Read: deleted, or moved to archive/.
  ASSERT_TRUE(count_is("9"));
  fs::remove(unread() / "Odd_1.notify");
  EXPECT_TRUE(count_is("8"));
  fs::rename(unread() / "Odd_2.notify", root.path() / "notifications/archive/Odd_2.notify");
  EXPECT_TRUE(count_is("7"));

  // The folder gone, then back: one line, then events again.
  fs::remove_all(unread());
  EXPECT_TRUE(count_is(""));
  fs::create_directory(unread());
  ASSERT_TRUE(count_is("0"));
  rename_in("Back_1.notify", "timestamp=2\nevent=\"e\"\nsubject=\"back\"\nimportance=\"normal\"\n");
  ASSERT_TRUE(events_are(6)) << service.process().err();
  EXPECT_EQ(nlohmann::json::parse(on("notification").back().payload)["subject"], "back");
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(
                said, "notifications_unread: " + unread().string() + ": No such file or directory"),
            1)
      << said;
  EXPECT_EQ(test::occurrences(said, "notifications_unread: working again"), 1) << said;
  // Each event went out once.
  std::set<std::string> payloads;
  for (const auto& m : on("notification")) EXPECT_TRUE(payloads.insert(m.payload).second);
}

// One that comes while the broker is away goes out when it is back.
TEST_F(NotificationsEndToEnd, KeptWhileTheBrokerIsAway) {
  auto early = std::make_unique<test::Subscriber>(broker.port());
  test::Service service(c);
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& m : early->messages()) {
          if (m.topic == topic("notifications_unread")) return true;
        }
        return false;
      },
      10s));
  early.reset();
  broker.stop();
  rename_in("Away_1.notify", "timestamp=3\nevent=\"e\"\nsubject=\"one\"\nimportance=\"alert\"\n");
  rename_in("Away_2.notify", "timestamp=4\nevent=\"e\"\nsubject=\"two\"\nimportance=\"alert\"\n");
  std::this_thread::sleep_for(500ms);
  broker.start();
  // The service tries again after a second; this subscriber is there before it.
  test::Subscriber after(broker.port());
  ASSERT_TRUE(after.wait_until(
      [&](const std::vector<test::Message>& m) {
        return std::count_if(m.begin(), m.end(), [&](const test::Message& x) {
                 return x.topic == topic("notification");
               }) >= 2;
      },
      15s))
      << service.process().err();
  std::vector<std::string> subjects;
  for (const auto& m : after.messages()) {
    if (m.topic == topic("notification")) {
      subjects.push_back(nlohmann::json::parse(m.payload)["subject"]);
    }
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"one", "two"}));
}

// Raised while the broker's host hangs (the broker frozen), then the broker replaced: the event
// went to the frozen broker and was never acknowledged, so it goes to the new one, once.
TEST_F(NotificationsEndToEnd, KeptUntilAcknowledgedWhenTheBrokerFreezesAndIsReplaced) {
  auto early = std::make_unique<test::Subscriber>(broker.port());
  test::Service service(c);
  ASSERT_TRUE(test::eventually(
      [&] {
        for (const auto& m : early->messages()) {
          if (m.topic == topic("notifications_unread")) return true;
        }
        return false;
      },
      10s));
  early.reset();
  broker.signal(SIGSTOP);
  rename_in("Frozen_1.notify",
            "timestamp=5\nevent=\"e\"\nsubject=\"frozen\"\nimportance=\"alert\"\n");
  // Seen within a second and written to the frozen broker's connection.
  std::this_thread::sleep_for(1500ms);
  broker.kill();
  broker.start();
  // The service tries again after a second; this subscriber is there before it.
  test::Subscriber after(broker.port());
  const auto events = [&] {
    std::vector<std::string> subjects;
    for (const auto& m : after.messages()) {
      if (m.topic == topic("notification")) {
        subjects.push_back(nlohmann::json::parse(m.payload)["subject"]);
      }
    }
    return subjects;
  };
  ASSERT_TRUE(test::eventually([&] { return !events().empty(); }, 15s)) << service.process().err();
  // Acknowledged now: neither the next cycles nor a later reconnection send it again.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(after.caught_up());
  EXPECT_EQ(events(), (std::vector<std::string>{"frozen"}));
  const std::string said = service.process().err();
  EXPECT_EQ(test::occurrences(said, "connection lost"), 1) << said;
  EXPECT_EQ(test::occurrences(said, "connection restored"), 1) << said;
}

// A burst of three thousand moved into unread/ at once, as Unraid's API moves files: each sent
// once, and the count right at the end. (What it costs is measured by bench/notification_burst.)
TEST_F(NotificationsEndToEnd, ABurstOfThreeThousandEachSentOnce) {
  test::Service service(c);
  ASSERT_TRUE(count_is("4", 10s)) << service.process().err();
  ASSERT_TRUE(sub.caught_up());
  constexpr int burst = 3000;
  const fs::path staging = root.path() / "staging";
  fs::create_directory(staging);
  for (int i = 1; i <= burst; ++i) {
    std::ofstream(staging / ("Burst_" + std::to_string(i) + ".notify"))
        << "timestamp=" << 1734300000 + i << "\nevent=\"Unraid Status\"\nsubject=\"burst " << i
        << "\"\nimportance=\"normal\"\n";
  }
  for (int i = 1; i <= burst; ++i) {
    const std::string name = "Burst_" + std::to_string(i) + ".notify";
    fs::rename(staging / name, unread() / name);
  }
  EXPECT_TRUE(test::eventually([&] { return on("notification").size() >= burst; }, 60s))
      << on("notification").size() << " events; " << service.process().err();
  std::set<std::string> subjects;
  for (const auto& m : on("notification")) {
    EXPECT_TRUE(subjects.insert(nlohmann::json::parse(m.payload)["subject"]).second) << m.payload;
  }
  EXPECT_EQ(subjects.size(), std::size_t{burst});
  EXPECT_TRUE(count_is(std::to_string(burst + 4)));
  EXPECT_EQ(service.process().err(), "");
}

// A symbolic link in unread/, whatever it points to, and a FIFO: refused without being opened,
// said once each, neither sent nor counted; a notification beside them still goes out.
TEST_F(NotificationsEndToEnd, ALinkOrAFifoInUnreadIsRefusedAndSaidOnce) {
  const fs::path outside = root.path() / "secret.notify";
  std::ofstream(outside) << "timestamp=5\nevent=\"e\"\nsubject=\"outside\"\nimportance=\"alert\"\n";
  fs::create_symlink(outside, unread() / "There_1.notify");
  test::Service service(c);
  ASSERT_TRUE(count_is("4", 10s)) << service.process().err();
  // Made elsewhere and moved in, as a file would come.
  fs::create_symlink(outside, root.path() / "notifications/Moved_2.notify");
  fs::rename(root.path() / "notifications/Moved_2.notify", unread() / "Moved_2.notify");
  ASSERT_EQ(::mkfifo((root.path() / "notifications/Pipe_3.notify").c_str(), 0644), 0);
  fs::rename(root.path() / "notifications/Pipe_3.notify", unread() / "Pipe_3.notify");
  rename_in("Real_4.notify", "timestamp=6\nevent=\"e\"\nsubject=\"real\"\nimportance=\"normal\"\n");
  ASSERT_TRUE(events_are(1)) << service.process().err();
  EXPECT_EQ(nlohmann::json::parse(on("notification").back().payload)["subject"], "real");
  EXPECT_TRUE(count_is("5"));
  // A rewrite of the link's target is no event of the link's either.
  std::ofstream(outside, std::ios::app) << "";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(on("notification").size(), 1u);
  const std::string err = service.process().err();
  for (const char* name : {"There_1.notify", "Moved_2.notify", "Pipe_3.notify"}) {
    EXPECT_EQ(test::occurrences(err, std::string("notification ") + name + ": refused"), 1)
        << name << ": " << err;
  }
  EXPECT_NE(err.find("There_1.notify: a symbolic link"), std::string::npos) << err;
  EXPECT_NE(err.find("Pipe_3.notify: not a regular file"), std::string::npos) << err;
  EXPECT_EQ(test::occurrences(err, "ombrin: "), 3) << err;
}

std::string count_inotify_descriptors(pid_t pid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
  }
  return std::to_string(n);
}

// var.ini rewritten: the array's readings within the second, not at the next cycle, and a
// flurry of rewrites costs one publication per ten seconds. Without the keys, no watch at all.
class LiveArray : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(notification_fixtures / "emhttp/dual_parity", state.path() / "emhttp",
             fs::copy_options::recursive);
    idle = test::read_text(state.path() / "emhttp/var.ini");
    c.port = broker.port();
    c.usage_cpu = c.usage_ram = c.usage_gpu = "off";
    c.temperature_cpu = c.temperature_gpu = "off";
    c.disks = c.docker_count = "off";
  }
  // The same var.ini with a check of parity running at `pos` of its 3907018532 blocks.
  std::string running(long long pos) const {
    std::string text = idle;
    const auto set = [&text](const std::string& key, const std::string& value) {
      const std::size_t at = text.find("\n" + key + "=\"");
      const std::size_t end = text.find('\n', at + 1);
      text.replace(at + 1, end - at - 1, key + "=\"" + value + "\"");
    };
    set("mdResyncPos", std::to_string(pos));
    set("mdResyncDt", "7");
    set("mdResync", "3907018532");
    return text;
  }
  void rewrite(const std::string& text) const {
    std::ofstream(state.path() / "emhttp/var.ini", std::ios::trunc) << text;
  }
  std::vector<std::string> payloads(const std::string& metric) const {
    std::vector<std::string> out;
    for (const auto& m : sub.messages()) {
      if (m.topic == "UnRAID/" + app::host_name() + "/" + metric) out.push_back(m.payload);
    }
    return out;
  }

  test::TempDir state;
  std::string idle;
  test::Broker broker;
  test::Subscriber sub{broker.port()};
  test::ServiceConfig c;
};

TEST_F(LiveArray, ARewriteWithinTheSecondAndAFlurryOncePerTenSeconds) {
  c.extra = "[UNRAID]\narray = on\nhealth = on\nlive = on\nstate_dir = " +
            (state.path() / "emhttp").string() + "\n";
  test::Service service(c);
  // unmountable_disks is the last of the array's readings: all of them have arrived.
  ASSERT_TRUE(test::eventually([&] { return payloads("unmountable_disks").size() == 1; }, 10s));
  EXPECT_EQ(payloads("mover_active"), std::vector<std::string>{"OFF"});
  EXPECT_EQ(count_inotify_descriptors(service.process().pid()), "1");

  rewrite(running(1953509266));
  ASSERT_TRUE(test::eventually([&] { return payloads("unmountable_disks").size() == 2; }, 5s));
  EXPECT_EQ(payloads("parity_operation").back(), "parity-check");
  EXPECT_EQ(payloads("parity_status").back(), "running");
  EXPECT_EQ(payloads("parity_progress").back(), "50.0");
  EXPECT_EQ(payloads("unraid_version").size(), 2u) << "the health goes with the array";

  // Twenty rewrites in five seconds, ten seconds after the last publication: the first at once,
  // the last state at the end of the ten seconds, nothing between.
  std::this_thread::sleep_for(10s);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 20; ++i) {
    rewrite(running(1953509266LL + i * 19535092LL));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_LE(payloads("parity_progress").size(), 3u);
  // Due ten seconds after the first of them; a loaded machine may take a moment more.
  EXPECT_TRUE(test::eventually([&] { return payloads("parity_progress").size() >= 4; }, 8s));
  const auto progress = payloads("parity_progress");
  EXPECT_EQ(progress.size(), 4u) << testing::PrintToString(progress);
  EXPECT_EQ(progress.back(), "60.0") << testing::PrintToString(progress);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s) << "not before the ten seconds";
}

// disks.ini rewritten, in place of the old one as an editor would: the disks within the second.
TEST_F(LiveArray, ADisksRewrite) {
  c.extra =
      "[UNRAID]\ndisks = on\nlive = on\nstate_dir = " + (state.path() / "emhttp").string() + "\n";
  test::Service service(c);
  ASSERT_TRUE(
      test::eventually([&] { return payloads("disk/parity/temperature").size() == 1; }, 10s));
  std::string disks = test::read_text(state.path() / "emhttp/disks.ini");
  disks.replace(disks.find("temp=\"34\""), 9, "temp=\"47\"");
  std::ofstream(state.path() / "emhttp/disks.ini.new") << disks;
  fs::rename(state.path() / "emhttp/disks.ini.new", state.path() / "emhttp/disks.ini");
  ASSERT_TRUE(
      test::eventually([&] { return payloads("disk/parity/temperature").size() == 2; }, 5s));
  EXPECT_EQ(payloads("disk/parity/temperature").back(), "47");
  EXPECT_TRUE(payloads("parity_operation").empty()) << "the array is not switched on";
}

TEST_F(LiveArray, WithoutTheKeysNoWatch) {
  c.extra = "[UNRAID]\narray = on\nstate_dir = " + (state.path() / "emhttp").string() + "\n";
  test::Service service(c);
  ASSERT_TRUE(test::eventually([&] { return payloads("parity_operation").size() == 1; }, 10s));
  EXPECT_EQ(count_inotify_descriptors(service.process().pid()), "0");
  rewrite(running(1953509266));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(payloads("parity_operation").size(), 1u) << "the next cycle publishes it";
  EXPECT_TRUE(payloads("unraid_version").empty());
}

TEST(UnraidKeysAtStart, BadValuesAreRefusedWithTheOtherSwitches) {
  test::Broker broker;
  test::expect_refused_at_start(
      broker.port(), "UNRAID",
      {
          {"notifications = maybe\n",
           "section [UNRAID], key 'notifications': 'maybe' is not a switch"},
          {"live = 2\n", "section [UNRAID], key 'live': '2' is not a switch"},
          {"health = yes please\n", "section [UNRAID], key 'health': 'yes please' is not a switch"},
          {"notifications = on\nnotifications_dir =\n",
           "section [UNRAID], key 'notifications_dir': '' is empty"},
      });
}

}  // namespace
}  // namespace ombrin::readings
