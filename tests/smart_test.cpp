#include "readings/unraid/smart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "mqtt/payload.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

using Shown = std::map<std::string, std::string>;

// Each reading as its payload, with its cause after a '|' when it has one.
Shown smart_shown(const NamedReadings& values) {
  Shown out;
  for (const auto& [name, r] : values) {
    out[std::string(name)] = publish::payload(r) + (r.error.empty() ? "" : "|" + r.error);
  }
  return out;
}

std::string smart_file(const std::string& name) {
  return test::read_text(test::fixture("smart/" + name));
}

// Whole files of real drives, each as Unraid keeps it: what each gives, and nothing more.
TEST(ParseSmart, RealDrivesGiveTheirReadings) {
  const std::pair<const char*, Shown> cases[] = {
      {"wd_red_wd40efrx",
       {{"reallocated_sectors", "0"},
        {"pending_sectors", "0"},
        {"offline_uncorrectable", "0"},
        {"crc_errors", "2"},
        {"power_on_hours", "28791"},
        {"smart_problem", "OFF"}}},
      // A `-a` output: the selective self-test log's lines begin with numbers too.
      {"wd_red_wd40efrx_full_a",
       {{"reallocated_sectors", "0"},
        {"pending_sectors", "0"},
        {"offline_uncorrectable", "0"},
        {"crc_errors", "2"},
        {"power_on_hours", "28791"},
        {"smart_problem", "OFF"}}},
      // Hours followed by vendor words, "31 (0 13 0 0 0)", a 48-bit command timeout count.
      {"seagate_ironwolf_st4000vn008",
       {{"reallocated_sectors", "0"},
        {"pending_sectors", "0"},
        {"offline_uncorrectable", "0"},
        {"crc_errors", "0"},
        {"power_on_hours", "23817"},
        {"smart_problem", "OFF"}}},
      {"hitachi_hds723020_failing",
       {{"reallocated_sectors", "72"},
        {"pending_sectors", "16"},
        {"offline_uncorrectable", "3"},
        {"crc_errors", "0"},
        {"power_on_hours", "51326"},
        {"smart_problem", "ON"}}},
      // 8589934592000 is 2000 x 2^32 of vendor data above a count of 0; power on as
      // "1819h+16m+52s".
      {"fujitsu_mhv2080bh",
       {{"reallocated_sectors", "0"},
        {"pending_sectors", "0"},
        {"offline_uncorrectable", "0"},
        {"crc_errors", "0"},
        {"power_on_hours", "1819"},
        {"smart_problem", "OFF"}}},
      // Wear_Leveling_Count at 097: 3 % of its life used; its raw 42 is erase cycles. No 197 or
      // 198 at all.
      {"samsung_860_evo",
       {{"reallocated_sectors", "0"},
        {"crc_errors", "0"},
        {"power_on_hours", "21567"},
        {"wear", "3"},
        {"smart_problem", "OFF"}}},
      // Percent_Lifetime_Remain at 088; Ave_Block-Erase_Count and Unused_Reserve_NAND_Blk (at
      // 000) are not wear.
      {"crucial_mx500",
       {{"reallocated_sectors", "0"},
        {"pending_sectors", "0"},
        {"offline_uncorrectable", "0"},
        {"crc_errors", "0"},
        {"power_on_hours", "31786"},
        {"wear", "12"},
        {"smart_problem", "OFF"}}},
      {"nvme_samsung_970_evo_plus",
       {{"power_on_hours", "1562"},
        {"wear", "3"},
        {"media_errors", "0"},
        {"smart_problem", "OFF"}}},
      {"nvme_critical_warning",
       {{"power_on_hours", "16886"},
        {"wear", "15"},
        {"media_errors", "12"},
        {"smart_problem", "ON"}}},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const auto readings = parse_smart(smart_file(name));
    ASSERT_TRUE(readings);
    EXPECT_EQ(smart_shown(*readings), expected);
  }
}

// What tells nothing withdraws nothing: a disk in standby, a file being rewritten.
TEST(ParseSmart, TextThatTellsNothingIsNoReading) {
  const std::string whole = smart_file("wd_red_wd40efrx");
  const std::string nvme = smart_file("nvme_samsung_970_evo_plus");
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"standby", smart_file("standby")},
      {"cut mid-line", smart_file("cut_mid_line")},
      {"cut at a line's end", whole.substr(0, whole.find("197 Current"))},
      {"cut before the table ends", whole.substr(0, whole.size() - 1)},
      {"only the banner", whole.substr(0, whole.find("==="))},
      {"NVMe log cut", nvme.substr(0, nvme.find("Media and"))},
      {"NVMe log cut mid-line", nvme.substr(0, nvme.find("Power On Hours:") + 20)},
      {"a row of fewer columns", whole.substr(0, whole.find("200 Multi")) + "200 Multi_Zone\n\n"},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(parse_smart(text)) << name;
  }
}

