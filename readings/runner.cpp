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
// How long a run is waited for beyond the caller's time once its end is near: the output it has
// written already, its exit once its output has ended.
constexpr auto settle = std::chrono::milliseconds(50);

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

ProgramRun::ProgramRun(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  reap_leftovers();
  if (argv.empty()) {
    result_.error = "no program named";
    return;
  }

  int out_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) {
    result_.error = std::strerror(errno);
    return;
  }
  out_ = out_fds[0];
  const Fd out_write(out_fds[1]);
  int err_fds[2];
  if (::pipe2(err_fds, O_CLOEXEC) != 0) {
    result_.error = std::strerror(errno);
    close_pipes();
    return;
  }
  err_ = err_fds[0];
  const Fd err_write(err_fds[1]);

  SpawnSetup setup;
  // Libraries open descriptors without close-on-exec (libmosquitto's broker socket among them):
  // a program gets its three standard streams and nothing of ours, or is not started. Its error
  // stream is captured too: what it says is outside text, never written into our log as it is.
  int prepared =
      posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (prepared == 0) {
    prepared = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
  }
  if (prepared == 0) {
    prepared = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
  }
  if (prepared == 0) {
    prepared = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  }
  if (prepared != 0) {
    result_.error = std::string("its descriptors cannot be set up: ") + std::strerror(prepared);
    close_pipes();
    return;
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

  {
    // Registered under the same lock that kill_running_programs takes, so a shut-down never
    // misses a child that is being started.
    std::lock_guard lock(registry_mutex);
    if (stopping) {
      result_.status = RunResult::Status::stopped;
      close_pipes();
      return;
    }
    const bool search = argv[0].find('/') == std::string::npos;
    const int rc =
        search ? ::posix_spawnp(&pid_, args[0], &setup.actions, &setup.attr, args.data(), environ)
               : ::posix_spawn(&pid_, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) {
      pid_ = -1;
      result_.status = rc == ENOENT ? RunResult::Status::not_found : RunResult::Status::not_started;
      result_.error = std::strerror(rc);
      close_pipes();
      return;
    }
    running.push_back(pid_);
  }
  deadline_ = Clock::now() + limit;
}

ProgramRun::~ProgramRun() {
  close_pipes();
  if (pid_ < 0) return;
  // Dropped unfinished: killed, and reaped now or by a later run.
  ::kill(-pid_, SIGKILL);
  int wait_status = 0;
  const bool reaped = reap_until(pid_, Clock::now(), wait_status);
  std::lock_guard lock(registry_mutex);
  std::erase(running, pid_);
  if (!reaped) unreaped.push_back(pid_);
}

void ProgramRun::close_pipes() {
  for (int* fd : {&out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool ProgramRun::drain(Clock::time_point until) {
  std::array<char, 4096> buffer;
  // The end of standard output is the program's end, as it was when the error stream was shared:
  // a helper left holding the error stream keeps no run waiting.
  while (out_ >= 0) {
    const auto now = Clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    std::array<pollfd, 2> p{pollfd{out_, POLLIN, 0}, pollfd{err_, POLLIN, 0}};
    // A negative descriptor is skipped by poll.
    const int ready =
        ::poll(p.data(), p.size(), static_cast<int>(std::clamp<long long>(left, 0, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0) {
      if (Clock::now() >= until) return false;
      continue;
    }
    // What is ready is read even past `until`; a program that writes without end still lets the
    // caller go a moment after.
    if (Clock::now() >= until + settle) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i].revents == 0) continue;
      int& fd = i == 0 ? out_ : err_;
      std::string& into = i == 0 ? result_.out : result_.err;
      const std::size_t most = i == 0 ? most_output : most_error_output;
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      const std::size_t room = most - std::min(most, into.size());
      into.append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  // What the error stream holds already; nothing is waited for.
  while (err_ >= 0) {
    pollfd p{err_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(err_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || result_.err.size() >= most_error_output) break;
    result_.err.append(buffer.data(), std::min<std::size_t>(most_error_output - result_.err.size(),
                                                            static_cast<std::size_t>(n)));
  }
  if (err_ >= 0) ::close(err_);
  err_ = -1;
  return true;
}

std::optional<RunResult> ProgramRun::collect(Clock::time_point until, Clock::duration grace) {
  if (pid_ < 0) return result_;
  until = std::min(until, deadline_);
  int wait_status = 0;
  // A program whose output has ended is on its way out: a moment to reap it.
  bool reaped =
      drain(until) && reap_until(pid_, std::max(until, Clock::now() + settle), wait_status);
  bool timed_out = false;
  if (!reaped) {
    if (Clock::now() < deadline_) return std::nullopt;
    timed_out = true;
    close_pipes();
    ::kill(-pid_, SIGKILL);
    reaped = reap_until(pid_, Clock::now() + grace, wait_status);
  }
  close_pipes();
  bool cut_short = false;
  {
    std::lock_guard lock(registry_mutex);
    std::erase(running, pid_);
    // Killed by kill_running_programs, or left unfinished because of it.
    cut_short =
        stopping && (timed_out || (WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL));
    if (!reaped) unreaped.push_back(pid_);
  }
  pid_ = -1;
  if (cut_short) {
    result_.status = RunResult::Status::stopped;
  } else if (timed_out) {
    result_.status = RunResult::Status::timed_out;
  } else if (WIFSIGNALED(wait_status)) {
    result_.status = RunResult::Status::signalled;
    result_.code = WTERMSIG(wait_status);
  } else {
    result_.status = RunResult::Status::exited;
    result_.code = WEXITSTATUS(wait_status);
  }
  return result_;
}

RunResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProgramRun run(argv, limit);
  return *run.collect(Clock::time_point::max(), reap_grace);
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
