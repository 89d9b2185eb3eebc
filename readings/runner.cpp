#include "readings/runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace ombrin::readings {
namespace {

using Clock = std::chrono::steady_clock;

// How long a killed program may take to leave before it is handed to a later call to reap.
constexpr auto reap_grace = std::chrono::seconds(1);

std::mutex registry_mutex;
std::vector<pid_t> running;   // each child leads a process group of its own
std::vector<pid_t> unreaped;  // killed, still to be collected
bool stopping = false;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

void reap_leftovers() {
  std::lock_guard lock(registry_mutex);
  std::erase_if(unreaped, [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

// Waits for the child until `until`; true once it has been reaped.
bool reap_until(pid_t pid, Clock::time_point until, int& wait_status) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing left to reap
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

std::string RunResult::describe(const std::string& program) const {
  switch (status) {
    case Status::exited:
      return program + " ended with status " + std::to_string(code);
    case Status::signalled:
      return program + " was ended by signal " + std::to_string(code) + " (" + ::strsignal(code) +
             ")";
    case Status::timed_out:
      return program + " did not finish within its time limit and was killed";
    case Status::not_found:
      return program + " was not found";
    case Status::not_started:
      return program + " could not be started: " + error;
    case Status::stopped:
      return program + " was ended because the service is stopping";
  }
  return program;
}

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  RunResult result;
  reap_leftovers();
  if (argv.empty()) {
    result.error = "no program named";
    return result;
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  SpawnSetup setup;
  // Libraries open descriptors without close-on-exec (libmosquitto's broker socket among them):
  // a program gets its three standard streams and nothing of ours, or is not started.
  int prepared =
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (prepared == 0) {
    prepared = posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
  }
  if (prepared == 0) {
    prepared = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  }
  if (prepared != 0) {
    result.error = std::string("its descriptors cannot be set up: ") + std::strerror(prepared);
    return result;
  }
  // The service blocks its shut-down signals for the signal thread; the child must not inherit
  // that, nor an ignored SIGPIPE.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  {
    // Registered under the same lock that kill_running_programs takes, so a shut-down never
    // misses a child that is being started.
    std::lock_guard lock(registry_mutex);
    if (stopping) {
      result.status = RunResult::Status::stopped;
      return result;
    }
    const bool search = argv[0].find('/') == std::string::npos;
    const int rc =
        search ? ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ)
               : ::posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
      result.status = rc == ENOENT ? RunResult::Status::not_found : RunResult::Status::not_started;
      result.error = std::strerror(rc);
      return result;
    }
    running.push_back(pid);
  }
  write_end.reset();

  const auto deadline = Clock::now() + limit;
  bool timed_out = false;
  std::array<char, 4096> buffer;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::size_t room = most_output - std::min(most_output, result.out.size());
    result.out.append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
  }
  read_end.reset();

  int wait_status = 0;
  bool reaped = !timed_out && reap_until(pid, deadline, wait_status);
  if (!reaped) {
    timed_out = true;
    ::kill(-pid, SIGKILL);
    reaped = reap_until(pid, Clock::now() + reap_grace, wait_status);
  }
  bool cut_short = false;
  {
    std::lock_guard lock(registry_mutex);
    std::erase(running, pid);
    // Killed by kill_running_programs, or left unfinished because of it.
    cut_short =
        stopping && (timed_out || (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL));
    if (!reaped) unreaped.push_back(pid);
  }
  if (cut_short) {
    result.status = RunResult::Status::stopped;
  } else if (timed_out) {
    result.status = RunResult::Status::timed_out;
  } else if (WIFSIGNALED(wait_status)) {
    result.status = RunResult::Status::signalled;
    result.code = WTERMSIG(wait_status);
  } else {
    result.status = RunResult::Status::exited;
    result.code = WEXITSTATUS(wait_status);
  }
  return result;
}

void kill_running_programs() {
  std::lock_guard lock(registry_mutex);
  stopping = true;
  for (pid_t pid : running) ::kill(-pid, SIGKILL);
}

std::size_t unreaped_programs() {
  reap_leftovers();
  std::lock_guard lock(registry_mutex);
  return unreaped.size();
}

}  // namespace ombrin::readings
