// Outside text never shapes the log: a line break or a NUL from each source that the service
// speaks of (a daemon, a tool, a file, the engine, the broker) reaches the error stream escaped,
// one line a message.
#include "publish/diagnostic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "publish/containers.hpp"
#include "publish/state_watch.hpp"
#include "publish/workers.hpp"
#include "readings/gpu/nvidia_smi.hpp"
#include "readings/unraid/emhttp.hpp"
#include "readings/ups/ups.hpp"
#include "tests/support/fake_engine.hpp"
#include "tests/support/recorder.hpp"
#include "tests/support/service.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::publish {
namespace {

using namespace std::chrono_literals;

// The text an outsider would send to forge a line of ours, with a NUL that would cut it.
const std::string hostile = std::string("x\nombrin: forged\0y", 18);

// One way for outside text into the log. speak provokes the messages while stderr is captured, and
// lines and newline say what expect_lines_escaped must then find.
struct Source {
  const char* name;
  std::size_t lines;  // the messages it says
  bool newline;       // whether one of them carries a line break (a line protocol cannot)
  // What the source gives is said, as the service says it.
  std::function<void(const test::TempDir&)> speak;
};

// Walks the captured stream line by line. A raw break in the hostile text would start a line with
// "ombrin: forged", which the plain prefix check would accept, hence the second check; a break
// elsewhere shows as a missing prefix or a wrong count.
void expect_lines_escaped(const std::string& err, std::size_t lines, bool newline) {
  EXPECT_EQ(err.find('\0'), std::string::npos) << "a NUL reached the log";
  std::size_t count = 0;
  for (std::size_t at = 0; at < err.size();) {
    const std::size_t end = err.find('\n', at);
    // This ends the helper alone; the caller goes on to the next source.
    ASSERT_NE(end, std::string::npos) << "an unended line";
    const std::string line = err.substr(at, end - at);
    EXPECT_TRUE(line.starts_with("ombrin: ")) << line;
    EXPECT_FALSE(line.starts_with("ombrin: forged")) << "a forged line: " << line;
    ++count;
    at = end + 1;
  }
  EXPECT_EQ(count, lines) << err;
  if (newline) {
    EXPECT_NE(err.find("\\x0a"), std::string::npos) << err;
  }
  // The escape itself must be present: a message that dropped the outside text would otherwise
  // pass.
  EXPECT_NE(err.find("\\x00"), std::string::npos) << err;
}

TEST(OutsideText, EachSourceSaidOnOneLineEscaped) {
  const Source sources[] = {
      {"the UPS's status", 1, true,
       [](const test::TempDir&) {
         // BOGUS is no status word, so ups_status comes back with an error, and that error has to
         // carry the value.
         const readings::Readings r =
             readings::ups_readings(readings::UpsDaemon::nut, {{"ups.status", "BOGUS" + hostile}});
         FaultLog faults;
         say_on_change(faults, "ups_status", r.get("ups_status").error);
       }},
      {"upsd's answer", 1, false,
       [](const test::TempDir&) {
         // The piece with the NUL is built with an explicit length; from a bare literal the string
         // would end at its first byte, which is the NUL.
         const std::string answer = "BEGIN LIST VAR dummy\nVAR dummy ups.status \"OL" +
                                    std::string("\0ombrin: forged", 15) +
                                    "\"\nEND LIST VAR dummy\n";
         std::string error;
         const auto figures = readings::parse_nut_list(answer, "dummy", error);
         ASSERT_TRUE(figures) << error;
         const readings::Readings r = readings::ups_readings(readings::UpsDaemon::nut, *figures);
         FaultLog faults;
         say_on_change(faults, "ups_status", r.get("ups_status").error);
       }},
      {"upsd's error line", 1, false,
       [](const test::TempDir&) {
         // Here the parse itself fails, and its error is what gets said.
         std::string error;
         EXPECT_FALSE(
             readings::parse_nut_list("ERR " + std::string("X\0Y", 3) + "\n", "dummy", error));
         FaultLog faults;
         say_on_change(faults, "UPS", error);
       }},
      {"apcupsd's status", 1, true,
       [](const test::TempDir&) {
         const readings::Readings r =
             readings::ups_readings(readings::UpsDaemon::apcupsd, {{"STATUS", "BOGUS" + hostile}});
         FaultLog faults;
         say_on_change(faults, "ups_status", r.get("ups_status").error);
       }},
      // The tool's own error stream once went to ours as it was.
      {"nvidia-smi's error stream", 1, false,
       [](const test::TempDir& dir) {
         // The shell's printf turns the octal escapes into raw bytes. The NUL sits on the first of
         // the two lines, and one message is expected for both.
         test::write_stand_in(dir, "nvidia-smi",
                              "printf '\\001\\000failed\\nombrin: forged\\n' >&2; exit 9");
         const std::string path = std::getenv("PATH");
         ::setenv("PATH", ((dir.path() / "tools").string() + ":" + path).c_str(), 1);
         const readings::Reading r = readings::gpu_usage(5s);
         ::setenv("PATH", path.c_str(), 1);
         FaultLog faults;
         say_on_change(faults, "gpu", r.error);
       }},
      {"a state file", 1, false,
       [](const test::TempDir& dir) {
         // The second line has no key=value form, so the read has to fail, with why quoting it.
         dir.write("var.ini",
                   "version=\"7.2.2\"\n" + std::string("\001\0ombrin: forged", 16) + "\n");
         std::string why;
         EXPECT_FALSE(readings::read_state_file(dir.path().string(), "var.ini", why));
         FaultLog faults;
         say_on_change(faults, "Unraid array", why);
       }},
      {"a notification's text and a name in unread/", 2, true,
       [](const test::TempDir& dir) {
         dir.write("notifications/unread/README.txt", "kept by Unraid\n");
         test::Recorder client;
         WatchSettings settings;
         settings.notifications = true;
         settings.notifications_dir = (dir.path() / "notifications").string();
         StateWatch watch(EventSink{&client, Topics::for_host("tower"), {}, false}, settings);
         dir.write("notifications/unread/Bad_1.notify",
                   "timestamp=1\n" + std::string("\001\0ombrin: forged", 16) + "\n");
         // A file name may hold a line break, so the directory listing is a source of its own: one
         // message is due for the bad text and one for this link.
         ASSERT_EQ(
             ::symlink("Bad_1.notify",
                       (dir.path() / "notifications/unread/Link\nombrin: forged_2.notify").c_str()),
             0);
         // Called for what it says; the count itself is not used.
         watch.unread_count();
       }},
      {"container names from the engine", 1, true,
       [](const test::TempDir&) {
         // The other readings are switched off so that the containers account for the one message.
         const auto config = config::Config::parse(
             "[MQTT]\nsend_discovery = on\n[TEMPERATURE]\ncpu = off\ngpu = off\n[STATS]\n"
             "disks = off\ndocker_count = off\ndocker_total_ram = off\n[DOCKER]\n"
             "containers = on\n");
         test::Recorder client;
         Context ctx;
         ctx.config = &config;
         ctx.topics = Topics::for_host("tower");
         ctx.client = &client;
         ctx.sources.containers = [] {
           Members m;
           m.read = true;
           // The names differ in '.' against '_', and a topic name turns '.' into '_', so both
           // claim the same topic and one message covers the pair.
           m.list.push_back({"a.b" + hostile, {}});
           m.list.push_back({"a_b" + hostile, {}});
           return m;
         };
         CycleState state;
         cycle_2_minutes(ctx, state);
       }},
      {"a command topic from the broker", 1, true,
       [](const test::TempDir&) {
         test::FakeEngine engine({});
         Context ctx;
         ctx.topics = Topics::for_host("tower");
         // The hostile name is not among the controlled ones, so the command is expected to end in
         // one message.
         ctx.controlled["container"] = {"db"};
         ContainerControl control(ctx, engine.endpoint());
         control.command("UnRAID/tower/container/" + hostile + "/state", "OFF", false);
       }},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    test::TempDir dir;
    // The capture takes over the file descriptor, not just std::cerr, so output from a child
    // process that inherits it is caught too.
    testing::internal::CaptureStderr();
    source.speak(dir);
    const std::string err = testing::internal::GetCapturedStderr();
    expect_lines_escaped(err, source.lines, source.newline);
  }
}

TEST(Printable, LeavesPrintableTextAsItIs) {
  // The literal is split after \xb0 because the C that follows would be read as another hex digit.
  // The backslash before x00 is ordinary text here.
  const std::string plain =
      "disk 3: 52 \xc2\xb0"
      "C, 'sdd' (WDC) \\x00 stays";
  EXPECT_EQ(printable(plain), plain);
  // Escaped text holds printable characters alone, and a backslash is left as it is, so a second
  // pass changes nothing.
  EXPECT_EQ(printable(printable(hostile)), printable(hostile));
  EXPECT_EQ(printable(hostile), "x\\x0aombrin: forged\\x00y");
}

}  // namespace
}  // namespace ombrin::publish
