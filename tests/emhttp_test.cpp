/*
 * Checks how Unraid's state files var.ini, disks.ini and shares.ini are parsed and turned into
 * named readings for the array, its disk slots and the shares. Text goes through parse_state_file
 * or read_state_file into sections of keys, and from there into readings, which shown() renders as
 * strings so that whole maps can be compared. A value that is missing or senseless costs only its
 * own reading, with a cause naming the key, while a file that is empty, cut off or unreadable is
 * refused as a whole with the reason given beside it. Captured folders supply the realistic cases
 * and temporary folders the damaged ones.
 */
#include "readings/unraid/emhttp.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "mqtt/payload.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

using test::TempDir;

// Ends in a slash, so that a folder name can be appended directly.
const std::string emhttp_fixtures = test::fixture("emhttp/");

// Each reading as its payload, absent ones as "" with their cause after a '|' when they have one.
std::map<std::string, std::string> shown(const NamedReadings& values) {
  std::map<std::string, std::string> out;
  for (const auto& [name, r] : values) {
    out[std::string(name)] = publish::payload(r) + (r.error.empty() ? "" : "|" + r.error);
  }
  return out;
}

// Reports a failed read with its folder and cause, but cannot end the calling test because it
// returns a value. Callers have to check the result before they dereference it.
std::optional<StateFile> load(const std::string& dir, const char* name) {
  std::string why;
  auto file = read_state_file(emhttp_fixtures + dir, name, why);
  EXPECT_TRUE(file) << dir << ": " << why;
  return file;
}

TEST(ArrayReadings, EachStateOfTheArrayAndItsOperation) {
  using Shown = std::map<std::string, std::string>;
  // Pairs each fixture folder with everything expected from its var.ini. An idle array still has a
  // progress of 0.0, so nothing is left out between operations.
  const std::pair<const char*, Shown> cases[] = {
      {"started_idle",
       {{"array_state", "STARTED"},
        {"parity_operation", "none"},
        {"parity_status", "idle"},
        {"parity_progress", "0.0"},
        {"parity_errors", "0"}}},
      {"check_running",
       {{"array_state", "STARTED"},
        {"parity_operation", "parity-check"},
        {"parity_status", "running"},
        {"parity_progress", "37.5"},
        {"parity_errors", "3"}}},
      {"check_paused",
       {{"array_state", "STARTED"},
        {"parity_operation", "parity-check"},
        {"parity_status", "paused"},
        {"parity_progress", "25.0"},
        {"parity_errors", "0"}}},
      {"data_rebuild",
       {{"array_state", "STARTED"},
        {"parity_operation", "data-rebuild"},
        {"parity_status", "running"},
        {"parity_progress", "25.0"},
        {"parity_errors", "0"}}},
      {"stopped",
       {{"array_state", "STOPPED"},
        {"parity_operation", "none"},
        {"parity_status", "idle"},
        {"parity_progress", "0.0"},
        {"parity_errors", "0"}}},
      {"read_check",
       {{"array_state", "STARTED"},
        {"parity_operation", "read-check"},
        {"parity_status", "running"},
        {"parity_progress", "50.0"},
        {"parity_errors", "0"}}},
      {"parity_sync",
       {{"array_state", "STARTED"},
        {"parity_operation", "parity-sync"},
        {"parity_status", "running"},
        {"parity_progress", "33.3"},
        {"parity_errors", "0"}}},
      {"disk_clear",
       {{"array_state", "STARTED"},
        {"parity_operation", "disk-clear"},
        {"parity_status", "running"},
        {"parity_progress", "25.0"},
        {"parity_errors", "0"}}},
  };
  for (const auto& [dir, expected] : cases) {
    const auto var = load(dir, "var.ini");
    // The failure is already recorded by load(), so the remaining folders are still tried.
    if (!var) continue;
    const Readings r = array_readings(*var, Reading::absent());
    EXPECT_EQ(r.error, "") << dir;
    auto got = shown(r.values);
    // The faulty disks and the server's health have their own tests.
    for (const char* other : {"array_faulty_disks", "unraid_version", "mover_active", "safe_mode",
                              "unmountable_disks"}) {
      got.erase(other);
    }
    EXPECT_EQ(got, expected) << dir;
  }
}

