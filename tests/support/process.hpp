#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ombrin::test {

struct ProcessOptions {
  std::filesystem::path cwd;               // empty: the test's own
  std::map<std::string, std::string> env;  // added to or replacing the test's environment
  std::vector<std::string> unset_env;
};

struct Finished {
  int exit_status = -1;  // -1 when ended by a signal or not finished
  int signal = 0;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{0};
};

// A child process whose standard output and error go to files, read when it ends.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits up to `limit`; nullopt if still running (it is then left running).
  std::optional<Finished> wait(std::chrono::milliseconds limit);
  // Output so far.
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_path_, err_path_;
  std::chrono::steady_clock::time_point started_;
};

// Runs to the end (killed after `limit`).
Finished run(const std::vector<std::string>& argv, const ProcessOptions& options = {},
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// Processes whose parent is this one, zombies included.
int child_count();
// Entries of /proc/self/fd.
int open_fds();

// Waits until `done` holds, looking every 10 ms, up to `limit`; returns whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a shell command line for test set-up; true when it exits 0.
bool shell(const std::string& command);
// Its standard output.
std::string shell_output(const std::string& command);

}  // namespace ombrin::test
