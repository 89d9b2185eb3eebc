/*
 * Starts child processes with posix_spawn and polls for their end, with output going to temporary
 * files instead of pipes, so a talkative child never blocks on a reader. A Process owns its pid
 * until wait() reaps it or the destructor kills it. run() builds on that for commands with a time
 * limit, and the shell helpers build on run(). The remaining helpers count children and
 * descriptors through /proc and poll a condition.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace ombrin::test {
namespace {

// Merges through a map, so each name appears once. Removals come before additions: a name in both
// unset_env and env ends up set.
std::vector<std::string> environment_with(const ProcessOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Split at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The pid keeps test programs running side by side apart, and the counter keeps the files of one
// program apart.
std::filesystem::path output_file(std::string_view what) {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("ombrin-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "." +
          std::string(what));
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options)
    : out_path_(output_file("out")), err_path_(output_file("err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they are added, and leave the test's own directory
  // and descriptors alone.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A child inherits the signal mask of the thread that starts it. The empty mask makes sure that
  // a SIGTERM blocked in the test is not blocked in the child too.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  const std::vector<std::string> env = environment_with(options);
  std::vector<char*> envp;
  // These pointers borrow from `env`, and those below from `argv`, so the strings must outlive the
  // spawn call. Both arrays end in a null pointer, as exec requires.
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  started_ = std::chrono::steady_clock::now();
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself and need not set errno.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

// The waitpid after the kill leaves no zombie behind, which child_count() would still count.
Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

void Process::signal(int sig) const {
  // Once reaped, the pid may belong to another process, so nothing is sent to it.
  if (!reaped_) ::kill(pid_, sig);
}

// Polls every 5 ms and looks at the child before the clock, so a zero limit still checks once.
// Success reaps the child, so the result can be had only once: a later call finds no child and
// returns nullopt at its limit.
std::optional<Finished> Process::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  Finished f;
  f.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started_);
  // One of the two applies: exit 3 gives exit_status 3 and signal 0, death by SIGKILL gives
  // exit_status -1 and signal 9.
  if (WIFEXITED(status)) f.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  f.out = out();
  f.err = err();
  return f;
}

std::string Process::out() const { return read_file(out_path_); }
std::string Process::err() const { return read_file(err_path_); }

Finished run(const std::vector<std::string>& argv, const ProcessOptions& options,
             std::chrono::milliseconds limit) {
  Process p(argv, options);
  if (auto f = p.wait(limit)) return *f;
  p.signal(SIGKILL);
  // The second wait reaps the killed child and collects what it wrote before, so a timed-out run
  // still returns its output, with signal 9.
  auto f = p.wait(std::chrono::seconds(5));
  return f.value_or(Finished{});
}

int child_count() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(e.path() / "stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are read
    // after the last one: in "12 (a) b) S 7" that leaves "S 7", state S and parent 7. Entries
    // without a readable stat file, or of processes just gone, read as empty and are skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      ++n;
    }
  }
  return n;
}

// The iterator's own descriptor on the directory is counted too, so compare two results rather
// than rely on one.
int open_fds() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

// A command cut off after 120 seconds has exit_status -1 and so counts as failed.
bool shell(const std::string& command) {
  return run({"/bin/sh", "-c", command}, {}, std::chrono::seconds(120)).exit_status == 0;
}

std::string shell_output(const std::string& command) {
  return run({"/bin/sh", "-c", command}, {}, std::chrono::seconds(120)).out;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace ombrin::test
