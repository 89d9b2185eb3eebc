#include "readings/runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "tests/support/process.hpp"

// The test program is linked with --wrap for this call, so a test can make it fail.
std::atomic<bool> refuse_closefrom{false};
extern "C" int __real_posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t*, int);
extern "C" int __wrap_posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* actions,
                                                               int from) {
  if (refuse_closefrom) return ENOMEM;
  return __real_posix_spawn_file_actions_addclosefrom_np(actions, from);
}

namespace ombrin::readings {
namespace {

using namespace std::chrono_literals;
using Status = RunResult::Status;

using test::child_count;
using test::open_fds;

TEST(RunProgram, CapturesOutputAndStatus) {
  const RunResult ok = run_program({"/bin/sh", "-c", "printf 'a\\nb'; echo err >&2"}, 5s);
  EXPECT_EQ(ok.status, Status::exited);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "a\nb");

  const RunResult three = run_program({"/bin/sh", "-c", "echo partial; exit 3"}, 5s);
  EXPECT_EQ(three.status, Status::exited);
  EXPECT_EQ(three.code, 3);
  EXPECT_EQ(three.out, "partial\n");
  EXPECT_FALSE(three.succeeded());
  EXPECT_EQ(three.describe("tool"), "tool ended with status 3");
}

TEST(RunProgram, SearchesPathAndPassesArgumentsVerbatim) {
  const RunResult r = run_program({"printf", "%s|", "a b", "$HOME", ";ls"}, 5s);
  EXPECT_EQ(r.out, "a b|$HOME|;ls|");
}

TEST(RunProgram, EndedBySignal) {
  const RunResult r = run_program({"/bin/sh", "-c", "kill -9 $$"}, 5s);
  EXPECT_EQ(r.status, Status::signalled);
  EXPECT_EQ(r.code, SIGKILL);
}

// A run that the caller does not wait for: nothing until the program ends, then its outcome once;
// killed at its limit; its error stream kept apart from ours.
TEST(ProgramRunTest, CollectedWhenItSuitsTheCaller) {
  using Clock = std::chrono::steady_clock;
  ProgramRun quick({"/bin/sh", "-c", "sleep 0.3; echo out; echo err >&2; exit 4"}, 5s);
  const auto start = Clock::now();
  EXPECT_FALSE(quick.collect(Clock::now())) << "still running";
  EXPECT_LT(Clock::now() - start, 100ms) << "a look waits for nothing";
  const auto done = quick.collect(Clock::now() + 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, Status::exited);
  EXPECT_EQ(done->code, 4);
  EXPECT_EQ(done->out, "out\n");
  EXPECT_EQ(done->err, "err\n");

  ProgramRun hung({"/bin/sh", "-c", "sleep 60 & sleep 60"}, 300ms);
  EXPECT_FALSE(hung.collect(Clock::now()));
  std::this_thread::sleep_for(400ms);
  const auto killed = hung.collect(Clock::now(), 1s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status, Status::timed_out);

  // A helper left behind with the error stream alone: the run ends with the program's output.
  const RunResult helper =
      run_program({"/bin/sh", "-c", "sleep 3 >/dev/null & echo out; echo said >&2"}, 2s);
  EXPECT_EQ(helper.status, Status::exited);
  EXPECT_EQ(helper.out, "out\n");
  EXPECT_EQ(helper.err, "said\n");

  ProgramRun missing({"ombrin-no-such-tool"}, 5s);
  ASSERT_TRUE(missing.collect(Clock::now()));
  EXPECT_EQ(missing.collect(Clock::now())->status, Status::not_found);
  EXPECT_EQ(child_count(), 0);
}

TEST(ProgramRunTest, DroppedUnfinishedLeavesNoChildNorDescriptor) {
  const int before = open_fds();
  for (int i = 0; i < 50; ++i) {
    ProgramRun run({"/bin/sh", "-c", "sleep 60"}, 5s);
    EXPECT_FALSE(run.collect(std::chrono::steady_clock::now()));
  }
  EXPECT_EQ(open_fds(), before);
  EXPECT_TRUE(test::eventually([] { return unreaped_programs() == 0 && child_count() == 0; }, 5s));
}

TEST(RunProgram, MissingProgram) {
  EXPECT_EQ(run_program({"ombrin-no-such-tool"}, 5s).status, Status::not_found);
  EXPECT_EQ(run_program({"/nonexistent/tool"}, 5s).status, Status::not_found);
}

TEST(RunProgram, HangIsKilledWithItsChildrenAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  // The shell's own child holds the pipe too: the whole group must go.
  const RunResult r = run_program({"/bin/sh", "-c", "echo started; sleep 60 & sleep 60"}, 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, Status::timed_out);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(child_count(), 0);
}

TEST(RunProgram, ClosedOutputButStillRunningIsKilledToo) {
  const RunResult r = run_program({"/bin/sh", "-c", "exec >&-; sleep 60"}, 300ms);
  EXPECT_EQ(r.status, Status::timed_out);
  EXPECT_EQ(child_count(), 0);
}

TEST(RunProgram, ChildDoesNotInheritBlockedSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  const RunResult r = run_program({"/bin/sh", "-c", "kill -TERM $$; sleep 5"}, 3s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.status, Status::signalled);
  EXPECT_EQ(r.code, SIGTERM);
}

// The service ignores SIGPIPE and reads no input; neither may reach the programs it runs.
TEST(RunProgram, ChildGetsNullInputDefaultSignalsAndAGroupOfItsOwn) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);
  const RunResult in =
      run_program({"/bin/sh", "-c", "readlink /proc/$$/fd/0; cut -d' ' -f5 /proc/$$/stat"}, 5s);
  const RunResult pipe = run_program({"/bin/sh", "-c", "kill -PIPE $$; sleep 5"}, 3s);
  sigaction(SIGPIPE, &before, nullptr);
  EXPECT_EQ(in.out.substr(0, in.out.find('\n')), "/dev/null");
  EXPECT_NE(std::stoi(in.out.substr(in.out.find('\n') + 1)), static_cast<int>(getpgrp()));
  EXPECT_EQ(pipe.status, Status::signalled);
  EXPECT_EQ(pipe.code, SIGPIPE);
}

