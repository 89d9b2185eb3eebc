/*
 * Relays unix socket connections to an engine, with a thread for each, and can drop the event
 * streams alone. serve() accepts a client and hands it to pass(), which reads the request's head,
 * sees whether it asks for events, and then copies bytes both ways. cut_events() reaches into
 * running pass() threads through streams_ and cut_, both under mutex_. The loops look at stop_
 * between polls of at most 50 ms, which lets the destructor join them.
 */
#include "tests/support/engine_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ombrin::test {
namespace {

sockaddr_un address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and its last byte is never written, so the path stays terminated;
  // one too long for sun_path is cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

EngineProxy::EngineProxy(std::string engine_socket)
    : socket_(dir_.path() / "proxy.sock"), engine_socket_(std::move(engine_socket)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address(socket_.string());
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("engine proxy cannot listen");
  }
  // Started last, since serve() uses listener_ at once.
  thread_ = std::thread([this] { serve(); });
}

EngineProxy::~EngineProxy() {
  stop_ = true;
  // serve() is what adds to passing_, so it must have ended before the vector is walked.
  thread_.join();
  for (std::thread& t : passing_) t.join();
  ::close(listener_);
}

void EngineProxy::cut_events(bool cut) {
  std::lock_guard lock(mutex_);
  cut_ = cut;
  if (!cut) return;
  // Shut down, not closed: pass() owns the descriptor, and its read now returns 0, which makes it
  // leave its loop and close.
  for (const int fd : streams_) ::shutdown(fd, SHUT_RDWR);
}

void EngineProxy::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) passing_.emplace_back([this, client] { pass(client); });
  }
}

void EngineProxy::pass(int client) {
  // The request's head tells whether it is the event stream.
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (stop_ || ::poll(&p, 1, 50) < 0) break;
    if (p.revents == 0) continue;
    const ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /v1.43/events?since=1 HTTP/1.1", from is 4, "/events?" is found at 10 and the next
  // space at 25, so it counts as events; a match further on, in the headers, would not. Without
  // any space, npos + 1 wraps to 0.
  const std::size_t from = std::min(head.find(' ') + 1, head.size());
  const bool events =
      head.compare(from, 7, "/events") == 0 || head.find("/events?", from) < head.find(' ', from);
  {
    // Testing cut_ and joining streams_ under one lock leaves no gap: a cut either finds this
    // stream in the list or is seen here.
    std::lock_guard lock(mutex_);
    if (events && cut_) {
      ::close(client);
      return;
    }
    if (events) streams_.push_back(client);
  }
  const int engine = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = address(engine_socket_);
  if (::connect(engine, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(engine, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
    // Both ways until either side ends.
    for (bool open = true; open && !stop_;) {
      pollfd p[2] = {{client, POLLIN, 0}, {engine, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) == n;
      }
    }
  }
  ::close(engine);
  // Taken off the list before the close, under the lock, so cut_events() cannot shut down a
  // descriptor number that has since been reused.
  std::lock_guard lock(mutex_);
  std::erase(streams_, client);
  ::close(client);
}

}  // namespace ombrin::test
