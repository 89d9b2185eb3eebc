/*
 * Checks how the fill of the shfs array is read from df's report, first from canned text and then
 * from a df program. The canned cases store a report in fake_report, and fake_df hands it to
 * disk_percent or disk_figure, so the global has to be set before each call. The other tests go
 * through the getters, over a mounted tmpfs or a script placed first on PATH. Percentages are
 * checked both exact and as rounded_disk_percent publishes them.
 */
#include "readings/host/df.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "publish/workers.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

std::string report(std::string_view lines) {
  return "Filesystem     1024-blocks      Used Available Capacity Mounted on\n"
         "/dev/sda1         41152736  11384212  27654980      30% /\n" +
         std::string(lines) + "tmpfs               65536         0     65536       0% /dev\n";
}

// Each test's df report, handed to the reading in place of running df.
std::string fake_report;
// A plain function pointer cannot carry captures, which is why the report travels through a
// global; the error argument is left untouched.
std::optional<std::string> fake_df(std::string&) { return fake_report; }

TEST(DiskPercent, Reports) {
  struct Case {
    const char* name;
    std::string lines;
    std::optional<double> percent;
    std::optional<long long> published;
    const char* error_has = "";
  };
  // The percentage comes from the size and used fields, not from df's own column: 15 / 22 gives
  // 68.18, published as 68 where df prints 69. Dividing first matters for 23 of 40: 0.575 * 100
  // falls just under 57.5 and gives 57, while 2300 / 40 would be exactly 57.5. Near 2^63 the
  // percentage is about 9.2e20, which fits a double but not a long long, so the reading is present
  // and the rounded one absent.
  const Case cases[] = {
      {"22_and_15", "shfs                  22        15         7      69% /mnt/user\n",
       15.0 / 22.0 * 100, 68},
      {"tib_and_gib", "shfs         23622320128 943718400 22678601728 4% /mnt/user\n",
       943718400.0 / 23622320128.0 * 100, 4},
      {"quotient_first", "shfs                  40        23        17      58% /mnt/user\n",
       57.49999999999999, 57},
      {"first_shfs_line_counts", "shfs 100 50 50 50% /mnt/user\nshfs 100 10 90 10% /mnt/user0\n",
       50.0, 50},
      {"shfs_anywhere_in_line", "/dev/md1p1:shfs 100 25 75 25% /mnt/x\n", 25.0, 25},
      {"no_shfs_line", "", std::nullopt, std::nullopt, "no shfs"},
      {"size_zero", "shfs 0 0 0 - /mnt/user\n", std::nullopt, std::nullopt, "size of zero"},
      {"not_a_number", "shfs 22 lots 7 69% /mnt/user\n", std::nullopt, std::nullopt, "used space"},
      {"truncated_line", "shfs 22\n", std::nullopt, std::nullopt, "used space"},
      {"used_near_2_pow_63", "shfs 1 9223372036854775000 0 100% /mnt/user\n",
       9223372036854775000.0 * 100, std::nullopt},
  };
  for (const Case& c : cases) {
    fake_report = report(c.lines);
    const Reading r = disk_percent(&fake_df);
    ASSERT_EQ(r.present(), c.percent.has_value()) << c.name << ": " << r.error;
    if (c.percent) {
      EXPECT_EQ(std::get<double>(r.value), *c.percent) << c.name;
      const Reading rounded = publish::rounded_disk_percent([&] { return r; });
      ASSERT_EQ(rounded.present(), c.published.has_value()) << c.name;
      if (c.published) {
        EXPECT_EQ(std::get<long long>(rounded.value), *c.published) << c.name;
      }
    } else {
      EXPECT_NE(r.error.find(c.error_has), std::string::npos) << c.name << ": " << r.error;
    }
  }
}

TEST(DiskFigures, SizeIsTheSecondFieldUsedTheThird) {
  fake_report = report("shfs 22 15 7 69% /mnt/user\n");
  EXPECT_EQ(std::get<double>(disk_figure(DfField::size, &fake_df).value), 22.0);
  EXPECT_EQ(std::get<double>(disk_figure(DfField::used, &fake_df).value), 15.0);
}

// The real df over a real tmpfs named shfs, mounted in a mount namespace of this test process
// alone so that no other test sees it.
TEST(RealDf, TmpfsNamedShfs) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root";
  // A new namespace may still share mount events with its parent, so propagation is cut before
  // mounting; otherwise the tmpfs could appear outside.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  test::TempDir dir;
  ASSERT_EQ(::mount("shfs", dir.path().c_str(), "tmpfs", 0, "size=22m"), 0);
  {
    // The inner scope closes the stream, so all 15 MiB are written out before df looks.
    std::ofstream out(dir.path() / "data", std::ios::binary);
    const std::string mib(1 << 20, 'x');
    for (int i = 0; i < 15; ++i) out << mib;
  }
  // All three readings are taken before the unmount and asserted after it, so a failed assertion
  // does not leave the tmpfs mounted.
  const Reading total = get_disk_total();
  const Reading used = get_disk_usage();
  const Reading percent = get_disk_percent();
  ::umount(dir.path().c_str());
  ASSERT_TRUE(total.present()) << total.error;
  ASSERT_TRUE(used.present()) << used.error;
  ASSERT_TRUE(percent.present()) << percent.error;
  EXPECT_EQ(std::get<double>(total.value), 22.0 * 1024);
  EXPECT_EQ(std::get<double>(used.value), 15.0 * 1024);
  const Reading rounded = publish::rounded_disk_percent([&] { return percent; });
  EXPECT_EQ(std::get<long long>(rounded.value), 68);
}

// df exits 1 when one mount cannot be read, yet its report still lists the array.
TEST(StandInDf, FailureStatusWithTheArraysLineIsANormalReading) {
  test::TempDir dir;
  // Arguments other than -P -k make the script exit before it prints, so the command line is
  // checked as well.
  dir.write("tools/df",
            "#!/bin/sh\n[ \"$*\" = \"-P -k\" ] || exit 9\n"
            "echo 'Filesystem 1024-blocks Used Available Capacity Mounted on'\n"
            "echo 'shfs 22 15 7 69% /mnt/user'\n"
            "echo 'df: /mnt/remote: Stale file handle' >&2\nexit 1\n",
            true);
  // Copied because setenv may invalidate what getenv points to; PATH is restored before the first
  // assertion can leave the test.
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", ((dir.path() / "tools").string() + ":" + old).c_str(), 1);
  const Reading r = get_disk_percent();
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_EQ(std::get<double>(r.value), 15.0 / 22.0 * 100);
}

TEST(RealDf, NoShfsMountIsAbsent) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root";
  const Reading r = get_disk_percent();
  if (r.present()) GTEST_SKIP() << "this machine has an shfs filesystem of its own";
  EXPECT_NE(r.error.find("no shfs"), std::string::npos) << r.error;
}

}  // namespace
}  // namespace ombrin::readings