TEST(ArrayReadings, MissingOrOddKeysCostOnlyTheirOwnReadings) {
  std::string why;
  const auto var = parse_state_file(
      "mdState=\"NEW_ARRAY\"\nmdResyncPos=\"5\"\nmdResyncSize=\"0\"\n"
      "mdResyncAction=\"scrub everything\"\n",
      why);
  ASSERT_TRUE(var) << why;
  // The state is readable although every parity reading fails, which shows that one bad key does
  // not take the others with it.
  const auto s = shown(array_readings(*var, Reading::of(0LL)).values);
  EXPECT_EQ(s.at("array_state"), "NEW_ARRAY");
  // The unknown action is quoted in the cause instead of being published as an operation.
  EXPECT_EQ(s.at("parity_operation"),
            "|var.ini names an unknown operation in mdResyncAction: 'scrub everything'");
  EXPECT_EQ(s.at("parity_status"), "|var.ini has no whole number for mdResyncDt");
  EXPECT_EQ(s.at("parity_progress"), "|var.ini has no whole number for mdResyncSize");
  EXPECT_EQ(s.at("parity_errors"), "|var.ini has no whole number for sbSyncErrs");
}

using Slots = std::map<std::string, std::map<std::string, std::string>>;

// Flattens the slots into a map by name, so these tests say nothing about the order of the slots.
Slots slots_of(const StateFile& disks) {
  Slots got;
  for (const Member& slot : disk_slots(disks)) got[slot.name] = shown(slot.values);
  return got;
}

TEST(DiskSlots, EverySlotThatHoldsADiskWithTheReadingsThatApply) {
  const auto disks = load("server", "disks.ini");
  ASSERT_TRUE(disks);
  // The whole map is compared, so a slot that should have been left out fails the test just as a
  // missing one does. A reading that does not apply must lack its key: parity has no usage because
  // it holds no file system, and cache2 has none because the pool's totals are given once.
  const Slots expected = {
      {"parity",
       {{"temperature", "34"}, {"spinning", "ON"}, {"errors", "0"}, {"status", "DISK_OK"}}},
      // Spun down: no temperature, and nothing said about it.
      {"disk1",
       {{"temperature", ""},
        {"usage", "22.9"},
        {"spinning", "OFF"},
        {"errors", "0"},
        {"status", "DISK_OK"}}},
      // disk2, disk4 to disk28 are empty slots (DISK_NP), and parity2 is unassigned.
      {"disk3",
       {{"temperature", ""},
        {"usage", "50.0"},
        {"spinning", "ON"},
        {"errors", "12"},
        {"status", "DISK_DSBL"}}},
      // The first member of a pool carries the pool's totals; the second has none.
      {"cache", {{"temperature", "41"}, {"usage", "28.3"}, {"errors", "0"}, {"status", "DISK_OK"}}},
      {"cache2", {{"temperature", "39"}, {"errors", "0"}, {"status", "DISK_OK"}}},
      {"fast.pool",
       {{"temperature", "30"}, {"usage", "18.1"}, {"errors", "0"}, {"status", "DISK_OK"}}},
      // A USB flash device says it rotates; it has neither temperature nor spinning.
      {"flash", {{"usage", "3.3"}, {"errors", "0"}, {"status", "DISK_OK"}}},
  };
  EXPECT_EQ(slots_of(*disks), expected);
}