TEST(RunProgram, ManyRunsLeakNoDescriptorAndNoChild) {
  const int fds_before = open_fds();
  for (int i = 0; i < 200; ++i) {
    run_program({"/bin/true"}, 5s);
    run_program({"/bin/sh", "-c", "sleep 5"}, 1ms);
  }
  EXPECT_EQ(open_fds(), fds_before);
  EXPECT_EQ(child_count(), 0);
  EXPECT_EQ(unreaped_programs(), 0u);
}

// Libraries open descriptors without close-on-exec; a program must get none of them.
TEST(RunProgram, ChildGetsOnlyItsThreeStandardStreams) {
  const int inherited = ::open("/dev/null", O_RDONLY);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const RunResult r = run_program({"/bin/sh", "-c", "ls /proc/$$/fd"}, 5s);
  ::close(inherited);
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_EQ(r.out, "0\n1\n2\n");
}

// A program that would get the service's descriptors is not started at all.
TEST(RunProgram, NotStartedWhenItsDescriptorsCannotBeClosed) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 0);
  refuse_closefrom = true;
  const RunResult r = run_program({"/bin/sh", "-c", "echo started"}, 5s);
  refuse_closefrom = false;
  ::close(leaked);
  EXPECT_EQ(r.status, Status::not_started);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.describe("tool"),
            "tool could not be started: its descriptors cannot be set up: Cannot allocate memory");
  EXPECT_EQ(child_count(), 0);
  EXPECT_TRUE(run_program({"/bin/true"}, 5s).succeeded());
}

// A run cut off by the service's own shut-down is no fault of the program's. The shut-down is
// for good, so it happens in a process of its own, and the other tests can run after it.
TEST(RunProgramDeathTest, ShutDownEndsARunningProgramAndStartsNoMore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RunResult during;
        std::thread worker([&] { during = run_program({"/bin/sh", "-c", "sleep 60"}, 30s); });
        while (child_count() == 0) std::this_thread::sleep_for(10ms);
        kill_running_programs();
        worker.join();
        const RunResult after = run_program({"/bin/true"}, 5s);
        std::fprintf(stderr, "during: %s; after: %s; children: %d\n", during.describe("sh").c_str(),
                     after.describe("true").c_str(), child_count());
        std::_Exit(during.status == Status::stopped && after.status == Status::stopped &&
                           child_count() == 0
                       ? 0
                       : 1);
      },
      testing::ExitedWithCode(0),
      "during: sh was ended because the service is stopping; after: true was ended because the "
      "service is stopping; children: 0");
}

TEST(RunProgram, OutputIsCapped) {
  const RunResult r = run_program({"/bin/sh", "-c", "head -c 3000000 /dev/zero"}, 10s);
  EXPECT_EQ(r.status, Status::exited);
  EXPECT_EQ(r.out.size(), most_output);
}

}  // namespace
}  // namespace ombrin::readings
