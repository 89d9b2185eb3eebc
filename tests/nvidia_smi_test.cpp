/*
 * Checks how the output of nvidia-smi becomes a GPU reading, first through the two parsers alone
 * and then by running a shell script in the tool's place. The fixture changes PATH for the whole
 * process, so the script a test writes is what the reading functions and GpuUsageTool start. The
 * scripts print figures, fail, kill themselves or hang, and the checks look at the value, the
 * error text, the time taken and the children left behind. An empty error stands for no tool at
 * all; a tool that was run and failed leaves a cause.
 */
#include "readings/gpu/nvidia_smi.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "readings/runner.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

using namespace std::chrono_literals;

// Puts a stand-in nvidia-smi first on PATH for the length of a test.
class StandIn : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because setenv may change the text that getenv points to.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", ((dir_.path() / "tools").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  void play(const std::string& script) { test::write_stand_in(dir_, "nvidia-smi", script); }
  test::TempDir dir_;
  std::string old_path_;
};

TEST(ParseFirstInteger, Outputs) {
  // The whole first line must be one integer once the blanks and carriage return around it are
  // gone: " 5 \r\n" gives 5, while "37 %" and "3.5" give nothing, nor does an empty first line
  // with 37 below it.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"37\n", 37},
      {"37\n12\n", 37},
      {" 5 \r\n", 5},
      {"100", 100},
      {"[N/A]\n", std::nullopt},
      {"", std::nullopt},
      {"\n37\n", std::nullopt},
      {"37 %\n", std::nullopt},
      {"3.5\n", std::nullopt},
      {"\xFF\n", std::nullopt},
  };
  for (const auto& [out, expected] : cases) {
    const Reading r = parse_first_integer(out);
    if (expected) {
      // Ends the test on an absent reading, since std::get would throw on it.
      ASSERT_TRUE(r.present()) << out;
      EXPECT_EQ(std::get<long long>(r.value), *expected) << out;
    } else {
      EXPECT_FALSE(r.present()) << out;
    }
  }
}

TEST(ParseFirstReal, Outputs) {
  EXPECT_EQ(std::get<double>(parse_first_real("45\n50\n").value), 45.0);
  EXPECT_EQ(std::get<double>(parse_first_real("45.5\n").value), 45.5);
  EXPECT_FALSE(parse_first_real("[N/A]\n").present());
  // Common number parsers accept "nan" as a double, so it needs a refusal of its own.
  EXPECT_FALSE(parse_first_real("nan\n").present());
  EXPECT_FALSE(parse_first_real("").present());
}

TEST_F(StandIn, FirstOfTwoGpusAndExactArguments) {
  // Any argument check that fails leads to exit 9, so a changed command line shows up as an absent
  // reading instead of 37.
  play(R"([ "$#" = 2 ] && [ "$1" = --query-gpu=utilization.gpu ] &&
[ "$2" = --format=csv,noheader,nounits ] || exit 9
printf '37\n12\n')");
  const Reading r = get_gpu_usage();
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_EQ(std::get<long long>(r.value), 37);
}

TEST_F(StandIn, TemperatureOfTheFirstGpu) {
  play(R"([ "$1" = --query-gpu=temperature.gpu ] || exit 9
printf '45\n60\n')");
  const Reading r = get_gpu_temperature();
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_EQ(std::get<double>(r.value), 45.0);
}

TEST_F(StandIn, FailuresAreAbsentWithTheirCause) {
  // The third script kills its own shell, so its cause is a signal and not an exit status; the
  // last one succeeds but prints nothing.
  const std::pair<const char*, const char*> cases[] = {
      {"echo '[N/A]'", "no number"},
      {"echo 'NVIDIA-SMI has failed' >&2; exit 9", "status 9"},
      {"kill -9 $$", "signal 9"},
      {"exit 0", "no number"},
  };
  for (const auto& [script, cause] : cases) {
    play(script);
    const Reading r = get_gpu_usage();
    EXPECT_FALSE(r.present()) << script;
    EXPECT_NE(r.error.find(cause), std::string::npos) << script << ": " << r.error;
  }
}

