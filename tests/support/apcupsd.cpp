/*
 * Runs a real apcupsd against a small master served from a thread of this process. The constructor
 * opens the master's listener, starts the thread, writes a configuration that names the master as
 * the device, and waits until apcupsd's own port accepts connections. From then on serve() answers
 * apcupsd's requests with the report set last, framed for the wire. The test's thread and the
 * serving one share that report, so both take mutex_ for it.
 */
#include "tests/support/apcupsd.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/broker.hpp"

namespace ombrin::test {
namespace {

constexpr const char* apcupsd_binary = "/var/cache/ombrin-test/apcupsd/sbin/apcupsd";

// The report as the network information server sends it: each line a message with its length in
// two bytes, then an empty message.
std::string framed(const std::string& report) {
  std::string out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) {
    // getline drops the newline, yet it counts in the length: "STATUS : ONLINE" has 15 characters,
    // so 16 is sent, as the bytes 0x00 0x10.
    line += '\n';
    out += static_cast<char>(line.size() >> 8);
    out += static_cast<char>(line.size() & 0xFF);
    out += line;
  }
  out += std::string(2, '\0');
  return out;
}

}  // namespace

ApcupsdServer::ApcupsdServer(const std::string& master_report)
    : master_port_(free_port()), nis_port_(free_port()), report_(master_report) {
  if (!std::filesystem::exists(apcupsd_binary)) {
    throw std::runtime_error(std::string(apcupsd_binary) +
                             " is missing: scripts/test unpacks it (ensure_apcupsd)");
  }
  listener_ = listen_on(master_port_, 8);
  master_ = std::thread([this] { serve(); });
  const std::string d = dir_.path().string();
  dir_.write("apcupsd.conf", "UPSNAME test\nUPSCABLE ether\nUPSTYPE net\nDEVICE 127.0.0.1:" +
                                 std::to_string(master_port_) +
                                 "\nPOLLTIME 1\nNETSERVER on\nNISIP 127.0.0.1\nNISPORT " +
                                 std::to_string(nis_port_) + "\nLOCKFILE " + d + "\nSCRIPTDIR " +
                                 d + "\nPWRFAILDIR " + d + "\nNOLOGINDIR " + d + "\nSTATFILE " + d +
                                 "/status\nEVENTSFILE " + d + "/events\n");
  // In the foreground, so that it ends with this object.
  apcupsd_ = std::make_unique<Process>(
      std::vector<std::string>{apcupsd_binary, "-b", "-f", d + "/apcupsd.conf", "-P", d + "/pid"});
  if (!wait_for_port(nis_port_, std::chrono::seconds(10))) {
    throw std::runtime_error("apcupsd did not start: " + apcupsd_->err());
  }
}

ApcupsdServer::~ApcupsdServer() {
  apcupsd_->signal(SIGTERM);
  apcupsd_->wait(std::chrono::seconds(5));
  stop_master();
}

void ApcupsdServer::report(const std::string& master_report) {
  std::lock_guard lock(mutex_);
  report_ = master_report;
}

void ApcupsdServer::stop_master() {
  // Only the first call gets past this, so the destructor can call it again after a test did,
  // without a second join or close.
  if (stop_.exchange(true)) return;
  master_.join();
  ::close(listener_);
}

void ApcupsdServer::serve() {
  std::vector<int> clients;
  while (!stop_) {
    std::vector<pollfd> fds{{listener_, POLLIN, 0}};
    for (const int c : clients) fds.push_back({c, POLLIN, 0});
    // The 50 ms limit lets the loop look at stop_ again even when no client sends anything.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents != 0) {
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) clients.push_back(c);
    }
    // Entry 0 is the listener. A client accepted in this round isn't in fds yet and is first
    // polled in the next.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A request: its length in two bytes, then "status".
      char request[64];
      const ssize_t n = ::read(fds[i].fd, request, sizeof request);
      if (n <= 0) {
        ::close(fds[i].fd);
        // Only clients shrinks; fds stays as it is, so the index remains valid.
        std::erase(clients, fds[i].fd);
        continue;
      }
      std::string answer;
      {
        // The lock covers the framing alone, so a slow write doesn't hold up report().
        std::lock_guard lock(mutex_);
        answer = framed(report_);
      }
      (void)!::write(fds[i].fd, answer.data(), answer.size());
    }
  }
  for (const int c : clients) ::close(c);
}

}  // namespace ombrin::test
