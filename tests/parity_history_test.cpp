/*
 * Checks how Unraid's parity history, a log with one line per finished operation, becomes the six
 * parity_last_ readings. The tests climb from parsing one line, through choosing the newest whole
 * line of a text and turning its local time into UTC, to a file object that rereads only on
 * change. The last two run the real service against a test broker and append to the log while it
 * runs. Lines carry local time, so tests that check a finishing time first fix the process's time
 * zone. A result can carry an error text beside its payload, which the service also writes to
 * stderr.
 */
#include "readings/unraid/parity_history.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/startup.hpp"
#include "mqtt/payload.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

using namespace std::chrono_literals;
using Shown = std::map<std::string, std::string>;

// Flattens the readings into text so that one map comparison covers values and errors. An error
// follows its payload after a bar: "error|the last parity..." is the payload "error" with its
// cause, and "|its last line has..." is an empty payload with one. A fault of the whole group goes
// under "(group)", a key of its own.
Shown parity_shown(const Readings& r) {
  Shown out;
  for (const auto& [name, reading] : r.values) {
    out[std::string(name)] =
        publish::payload(reading) + (reading.error.empty() ? "" : "|" + reading.error);
  }
  if (!r.error.empty()) out["(group)"] = r.error;
  return out;
}

// The server's clock in a zone of its own for the scope, so that local times are known.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied before setenv, which may change the text getenv returned. tzset then
    // makes the C library take up the new zone. Both act on the whole process, so a scope must not
    // overlap another thread's use of local time.
    if (const char* old = std::getenv("TZ")) before_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    // A TZ that was not set must be unset again; setting it to an empty string would be a
    // different state.
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> before_;
};

// Builds the expected moments with timegm, which reads the fields as UTC whatever TZ says. tm
// counts years from 1900 and months from 0, so December 2025 is stored as 125 and 11.
std::time_t utc_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return ::timegm(&tm);
}

TEST(ParseParityLine, BothFormsAndWhatPluginsAdd) {
  struct Case {
    const char* line;
    // Zero stands for a line without a year, which the parser leaves for its caller to work out.
    int year;
    long long duration;
    // In units of 1,000,000 bytes per second. A bare number is in bytes, so 99128056 becomes
    // 99.128056; "1.2 GB/s" becomes 1200. "Unavailable" gives no speed but does not spoil the
    // line, whereas a plain 0 is a speed of zero.
    std::optional<double> speed;
    long long exit_code, errors;
    const char* action;
  };
  const Case cases[] = {
      {"2025 Nov 30 00:30:26|100888|99128056|0|17|check P|9766436812", 2025, 100888, 99.128056, 0,
       17, "check P"},
      {"2024 Sep 9 02:23:50|18548|25.9 MB/s|0|0|check P Q|468850520|95023|2|Scheduled "
       "Non-Correcting Parity-Check",
       2024, 18548, 25.9, 0, 0, "check P Q"},
      {"Nov  1 05:32:10|38418|104.1 MB/s|0|0", 0, 38418, 104.1, 0, 0, ""},
      {"2022 May 22 20:17:49|73068|54.8 MB/s|0|0", 2022, 73068, 54.8, 0, 0, ""},
      {"2025 Jun 16 15:38:06|3230|0|-4|0|check P|15625879500", 2025, 3230, 0.0, -4, 0, "check P"},
      {"2023 Mar  5 03:12:01|53055|1.2 GB/s|0|0|recon P|7814026532\r", 2023, 53055, 1200.0, 0, 0,
       "recon P"},
      {"2023 Mar  5 03:12:01|53055|Unavailable|-5|3|check P|7814026532", 2023, 53055, std::nullopt,
       -5, 3, "check P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto r = parse_parity_line(c.line);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->year, c.year);
    EXPECT_EQ(r->duration, c.duration);
    // Presence is compared first and must match, so that neither optional is read while empty.
    ASSERT_EQ(r->speed.has_value(), c.speed.has_value());
    if (c.speed) {
      // The speed may come out of a scaling step, so a rounding difference in the last bits is let
      // through.
      EXPECT_DOUBLE_EQ(*r->speed, *c.speed);
    }
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->errors, c.errors);
    EXPECT_EQ(r->action, c.action);
  }
  // Each line breaks one rule or more: too few fields, an unknown month, day 32, hour 24, no
  // seconds, a duration that is no number, a year in the wrong place. Errors and duration may not
  // be negative, while the exit code may, as -4 and -5 above show.
  for (const char* bad : {"", "garbage", "|||||", "2025 Nov 30 00:30:26|100|1 MB/s|0",
                          "2025 Foo 30 00:30:26|100|1 MB/s|0|0", "2025 Nov 32 00:30:26|1|1|0|0",
                          "2025 Nov 30 24:30:26|1|1|0|0", "2025 Nov 30 00:30|1|1|0|0",
                          "2025 Nov 30 00:30:26|x|1|0|0", "2025 Nov 30 00:30:26|1|1|0|-1",
                          "2025 Nov 30 00:30:26|-1|1|0|0", "Nov 30 2025 00:30:26|1|1|0|0"}) {
    EXPECT_FALSE(parse_parity_line(bad)) << bad;
  }
}