TEST_F(StandIn, HangIsCutAtTheLimit) {
  play("sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const Reading r = gpu_usage(300ms);
  // Five seconds leaves room for a slow machine and is still far below the script's 30.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(r.present());
  EXPECT_NE(r.error.find("time limit"), std::string::npos) << r.error;
}

TEST_F(StandIn, AThousandHangsLeaveNoZombieAndNoDescriptor) {
  play("sleep 30");
  const int before = test::open_fds();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(gpu_usage(2ms).present());
  }
  EXPECT_EQ(test::open_fds(), before);
  EXPECT_EQ(unreaped_programs(), 0u);
  EXPECT_EQ(test::child_count(), 0) << "a child of this process is left";
}

// The cycle's GPU reading never waits on a hanging tool: its last outcome at once, one tool at a
// time, the hang cut at its limit and a new run after it.
TEST_F(StandIn, AToolThatHangsHoldsNoCycleBack) {
  const std::string runs = (dir_.path() / "runs").string();
  // With exec the sleep takes over the shell's process, so ending that one process ends the hang.
  play("echo run >> '" + runs + "'; exec sleep 60");
  GpuUsageTool tool(800ms, 100ms);
  const auto start = std::chrono::steady_clock::now();
  for (int cycle = 0; cycle < 12; ++cycle) {
    tool.start();
    const auto before = std::chrono::steady_clock::now();
    const Reading r = tool.read();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms) << cycle;
    EXPECT_FALSE(r.present());
    EXPECT_LE(test::child_count(), 1) << "one tool at a time";
    std::this_thread::sleep_for(100ms);
  }
  // Twelve sleeps of 100 ms make at least 1200 ms, past the 800 ms limit, so the first run has
  // been cut by now.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
  const Reading cut = tool.read();
  EXPECT_NE(cut.error.find("time limit"), std::string::npos) << cut.error;
  const std::string started = test::read_text(runs);
  // A run writes its line before it hangs, so the lines count the runs started.
  EXPECT_GE(std::count(started.begin(), started.end(), '\n'), 2) << "a new run after the limit";
}

TEST_F(StandIn, AQuickToolGivesItsFreshOutcome) {
  const std::string value = (dir_.path() / "value").string();
  // The script prints this file, so the figure can change without a new script.
  dir_.write("value", "37\n");
  play("cat '" + value + "'");
  GpuUsageTool tool;
  tool.start();
  Reading r = tool.read();
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_EQ(std::get<long long>(r.value), 37);
  dir_.write("value", "12\n");
  // As in the cycle: started, then looked at once the CPU sample is taken, past the grace.
  tool.start();
  std::this_thread::sleep_for(1200ms);
  const auto looked = std::chrono::steady_clock::now();
  r = tool.read();
  EXPECT_LT(std::chrono::steady_clock::now() - looked, 200ms);
  ASSERT_TRUE(r.present()) << r.error;
  EXPECT_EQ(std::get<long long>(r.value), 12) << "the run of this cycle, not the last";
  play("echo 'NVIDIA-SMI has failed' >&2; exit 9");
  // No start() comes before this read, yet it must report the script just written, so read() has
  // to get a run going by itself.
  r = tool.read();
  EXPECT_FALSE(r.present());
  EXPECT_NE(r.error.find("status 9: NVIDIA-SMI has failed"), std::string::npos) << r.error;
  EXPECT_EQ(test::child_count(), 0);
}

TEST_F(StandIn, NotExecutableIsAnErrorNotAMissingTool) {
  // A file that is there but cannot be run must leave an error text, unlike the empty error when
  // PATH holds no tool.
  dir_.write("tools/nvidia-smi", "#!/bin/sh\necho 1\n", false);
  const Reading r = get_gpu_usage();
  EXPECT_FALSE(r.present());
  EXPECT_FALSE(r.error.empty());
}

TEST(NoTool, AbsentWithoutAnError) {
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  const Reading usage = get_gpu_usage();
  const Reading temperature = get_gpu_temperature();
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_FALSE(usage.present());
  EXPECT_EQ(usage.error, "");
  EXPECT_FALSE(temperature.present());
  EXPECT_EQ(temperature.error, "");
}

}  // namespace
}  // namespace ombrin::readings