// A disk that the array expects and cannot find stays in view with what can still be said of it.
TEST(DiskSlots, AnAssignedDiskThatIsGoneKeepsItsStatusAndErrors) {
  const auto missing = load("missing_disk", "disks.ini");
  ASSERT_TRUE(missing);
  const Slots slots = slots_of(*missing);
  // Ends the test if the slot is missing, since at() would throw on it.
  ASSERT_TRUE(slots.contains("disk2"));
  EXPECT_EQ(slots.at("disk2"),
            (std::map<std::string, std::string>{{"errors", "0"}, {"status", "DISK_NP_DSBL"}}));
  // Three kinds of slot without a disk are told apart: disk2 is assigned but gone and stays, while
  // an unassigned parity2 and an empty disk3 are dropped.
  EXPECT_FALSE(slots.contains("parity2")) << "unassigned";
  EXPECT_FALSE(slots.contains("disk3")) << "empty";

  // The same rule holds for a member of a pool, whose status is then DISK_NP_MISSING.
  const auto pool = load("pool_member_missing", "disks.ini");
  ASSERT_TRUE(pool);
  EXPECT_EQ(slots_of(*pool).at("cache2"),
            (std::map<std::string, std::string>{{"errors", "0"}, {"status", "DISK_NP_MISSING"}}));

  // Both parity slots unassigned: no parity sensor at all.
  const auto no_parity = load("no_parity", "disks.ini");
  ASSERT_TRUE(no_parity);
  const Slots without = slots_of(*no_parity);
  EXPECT_FALSE(without.contains("parity"));
  EXPECT_FALSE(without.contains("parity2"));
  // Makes sure that the parity slots are absent by choice and not because nothing was read.
  EXPECT_TRUE(without.contains("disk1"));
}

// Unraid 6.9 wrote neither fsUsed nor spundown; its web interface showed fsSize - fsFree as used
// and drew a spun-down disk blinking.
TEST(DiskSlots, TheFormOfUnraid69GivesUsageAndSpinning) {
  const auto disks = load("unraid_6_9", "disks.ini");
  ASSERT_TRUE(disks);
  const Slots slots = slots_of(*disks);
  // These figures equal those of the "server" folder, so the older form has to lead to the same
  // results although usage and spinning are worked out from other keys.
  EXPECT_EQ(slots.at("disk1").at("usage"), "22.9");
  EXPECT_EQ(slots.at("disk1").at("spinning"), "OFF");
  EXPECT_EQ(slots.at("disk2").at("usage"), "50.0");
  EXPECT_EQ(slots.at("disk2").at("spinning"), "ON");
  EXPECT_EQ(slots.at("parity").at("spinning"), "ON");
  EXPECT_EQ(slots.at("cache").at("usage"), "28.3");
  EXPECT_EQ(slots.at("flash").at("usage"), "3.3");
}

TEST(FaultyDisks, CountsTheArraysDisksInTroubleNotTheDriversCounters) {
  // In "server" the one fault is disk3 with DISK_DSBL, and in "missing_disk" it is disk2 with
  // DISK_NP_DSBL. A missing pool member gives 0 because it is no disk of the array, and unassigned
  // parity slots give 0 because nothing is expected in them.
  const std::pair<const char*, const char*> cases[] = {
      {"single_parity", "0"}, {"dual_parity", "0"},  {"no_parity", "0"},           {"server", "1"},
      {"disabled_disk", "1"}, {"missing_disk", "1"}, {"pool_member_missing", "0"},
  };
  for (const auto& [dir, count] : cases) {
    const Readings r = read_array(emhttp_fixtures + dir);
    EXPECT_EQ(r.error, "") << dir;
    EXPECT_EQ(shown(r.values).at("array_faulty_disks"), count) << dir;
    // A disk in trouble does not change the state of the array, which still reports STARTED.
    EXPECT_EQ(shown(r.values).at("array_state"), "STARTED") << dir;
  }
}

TEST(FaultyDisks, WithoutDisksIniOnlyTheCountIsAbsent) {
  // This folder has a var.ini but no disks.ini. The count comes from the second file, so it alone
  // turns absent, with the path and the system's own message as its cause.
  const auto r = shown(read_array(emhttp_fixtures + "started_idle").values);
  EXPECT_EQ(r.at("array_faulty_disks"),
            "|" + emhttp_fixtures + "started_idle/disks.ini: No such file or directory");
  EXPECT_EQ(r.at("array_state"), "STARTED");
  EXPECT_EQ(r.at("parity_status"), "idle");
}

