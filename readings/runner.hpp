#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ombrin::readings {

// The outcome of one run of an external program.
struct RunResult {
  // stopped: not started, or killed, because the service is stopping; not a fault of the program.
  enum class Status { exited, signalled, timed_out, not_found, not_started, stopped };
  Status status = Status::not_started;
  int code = 0;       // exit status, or the signal that ended the program
  std::string out;    // standard output, at most `most_output` bytes of it
  std::string err;    // its error stream, at most `most_error_output` bytes of it
  std::string error;  // why it could not be started
  bool succeeded() const { return status == Status::exited && code == 0; }
  // "nvidia-smi ended with status 3" and the like.
  std::string describe(const std::string& program) const;
};

inline constexpr std::size_t most_output = 1u << 20;
inline constexpr std::size_t most_error_output = 4096;

// Starts argv[0] without a shell (looked up through PATH when it holds no "/"), with standard
// input from /dev/null, standard output and error captured, and no other descriptor of this
// process. The program runs in a process group of its own; when it outlives `limit` the whole
// group is killed. The child is always reaped: one that cannot be reaped at once (stuck in the
// kernel) is reaped by a later call. Waits for the program's end or its limit.
RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// One run of a program, started as run_program starts it, that the caller collects when it
// suits it: a cycle that must not wait on a tool starts it, goes on, and takes its outcome later.
class ProgramRun {
 public:
  using Clock = std::chrono::steady_clock;
  ProgramRun(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
  // A run still going is killed, and reaped now or by a later run.
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // The outcome, once the program has ended or outlived its limit (then killed); nullopt while it
  // is still within its limit at `until`. Waits no later than `until`, and, to reap a program
  // killed at its limit, `grace`. A program that could not be started has its outcome at once.
  std::optional<RunResult> collect(Clock::time_point until, Clock::duration grace = {});

 private:
  // Reads both streams until they end (true) or `until`.
  bool drain(Clock::time_point until);
  void close_pipes();
  RunResult result_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  Clock::time_point deadline_;
};

// Kills every program that run_program is waiting for. For the signal thread at shut-down.
void kill_running_programs();

// Children that were killed but could not be reaped yet.
std::size_t unreaped_programs();

}  // namespace ombrin::readings
