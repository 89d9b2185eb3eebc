#include "readings/emhttp.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "publish/payload.hpp"

namespace ombrin::readings {
namespace {

const std::string fixtures = std::string(OMBRIN_SOURCE_DIR) + "/tests/fixtures/emhttp/";

// Each reading as its payload, absent ones as "" with their cause after a '|' when they have one.
std::map<std::string, std::string> shown(const NamedReadings& values) {
  std::map<std::string, std::string> out;
  for (const auto& [name, r] : values) {
    out[std::string(name)] = publish::payload(r) + (r.error.empty() ? "" : "|" + r.error);
  }
  return out;
}

std::optional<StateFile> load(const std::string& dir, const char* name) {
  std::string why;
  auto file = read_state_file(fixtures + dir, name, why);
  EXPECT_TRUE(file) << dir << ": " << why;
  return file;
}

TEST(ArrayReadings, EachStateOfTheArrayAndItsOperation) {
  using Shown = std::map<std::string, std::string>;
  const std::pair<const char*, Shown> cases[] = {
      {"started_idle",
       {{"array_state", "STARTED"},
        {"array_faulty_disks", "0"},
        {"parity_operation", "none"},
        {"parity_status", "idle"},
        {"parity_progress", "0.0"},
        {"parity_errors", "0"}}},
      {"check_running",
       {{"array_state", "STARTED"},
        {"array_faulty_disks", "0"},
        {"parity_operation", "parity-check"},
        {"parity_status", "running"},
        {"parity_progress", "37.5"},
        {"parity_errors", "3"}}},
      {"check_paused",
       {{"array_state", "STARTED"},
        {"array_faulty_disks", "0"},
        {"parity_operation", "parity-check"},
        {"parity_status", "paused"},
        {"parity_progress", "25.0"},
        {"parity_errors", "0"}}},
      {"data_rebuild",
       {{"array_state", "STARTED"},
        {"array_faulty_disks", "1"},
        {"parity_operation", "data-rebuild"},
        {"parity_status", "running"},
        {"parity_progress", "25.0"},
        {"parity_errors", "0"}}},
      {"stopped",
       {{"array_state", "STOPPED"},
        {"array_faulty_disks", "2"},
        {"parity_operation", "none"},
        {"parity_status", "idle"},
        {"parity_progress", "0.0"},
        {"parity_errors", "0"}}},
      {"read_check",
       {{"array_state", "STARTED"},
        {"array_faulty_disks", "0"},
        {"parity_operation", "read-check"},
        {"parity_status", "running"},
        {"parity_progress", "50.0"},
        {"parity_errors", "0"}}},
      {"parity_sync",
       {{"array_state", "STARTED"},
        {"array_faulty_disks", "0"},
        {"parity_operation", "parity-sync"},
        {"parity_status", "running"},
        {"parity_progress", "33.3"},
        {"parity_errors", "0"}}},
      {"disk_clear",
       {{"array_state", "STARTED"},
        {"array_faulty_disks", "0"},
        {"parity_operation", "disk-clear"},
        {"parity_status", "running"},
        {"parity_progress", "25.0"},
        {"parity_errors", "0"}}},
  };
  for (const auto& [dir, expected] : cases) {
    const auto var = load(dir, "var.ini");
    if (!var) continue;
    const Readings r = array_readings(*var);
    EXPECT_EQ(r.error, "") << dir;
    EXPECT_EQ(shown(r.values), expected) << dir;
  }
}

TEST(ArrayReadings, MissingOrOddKeysCostOnlyTheirOwnReadings) {
  std::string why;
  const auto var = parse_state_file(
      "mdState=\"NEW_ARRAY\"\nmdNumDisabled=\"x\"\nmdResyncPos=\"5\"\nmdResyncSize=\"0\"\n"
      "mdResyncAction=\"scrub everything\"\n",
      why);
  ASSERT_TRUE(var) << why;
  const auto s = shown(array_readings(*var).values);
  EXPECT_EQ(s.at("array_state"), "NEW_ARRAY");
  EXPECT_EQ(s.at("array_faulty_disks"), "|var.ini has no whole number for mdNumDisabled");
  EXPECT_EQ(s.at("parity_operation"),
            "|var.ini names an unknown operation in mdResyncAction: 'scrub everything'");
  EXPECT_EQ(s.at("parity_status"), "|var.ini has no whole number for mdResyncDt");
  EXPECT_EQ(s.at("parity_progress"), "|var.ini has no whole number for mdResyncSize");
  EXPECT_EQ(s.at("parity_errors"), "|var.ini has no whole number for sbSyncErrs");
}

TEST(DiskSlots, EverySlotThatHoldsADiskWithTheReadingsThatApply) {
  const auto disks = load("server", "disks.ini");
  ASSERT_TRUE(disks);
  std::map<std::string, std::map<std::string, std::string>> got;
  for (const DiskSlot& slot : disk_slots(*disks)) got[slot.name] = shown(slot.values);
  const std::map<std::string, std::map<std::string, std::string>> expected = {
      {"parity",
       {{"temperature", "34"}, {"spinning", "ON"}, {"errors", "0"}, {"status", "DISK_OK"}}},
      // Spun down: no temperature, and nothing said about it.
      {"disk1",
       {{"temperature", ""},
        {"usage", "22.9"},
        {"spinning", "OFF"},
        {"errors", "0"},
        {"status", "DISK_OK"}}},
      // disk2 is an empty slot (DISK_NP).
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
  EXPECT_EQ(got, expected);
}

TEST(StateFile, Forms) {
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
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
    if (!c.parses) {
      EXPECT_NE(why.find("line "), std::string::npos) << c.name << ": " << why;
    }
  }
  std::string why;
  const auto file = parse_state_file("comment=\"a \"big\" disk\"\n[\"disk1\"]\nname=\"x\"", why);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->sections.size(), 2u);
  EXPECT_EQ(*file->sections[0].find("comment"), "a \"big\" disk");
  EXPECT_EQ(file->sections[1].name, "disk1");
  EXPECT_EQ(*file->sections[1].find("name"), "x");
}

TEST(StateFile, CutOffFileAndMissingFileSayWhy) {
  std::string why;
  EXPECT_FALSE(read_state_file(fixtures + "cut_off", "var.ini", why));
  EXPECT_NE(why.find("cut_off/var.ini: line 21 ('mdState=\"STAR') is not key=\"value\""),
            std::string::npos)
      << why;
  why.clear();
  EXPECT_FALSE(read_state_file(fixtures + "no_such_dir", "var.ini", why));
  EXPECT_NE(why.find("no_such_dir/var.ini: No such file or directory"), std::string::npos) << why;
  why.clear();
  // A folder in the file's place is not waited on, nor taken for an empty file.
  EXPECT_FALSE(read_state_file(fixtures, "server", why));
  EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
}

}  // namespace
}  // namespace ombrin::readings
