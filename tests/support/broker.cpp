/*
 * Gives tests a real mosquitto process, or a port where nothing ever answers, on the loopback
 * address. Broker picks its port once, writes its password file and configuration into its own
 * directory, starts mosquitto and returns when the port accepts connections; stopping, killing and
 * restarting keep that port and directory. Silent runs no broker: it either accepts connections
 * and says nothing, or fills its accept queue so that further clients hang.
 */
#include "tests/support/broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace ombrin::test {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname() then reads which, and closing the socket
  // leaves it to the real user.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int listen_on(int port, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on port " + std::to_string(port));
  }
  return fd;
}

bool wait_for_port(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt takes a new socket, as one whose connect failed can't be relied on for another
    // try.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Broker::Broker(Users credentials, const std::string& listener_options)
    : port_(free_port()), with_password_(!credentials.empty()) {
  if (with_password_) write_password_file(credentials);
  write_config(listener_options);
  start();
}

void Broker::write_config(const std::string& listener_options) {
  // The options follow the listener line because they belong to that listener. They must end in a
  // newline, since the next setting is appended directly.
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" + listener_options;
  conf += "log_dest file " + (dir_.path() / "broker.log").string() + "\n";
  conf += "log_type all\n";
  conf += "persistence true\n";
  conf += "persistence_location " + dir_.path().string() + "/\n";
  conf += "queue_qos0_messages true\n";
  // Keep root when started as root, so the broker can read the test's private directory.
  conf += "user root\n";
  if (with_password_) {
    conf += "allow_anonymous false\n";
    conf += "password_file " + (dir_.path() / "passwords").string() + "\n";
  } else {
    conf += "allow_anonymous true\n";
  }
  dir_.write("mosquitto.conf", conf);
}

void Broker::restart_with(const std::string& listener_options) {
  stop();
  write_config(listener_options);
  start();
}

Broker::~Broker() { stop(); }

void Broker::write_password_file(const std::vector<Credentials>& credentials) {
  const auto file = dir_.path() / "passwords";
  // The list is built beside the live file and renamed over it, so a reader sees the old or the
  // new list whole. At least one user is needed: without one no file is made and the rename
  // throws.
  const auto fresh = dir_.path() / "passwords.new";
  std::filesystem::remove(fresh);
  bool first = true;
  for (const Credentials& c : credentials) {
    std::vector<std::string> args = {"mosquitto_passwd", "-b", fresh.string(), c.user, c.password};
    // -c creates the file and would wipe users already in it, so only the first call has it.
    if (first) args.insert(args.begin() + 1, "-c");
    first = false;
    const Finished f = run(args);
    if (f.exit_status != 0) throw std::runtime_error("mosquitto_passwd failed: " + f.err);
  }
  std::filesystem::rename(fresh, file);
}

void Broker::start() {
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"mosquitto", "-c", (dir_.path() / "mosquitto.conf").string()});
  if (!wait_for_port(port_, std::chrono::seconds(10))) {
    throw std::runtime_error("mosquitto did not start: " + process_->err());
  }
}

void Broker::stop() {
  // Already stopped or killed: the destructor then has nothing left to end.
  if (!process_) return;
  process_->signal(SIGTERM);
  process_->wait(std::chrono::seconds(5));
  process_.reset();
}

void Broker::set_credentials(const std::vector<Credentials>& credentials) {
  write_password_file(credentials);
  // SIGHUP makes mosquitto read the password file again, so the process must be running and have
  // been configured with users.
  process_->signal(SIGHUP);
}

std::string Broker::log() const { return read_file(dir_.path() / "broker.log"); }

bool Broker::wait_for_log(const std::string& part, int times,
                          std::chrono::milliseconds limit) const {
  return eventually([&] { return count_of(log(), part) >= times; }, limit);
}

void Broker::signal(int sig) const {
  if (process_) process_->signal(sig);
}

void Broker::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(5));
  process_.reset();
}

publish::BrokerSettings local_broker(int port) {
  publish::BrokerSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  return settings;
}

}  // namespace ombrin::test

namespace ombrin::test {

Silent::Silent(int port, bool full) {
  listener_ = listen_on(port, full ? 0 : 16);
  if (!full) {
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept4 fails once stop_listening() has shut the listener down, which ends the thread.
        if (c < 0) return;
        held_.push_back(c);
      }
    });
    return;
  }
  // A backlog of 0 holds one connection; the second waits half-open, and the rest are dropped.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, because the second connect gets no answer and would otherwise hang here.
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    held_.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void Silent::stop_listening() {
  if (listener_ < 0) return;
  // Wakes the acceptor out of accept().
  ::shutdown(listener_, SHUT_RDWR);
  // The thread must be gone before the descriptor is closed, or its number could be reused under a
  // waiting accept. With `full` there is no thread to join.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  listener_ = -1;
}

Silent::~Silent() {
  // Joins the acceptor first, so nothing adds to held_ while it is walked.
  stop_listening();
  for (const int c : held_) ::close(c);
}

}  // namespace ombrin::test