// Raw values in the forms real drives print them, and the table laid out as `-f brief` lays it.
TEST(ParseSmart, RawValuesAndLayouts) {
  const std::string head =
      "=== START OF READ SMART DATA SECTION ===\n"
      "ID# ATTRIBUTE_NAME          FLAG     VALUE WORST THRESH TYPE      UPDATED  WHEN_FAILED "
      "RAW_VALUE\n";
  const auto row = [](const char* id_name, const char* value, const char* raw) {
    return std::string(id_name) + " 0x0033   " + value + "   100   010    Pre-fail  Always   " +
           "    -       " + raw + "\n";
  };
  struct Case {
    const char* name;
    std::string text;
    Shown expected;
  };
  const Case cases[] = {
      {"first number of text",
       head + row("  5 Reallocated_Sector_Ct", "100", "26 (Min/Max 9/28)") +
           row("  9 Power_On_Hours", "100", "1819h+16m+52s") + "\n",
       {{"reallocated_sectors", "26"}, {"power_on_hours", "1819"}, {"smart_problem", "ON"}}},
      {"low 32 bits of a 48-bit count",
       head + row("197 Current_Pending_Sector", "100", "4294967297") + "\n",
       {{"pending_sectors", "1"}, {"smart_problem", "ON"}}},
      {"a raw value that is no number",
       head + row("  5 Reallocated_Sector_Ct", "100", "-") + "\n",
       {{"smart_problem", "OFF"}}},
      {"attribute 202 named otherwise is not wear",
       head + row("202 Data_Address_Mark_Errs", "090", "0") + "\n",
       {{"smart_problem", "OFF"}}},
      {"a name of life and of writes is not wear",
       head + row("241 Lifetime_Writes_GiB", "090", "12") + row("231 SSD_Life_Left", "096", "0") +
           "\n",
       {{"wear", "4"}, {"smart_problem", "OFF"}}},
      {"the brief layout",
       "ID# ATTRIBUTE_NAME          FLAGS    VALUE WORST THRESH FAIL RAW_VALUE\n"
       "  5 Reallocated_Sector_Ct   PO--CK   100   100   010    -    4\n"
       "233 Media_Wearout_Indicator -O--CK   098   098   000    -    0\n\n",
       {{"reallocated_sectors", "4"}, {"wear", "2"}, {"smart_problem", "ON"}}},
      {"no attribute that is read",
       head + row("194 Temperature_Celsius", "100", "31 (0 13 0 0 0)") + "\n",
       {{"smart_problem", "OFF"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto readings = parse_smart(c.text);
    ASSERT_TRUE(readings);
    EXPECT_EQ(smart_shown(*readings), c.expected);
  }
}

// Unraid's cache over time: a slot's file read, caught half rewritten (nothing withdrawn), gone.
TEST(SmartCache, AFileBeingRewrittenWithdrawsNothing) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "smart");
  SmartCache cache(dir.path().string());
  const auto readings_of = [&](const std::string& slot) {
    Member m{slot, {{"status", Reading::text("DISK_OK")}}};
    cache.add_to(m);
    return smart_shown(m.values);
  };
  EXPECT_EQ(readings_of("disk1"), (Shown{{"status", "DISK_OK"}})) << "never read since boot";

  dir.write("smart/disk1", smart_file("hitachi_hds723020_failing"));
  const Shown failing = readings_of("disk1");
  EXPECT_EQ(failing.at("reallocated_sectors"), "72");
  EXPECT_EQ(failing.at("smart_problem"), "ON");

  for (const std::string& text :
       {std::string(), smart_file("cut_mid_line"), smart_file("standby")}) {
    dir.write("smart/disk1", text);
    EXPECT_EQ(readings_of("disk1"), failing);
  }
  dir.write("smart/disk1", smart_file("wd_red_wd40efrx"));
  EXPECT_EQ(readings_of("disk1").at("reallocated_sectors"), "0");

  std::filesystem::remove(dir.path() / "smart/disk1");
  EXPECT_EQ(readings_of("disk1"), (Shown{{"status", "DISK_OK"}}));

  // A FIFO in the file's place is not waited on.
  dir.write("smart/disk1", smart_file("hitachi_hds723020_failing"));
  ASSERT_EQ(readings_of("disk1"), failing);
  std::filesystem::remove(dir.path() / "smart/disk1");
  ASSERT_EQ(::mkfifo((dir.path() / "smart/disk1").c_str(), 0644), 0);
  EXPECT_EQ(readings_of("disk1"), (Shown{{"status", "DISK_OK"}}));
  std::filesystem::remove(dir.path() / "smart/disk1");

  // A name that would leave the folder is not looked up.
  dir.write("smart_secret", smart_file("wd_red_wd40efrx"));
  EXPECT_EQ(readings_of("../smart_secret"), (Shown{{"status", "DISK_OK"}}));
}

}  // namespace
}  // namespace ombrin::readings