TEST(ParityReadings, TheNewestWholeLineOfEachKindOfHistory) {
  // Local time equals UTC here, so the expected times repeat the clock times of the lines.
  const LocalZone zone("UTC0");
  const std::string history = test::read_text(test::fixture("parity/parity-checks.log"));
  const std::time_t december = utc_time(2025, 12, 1, 12, 0, 0);
  const Shown newest = {{"parity_last_finished", "2025-11-30T00:30:26+00:00"},
                        {"parity_last_duration", "100888"},
                        {"parity_last_speed", "99.1"},
                        {"parity_last_errors", "17"},
                        {"parity_last_result", "ok"},
                        {"parity_last_action", "check P"}};
  // No operation is no fault: all six names are still there, with empty payloads and no error.
  const Shown empty = {{"parity_last_finished", ""}, {"parity_last_duration", ""},
                       {"parity_last_speed", ""},    {"parity_last_errors", ""},
                       {"parity_last_result", ""},   {"parity_last_action", ""}};
  struct Case {
    const char* name;
    std::string text;
    // Matters only to lines without a year, which get the latest year that does not put them after
    // this time. For a line of 1 November 05:32:10, a file time of 06:00 that day in 2020 gives
    // 2020, but 05:00 gives 2019. For 29 February and a file of March 2023 the search goes back
    // over 2022 and 2021 to 2020, the nearest leap year.
    std::time_t modified;
    Shown expected;
  };
  // A last line without its newline counts as still being written and is passed over, so the one
  // before it is used, or nothing if there is none. A complete last line that makes no sense is an
  // error of the group instead: falling back to an older operation would pass it off as the
  // newest. Quoted in the error, bytes that are not printable text become question marks, one for
  // each byte.
  const Case cases[] = {
      {"a history of both forms", history, december, newest},
      {"its last line cut", history + "2025 Dec  1 11:02:13|98|1", december, newest},
      {"blank lines at the end", history + "\n\n", december, newest},
      {"empty", "", december, empty},
      {"only a line being written", "2025 Dec  1 11:02:13|98|1", december, empty},
      {"a cancelled check",
       "2025 Jun 16 15:38:06|3230|0|-4|0|check P|15625879500\n",
       december,
       {{"parity_last_finished", "2025-06-16T15:38:06+00:00"},
        {"parity_last_duration", "3230"},
        {"parity_last_speed", "0.0"},
        {"parity_last_errors", "0"},
        {"parity_last_result", "cancelled"},
        {"parity_last_action", "check P"}}},
      {"a check that failed",
       "2025 Jun 16 15:38:06|3230|12.5 MB/s|-5|2|check P|15625879500\n",
       december,
       {{"parity_last_finished", "2025-06-16T15:38:06+00:00"},
        {"parity_last_duration", "3230"},
        {"parity_last_speed", "12.5"},
        {"parity_last_errors", "2"},
        {"parity_last_result", "error|the last parity operation ended with exit code -5"},
        {"parity_last_action", "check P"}}},
      // Older Unraid: no year, five fields. The year puts it at or before the file's time.
      {"no year, in the file's year",
       test::read_text(test::fixture("parity/old_form.log")),
       utc_time(2020, 11, 1, 6, 0, 0),
       {{"parity_last_finished", "2020-11-01T05:32:10+00:00"},
        {"parity_last_duration", "38418"},
        {"parity_last_speed", "104.1"},
        {"parity_last_errors", "0"},
        {"parity_last_result", "ok"},
        {"parity_last_action", ""}}},
      {"no year, in the year before",
       test::read_text(test::fixture("parity/old_form.log")),
       utc_time(2021, 1, 5, 0, 0, 0),
       {{"parity_last_finished", "2020-11-01T05:32:10+00:00"},
        {"parity_last_duration", "38418"},
        {"parity_last_speed", "104.1"},
        {"parity_last_errors", "0"},
        {"parity_last_result", "ok"},
        {"parity_last_action", ""}}},
      {"no year, a later hour of the file's day",
       test::read_text(test::fixture("parity/old_form.log")),
       utc_time(2020, 11, 1, 5, 0, 0),
       {{"parity_last_finished", "2019-11-01T05:32:10+00:00"},
        {"parity_last_duration", "38418"},
        {"parity_last_speed", "104.1"},
        {"parity_last_errors", "0"},
        {"parity_last_result", "ok"},
        {"parity_last_action", ""}}},
      {"no year, 29 February",
       "Feb 29 03:00:00|100|1.0 MB/s|0|0\n",
       utc_time(2023, 3, 1, 0, 0, 0),
       {{"parity_last_finished", "2020-02-29T03:00:00+00:00"},
        {"parity_last_duration", "100"},
        {"parity_last_speed", "1.0"},
        {"parity_last_errors", "0"},
        {"parity_last_result", "ok"},
        {"parity_last_action", ""}}},
      {"a date that does not exist",
       "2023 Feb 29 03:00:00|100|1.0 MB/s|0|0\n",
       december,
       {{"parity_last_finished", "|its last line has a date that does not exist"},
        {"parity_last_duration", "100"},
        {"parity_last_speed", "1.0"},
        {"parity_last_errors", "0"},
        {"parity_last_result", "ok"},
        {"parity_last_action", ""}}},
      {"a newest line that is no operation",
       history + "something else\n",
       december,
       {{"(group)", "its last line ('something else') is not a finished parity operation"}}},
      {"a newest line of bytes that are no text",
       history + "\x1b[2J\xff\xfe|1|2\n",
       december,
       {{"(group)", "its last line ('?[2J??|1|2') is not a finished parity operation"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole maps also catches a reading that is missing or one too many.
    EXPECT_EQ(parity_shown(parity_readings(c.text, c.modified)), c.expected);
  }
}

// The server's clock is local time: the reading is the same moment in UTC.
TEST(ParityReadings, LocalTimeBecomesUtc) {
  // In this POSIX notation -1 means one hour ahead of UTC; summer time, two hours ahead, runs from
  // the last Sunday of March to the last Sunday of October.
  const LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The last line wins by its place, not its date, so July is taken although November stands above
  // it. July is summer time: 00:30:26 less two hours is 22:30:26 on the day before. The file time
  // of 0 plays no part, as both lines have a year.
  const Readings r =
      parity_readings("2025 Nov 30 00:30:26|1|1|0|0\n2025 Jul 30 00:30:26|1|1|0|0\n", 0);
  EXPECT_EQ(publish::payload(r.get("parity_last_finished")), "2025-07-29T22:30:26+00:00");
}

// The file is read again when its modification time or size changes, and only then.
TEST(ParityHistoryFile, ReadAgainOnlyWhenItChanges) {
  const LocalZone zone("UTC0");
  test::TempDir dir;
  const std::string path = (dir.path() / "parity-checks.log").string();
  // One object serves the whole test, because what it remembers of the file between reads is the
  // thing under test.
  ParityHistory history(path);
  EXPECT_EQ(parity_shown(history.read()).at("parity_last_result"), "") << "no history yet, no line";
  EXPECT_TRUE(history.read().error.empty());

  dir.write("parity-checks.log", "2025 Jun 16 15:38:06|3230|0|-4|0|check P|15625879500\n");
  EXPECT_EQ(parity_shown(history.read()).at("parity_last_result"), "cancelled");

  // Another text of the same size, the modification time put back: not read.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only -4 becomes -5, so the size stays the same. If the file were read again, the result would
  // be "error" and not "cancelled".
  dir.write("parity-checks.log", "2025 Jun 16 15:38:06|3230|0|-5|0|check P|15625879500\n");
  // Taken with nanoseconds, since a time restored only to the second could differ from the
  // remembered one.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(parity_shown(history.read()).at("parity_last_result"), "cancelled");

  // The temporary stream closes at the end of this statement, so the line is in the file before
  // the next read.
  std::ofstream(path, std::ios::app) << "2025 Nov 30 00:30:26|100888|99128056|0|17|check P|1\n";
  EXPECT_EQ(parity_shown(history.read()).at("parity_last_result"), "ok");
  EXPECT_EQ(parity_shown(history.read()).at("parity_last_errors"), "17");

  // A history longer than what is read of its end: its newest line still.
  std::string long_history;
  // Each line is 42 bytes, so 4877 of them pass 200 KiB. They would all give "ok", so "cancelled"
  // below can only come from the line added after them.
  while (long_history.size() < 200 * 1024) {
    long_history += "2021 Apr  4 08:02:59|64389|124.3 MB/s|0|0\n";
  }
  dir.write("parity-checks.log", long_history + "2025 Jun 16 15:38:06|3230|0|-4|0|check P|1\n");
  EXPECT_EQ(parity_shown(history.read()).at("parity_last_result"), "cancelled");

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(history.read().error, path + ": not a regular file");
  // Nor is a FIFO waited on.
  std::filesystem::remove(path);
  // Opening a FIFO to read normally blocks until a writer comes, and none ever does here, so a
  // reader that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(history.read().error, path + ": not a regular file");
}

// The real binary with `live`: a line added to the history is published within the second,
// long before the two-minute cycle.
TEST(ParityHistoryLive, ALineAddedIsPublishedAtOnce) {
  test::TempDir boot;
  const std::filesystem::path log = boot.path() / "parity-checks.log";
  std::ofstream(log) << "2025 Jun 16 15:38:06|3230|0|-4|0|check P|15625879500\n";
  test::Broker broker;
  // Subscribed before the service starts, so that its first message is counted too.
  test::Subscriber sub(broker.port());
  test::ServiceConfig c;
  c.port = broker.port();
  // The other readings are switched off so that they cannot add lines to stderr, which must be
  // empty at the end.
  c.usage_cpu = c.usage_ram = c.usage_gpu = "off";
  c.temperature_cpu = c.temperature_gpu = "off";
  c.disks = c.docker_count = "off";
  c.extra = "[UNRAID]\nparity_history = on\nlive = on\nparity_log = " + log.string() + "\n";
  test::Service service(c);
  const std::string topic = "UnRAID/" + app::host_name() + "/parity_last_result";
  const auto results = [&] {
    std::vector<std::string> out;
    for (const auto& m : sub.messages()) {
      if (m.topic == topic) out.push_back(m.payload);
    }
    return out;
  };
  // Waiting for exactly one message fixes the starting point: a second one can then only follow
  // from the line appended below.
  ASSERT_TRUE(test::eventually([&] { return results().size() == 1; }, 10s))
      << service.process().err();
  EXPECT_EQ(results().front(), "cancelled");
  std::ofstream(log, std::ios::app) << "2025 Nov 30 00:30:26|100888|99128056|0|17|check P|1\n";
  // Five seconds is far less than the two-minute cycle, so only the watch on the file can bring
  // this message in time.
  ASSERT_TRUE(test::eventually([&] { return results().size() == 2; }, 5s));
  EXPECT_EQ(results().back(), "ok");
  EXPECT_EQ(service.process().err(), "");
}

// With the history kept in the state folder itself, one watch serves both: a rewrite of
// shares.ini publishes the shares at once, and a line added to the history the last operation.
TEST(ParityHistoryLive, AHistoryInTheStateFolderAndSharesRewritten) {
  test::TempDir state;
  std::filesystem::copy(test::fixture("emhttp/server/shares.ini"), state.path() / "shares.ini");
  const std::filesystem::path log = state.path() / "parity-checks.log";
  std::ofstream(log) << "2025 Jun 16 15:38:06|3230|0|-4|0|check P|15625879500\n";
  test::Broker broker;
  test::Subscriber sub(broker.port());
  test::ServiceConfig c;
  c.port = broker.port();
  c.usage_cpu = c.usage_ram = c.usage_gpu = "off";
  c.temperature_cpu = c.temperature_gpu = "off";
  c.disks = c.docker_count = "off";
  // The state folder and the log's folder are the same here, which is the case the test is about.
  c.extra = "[UNRAID]\nshares = on\nparity_history = on\nlive = on\nstate_dir = " +
            state.path().string() + "\nparity_log = " + log.string() + "\n";
  test::Service service(c);
  const std::string p = "UnRAID/" + app::host_name() + "/";
  const auto payloads = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& m : sub.messages()) {
      if (m.topic == p + path) out.push_back(m.payload);
    }
    return out;
  };
  ASSERT_TRUE(test::eventually(
      [&] {
        return payloads("parity_last_result").size() == 1 &&
               payloads("share/appdata/used").size() == 1;
      },
      10s))
      << service.process().err();
  std::string shares = test::read_text(state.path() / "shares.ini");
  // The text found and its replacement are both 16 characters long. The new figure divided by 1024
  // twice is 262144000 / 1048576 = 250, hence the payload "250.0" below.
  shares.replace(shares.find("used=\"131072000\""), 16, "used=\"262144000\"");
  // Written beside the real file and renamed over it, so the service never reads half a file. The
  // path then names a new file, and the watch has to notice that as well.
  std::ofstream(state.path() / "shares.ini.new") << shares;
  std::filesystem::rename(state.path() / "shares.ini.new", state.path() / "shares.ini");
  ASSERT_TRUE(test::eventually([&] { return payloads("share/appdata/used").size() == 2; }, 5s));
  EXPECT_EQ(payloads("share/appdata/used").back(), "250.0");
  EXPECT_EQ(payloads("parity_last_result").size(), 1u) << "the history did not change";

  // Exit code -2 gives "error", where -4 gave "cancelled"; only the former is also reported on
  // stderr.
  std::ofstream(log, std::ios::app) << "2025 Nov 30 00:30:26|100888|99128056|-2|0|check P|1\n";
  ASSERT_TRUE(test::eventually([&] { return payloads("parity_last_result").size() == 2; }, 5s));
  EXPECT_EQ(payloads("parity_last_result").back(), "error");
  // Polled, because the message may arrive before the stderr text has been collected. Equality
  // with the whole text also shows that the fault is said once and nothing else is.
  EXPECT_TRUE(test::eventually(
      [&] {
        return service.process().err() ==
               "ombrin: parity_last_result: the last parity operation ended with exit code -2\n";
      },
      2s))
      << service.process().err();
}

}  // namespace
}  // namespace ombrin::readings