TEST(ArrayReadings, AnEmptyVarIniIsOneFaultForTheGroup) {
  TempDir dir;
  // An empty text is accepted by the parser, as the StateFile forms below show, so read_array has
  // to refuse it itself. It gives one error for the group and no readings, in place of the same
  // complaint for each key.
  dir.write("var.ini", "");
  const Readings r = read_array(dir.path().string());
  EXPECT_EQ(r.error, dir.path().string() + "/var.ini: it is empty");
  EXPECT_TRUE(r.values.empty());
}

// Figures that no server writes are no readings: each is absent, its cause naming the key.
TEST(StateValues, ThoseThatMakeNoSenseAreAbsentNamingTheirKey) {
  std::string why;
  // A position of 900 in a size of 600 would be a progress of 150%. It is reported as absent and
  // not cut down to 100, and the negative error count is likewise not raised to 0.
  const auto var = parse_state_file(
      "mdState=\"STARTED\"\nmdResyncPos=\"900\"\nmdResyncSize=\"600\"\nmdResyncDt=\"5\"\n"
      "mdResyncAction=\"check P\"\nsbSyncErrs=\"-3\"\n",
      why);
  ASSERT_TRUE(var) << why;
  const auto a = shown(array_readings(*var, Reading::of(0LL)).values);
  EXPECT_EQ(a.at("parity_progress"),
            "|var.ini gives an mdResyncPos of 900, beyond its mdResyncSize of 600");
  EXPECT_EQ(a.at("parity_errors"), "|var.ini gives a negative sbSyncErrs: -3");

  // A single slot with sensible identity keys, so that only its two negative figures can be at
  // fault.
  const auto disks = parse_state_file(
      "[\"disk1\"]\nname=\"disk1\"\ndevice=\"sdc\"\nstatus=\"DISK_OK\"\ntemp=\"-5\"\n"
      "numErrors=\"-1\"\ntype=\"Data\"\nrotational=\"1\"\nspundown=\"0\"\n",
      why);
  ASSERT_TRUE(disks) << why;
  // The slot itself is kept; only the two readings become absent.
  const auto d = slots_of(*disks).at("disk1");
  EXPECT_EQ(d.at("temperature"), "|disks.ini gives a negative temp: -5");
  EXPECT_EQ(d.at("errors"), "|disks.ini gives a negative numErrors: -1");
}

TEST(StateValues, AKeyGivenTwiceHasItsLastValue) {
  std::string why;
  // Keys that stand before any section line belong to the first section, which is why front() is
  // the place to look.
  const auto var = parse_state_file("mdState=\"STOPPED\"\nmdState=\"STARTED\"\n", why);
  ASSERT_TRUE(var) << why;
  EXPECT_EQ(*var->sections.front().find("mdState"), "STARTED");
}

TEST(DisksFile, OneThatMayBeHalfWrittenTellsNothing) {
  // A complete slot, ending in its status. It comes first in both cut files below, so they are
  // refused even though their first disk could be read in full.
  const std::string whole_slot =
      "[\"disk1\"]\nidx=\"1\"\nname=\"disk1\"\ndevice=\"sdc\"\nstatus=\"DISK_OK\"\n";
  // Each of these texts is well formed line by line, so the line parser alone would not notice the
  // cut. In the last two, disk2 stops before its status, which marks the file as possibly still
  // being written. Reading it anyway would make the disks after the cut seem to have vanished.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"no section", "idx=\"1\"\nname=\"disk1\"\n"},
      {"cut right after a section line", whole_slot + "[\"disk2\"]\n"},
      {"cut inside a section",
       whole_slot + "[\"disk2\"]\nidx=\"2\"\nname=\"disk2\"\ndevice=\"\"\n"},
  };
  for (const auto& [name, text] : cases) {
    TempDir dir;
    dir.write("disks.ini", text);
    std::string why;
    EXPECT_FALSE(read_disk_slots(dir.path().string(), why)) << name;
    // The cause begins with the full path, so that a message shows which file was refused.
    EXPECT_TRUE(why.starts_with(dir.path().string() + "/disks.ini: ")) << name << ": " << why;
  }
  // The same slot without the unfinished one behind it is accepted, so it is the cut that leads to
  // the refusals above.
  TempDir dir;
  dir.write("disks.ini", whole_slot);
  std::string why;
  const auto slots = read_disk_slots(dir.path().string(), why);
  ASSERT_TRUE(slots) << why;
  EXPECT_EQ(slots->size(), 1u);
}

