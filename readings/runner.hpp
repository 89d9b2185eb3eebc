#pragma once

#include <chrono>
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
  std::string error;  // why it could not be started
  bool succeeded() const { return status == Status::exited && code == 0; }
  // "nvidia-smi ended with status 3" and the like.
  std::string describe(const std::string& program) const;
};

inline constexpr std::size_t most_output = 1u << 20;

// Starts argv[0] without a shell (looked up through PATH when it holds no "/"), with standard
// input from /dev/null, standard output captured, the error stream shared with ours, and no other
// descriptor of this process. The
// program runs in a process group of its own; when it outlives `limit` the whole group is killed.
// The child is always reaped: one that cannot be reaped at once (stuck in the kernel) is reaped
// by a later call.
RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Kills every program that run_program is waiting for. For the signal thread at shut-down.
void kill_running_programs();

// Children that were killed but could not be reaped yet.
std::size_t unreaped_programs();

}  // namespace ombrin::readings