// A FIFO in the file's place would read as an empty file, or hang.
TEST(DisksFile, AFifoInItsPlaceIsNoFile) {
  TempDir dir;
  // Nothing ever writes to this FIFO, and a plain blocking open for reading would wait for a
  // writer. The result must come from looking at the kind of file.
  ASSERT_EQ(::mkfifo((dir.path() / "disks.ini").c_str(), 0644), 0);
  std::string why;
  EXPECT_FALSE(read_disk_slots(dir.path().string(), why));
  EXPECT_EQ(why, dir.path().string() + "/disks.ini: not a regular file");
}

TEST(StateFile, Forms) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // A missing final newline is fine as long as the last line is complete. A cut is recognised by a
  // last line that lacks its closing quote or bracket, or has no value yet.
  const Case cases[] = {
      {"last line without its newline", "a=\"1\"\nb=\"2\"", true},
      {"blank lines and CRLF", "\na=\"1\"\r\n\r\n[\"s\"]\r\nb=\"\"\r\n", true},
      {"unquoted section", "[disk1]\nname=\"disk1\"\n", true},
      {"quotes inside the value", "comment=\"a \"big\" disk\"\n", true},
      {"empty file", "", true},
      {"cut off in the middle of a value", "a=\"1\"\nb=\"2", false},
      {"cut off in the middle of a key", "a=\"1\"\nmdSt", false},
      {"cut off in a section line", "a=\"1\"\n[\"dis", false},
      {"value without quotes", "a=1\n", false},
      {"no key", "=\"1\"\n", false},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto file = parse_state_file(c.text, why);
    EXPECT_EQ(file.has_value(), c.parses) << c.name << ": " << why;
    // Each refusal has to say which line it stumbled over; the wording after that is left open
    // here.
    if (!c.parses) {
      EXPECT_NE(why.find("line "), std::string::npos) << c.name << ": " << why;
    }
  }
  std::string why;
  // The value runs from the first quote to the last one on its line, so inner quotes survive. The
  // quotes around a section's name are dropped, and the last line counts without a newline.
  const auto file = parse_state_file("comment=\"a \"big\" disk\"\n[\"disk1\"]\nname=\"x\"", why);
  ASSERT_TRUE(file);
  // Two sections from one section line: the first holds the keys before it, here the comment, and
  // the second is disk1.
  ASSERT_EQ(file->sections.size(), 2u);
  EXPECT_EQ(*file->sections[0].find("comment"), "a \"big\" disk");
  EXPECT_EQ(file->sections[1].name, "disk1");
  EXPECT_EQ(*file->sections[1].find("name"), "x");
}

TEST(StateFile, CutOffFileAndMissingFileSayWhy) {
  std::string why;
  // The cause gives the number of the line and its text up to the cut, which is enough to find the
  // place in the file.
  EXPECT_FALSE(read_state_file(emhttp_fixtures + "cut_off", "var.ini", why));
  EXPECT_NE(why.find("cut_off/var.ini: line 21 ('mdState=\"STAR') is not key=\"value\""),
            std::string::npos)
      << why;
  // Emptied before each further read, so that a cause left from the previous one cannot satisfy
  // the next search.
  why.clear();
  EXPECT_FALSE(read_state_file(emhttp_fixtures + "no_such_dir", "var.ini", why));
  EXPECT_NE(why.find("no_such_dir/var.ini: No such file or directory"), std::string::npos) << why;
  why.clear();
  // A folder in the file's place is not waited on, nor taken for an empty file.
  EXPECT_FALSE(read_state_file(emhttp_fixtures, "server", why));
  EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
}

// Unraid's share list: used, free and usage of each share, in the file's order.
TEST(Shares, EachShareOfTheFile) {
  std::string why;
  const auto shares = read_shares(emhttp_fixtures + "server", why);
  ASSERT_TRUE(shares) << why;
  // The map makes single shares easy to look up but sorts them, so the order of the file is kept
  // in a list of its own.
  std::map<std::string, std::map<std::string, std::string>> got;
  std::vector<std::string> order;
  for (const Member& m : *shares) {
    got[m.name] = shown(m.values);
    order.push_back(m.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"appdata", "domains", "isos", "media", "system"}));
  // KiB: 131072000 is 125 GiB, 402653184 is 384 GiB.
  EXPECT_EQ(got["appdata"], (std::map<std::string, std::string>{
                                {"used", "125.0"}, {"free", "384.0"}, {"usage", "24.6"}}));
  // Usage is used / (used + free) in percent: 7 / (7 + 6144) is 0.11, shown as 0.1. Free space
  // alone as the divisor would go unnoticed here, but not for the other two shares.
  EXPECT_EQ(got["isos"], (std::map<std::string, std::string>{
                             {"used", "7.0"}, {"free", "6144.0"}, {"usage", "0.1"}}));
  // 9216 / (9216 + 2048) = 0.818, hence 81.8.
  EXPECT_EQ(got["media"], (std::map<std::string, std::string>{
                              {"used", "9216.0"}, {"free", "2048.0"}, {"usage", "81.8"}}));
}

TEST(Shares, FormsOfTheFile) {
  // The 14 lines of a share up to its size. The keys free and used follow in that order, so the
  // cases below can append them or stop short of them to imitate a cut.
  const std::string share =
      "[\"isos\"]\nname=\"isos\"\nnameOrig=\"isos\"\ncomment=\"\"\nallocator=\"highwater\"\n"
      "splitLevel=\"\"\nfloor=\"0\"\ninclude=\"\"\nexclude=\"\"\nuseCache=\"yes\"\n"
      "cachePool=\"cache\"\ncow=\"auto\"\ncolor=\"yellow-on\"\nsize=\"0\"\n";
  // Shares without "used" are legitimate when no share in the file has it; only free is then
  // reported, with neither used nor usage.
  const std::string before_6_12 = share + "free=\"1048576\"\n";
  const std::string whole = share + "free=\"1048576\"\nused=\"0\"\nluksStatus=\"0\"\n";
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string fault;  // empty: read, with the readings below
    std::map<std::string, std::string> readings;
  };
  const Case cases[] = {
      {"whole", whole, "", {{"used", "0.0"}, {"free", "1.0"}, {"usage", "0.0"}}},
      {"before Unraid 6.12, no used", before_6_12, "", {{"free", "1.0"}}},
      {"empty", "", "it holds no share", {}},
      {"cut before free", whole + share, "its last share 'isos' has no free", {}},
      {"cut before used", whole + share + "free=\"1\"\n", "its last share 'isos' has no used", {}},
      {"cut mid-line", whole + "[\"isos2\"]\nname=\"is", "line 19", {}},
      {"nothing used or free",
       share + "free=\"0\"\nused=\"0\"\n",
       "",
       {{"used", "0.0"}, {"free", "0.0"}}},
  };
  for (const Case& c : cases) {
    // Adds the case's name to each failure below, so the checks need not print it themselves.
    SCOPED_TRACE(c.name);
    // One folder serves all cases; each replaces the file that the previous one left.
    dir.write("shares.ini", c.text);
    std::string why;
    const auto shares = read_shares(dir.path().string(), why);
    // A fault must give no list at all, not the shares that could be read before the cut, or the
    // last share would seem to have been deleted.
    if (!c.fault.empty()) {
      EXPECT_FALSE(shares);
      EXPECT_NE(why.find(c.fault), std::string::npos) << why;
      continue;
    }
    // Leaves the whole test on failure, later cases included, because the lines below dereference
    // the list and take its last element.
    ASSERT_TRUE(shares) << why;
    ASSERT_FALSE(shares->empty());
    // The sizes in the file are KiB and the readings GiB: 1048576 KiB of free space shows as 1.0.
    EXPECT_EQ(shown(shares->back().values), c.readings);
  }
}

}  // namespace
}  // namespace ombrin::readings
