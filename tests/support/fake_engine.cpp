/*
 * Serves canned HTTP answers on a unix socket from one thread, a connection at a time. serve()
 * reads a request, counts it, looks its path up and then streams, stays silent or sends a plain
 * response. Streams left open move to held_, where tell() writes further chunks to them while
 * serve() goes on to the next client. The test's calls and the thread share the table, the counts
 * and held_ under mutex_.
 */
#include "tests/support/fake_engine.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace ombrin::test {

FakeEngine::FakeEngine(std::map<std::string, Answer> answers)
    : socket_(dir_.path() / "engine.sock"), answers_(std::move(answers)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error("fake engine cannot listen");
  }
  thread_ = std::thread([this] { serve(); });
}

FakeEngine::~FakeEngine() {
  stop_ = true;
  // The thread may still add to held_, so it is joined before those connections are closed.
  thread_.join();
  for (const int fd : held_) ::close(fd);
  ::close(listener_);
}

readings::DockerEndpoint FakeEngine::endpoint() const {
  // The lookup stands in for the environment and knows DOCKER_HOST alone, so no variable of the
  // process has to be set.
  return readings::docker_endpoint_from([this](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "DOCKER_HOST") return docker_host();
    return std::nullopt;
  });
}

int FakeEngine::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = requests_.find(path);
  return it == requests_.end() ? 0 : it->second;
}

void FakeEngine::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

void FakeEngine::tell(const std::string& body) {
  char size[32];
  // A chunk is its size in hexadecimal, a line end, the body and another line end: 26 bytes are
  // announced as "1a". An empty body would give size 0, which in HTTP ends the stream.
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  const std::string chunk = size + body + "\r\n";
  std::lock_guard lock(mutex_);
  for (const int fd : held_) (void)!::write(fd, chunk.data(), chunk.size());
}

void FakeEngine::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    // "GET /v1.43/containers/json HTTP/1.1": the path, without any version prefix.
    const std::size_t from = std::min(request.find(' ') + 1, request.size());
    // The query string is part of the key: "GET /containers/json?all=1 HTTP/1.1" has its spaces at
    // 3 and 26, so the path is the 22 characters from 4, "/containers/json?all=1".
    std::string path = request.substr(from, request.find(' ', from) - from);
    Answer answer{404, "{\"message\":\"no such\"}"};
    {
      // Counted before it is answered, so a test can see a request that is still waiting in
      // silence. The answer is copied, so set() may replace the entry meanwhile.
      std::lock_guard lock(mutex_);
      ++requests_[path];
      if (const auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    if (answer.stream) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", answer.body.size());
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
          "\r\n" +
          std::string(size) + answer.body + "\r\n";
      // Held over both the write and the push: tell() cannot send a chunk ahead of the response's
      // head, nor miss a client that has already received it.
      std::lock_guard lock(mutex_);
      (void)!::write(conn, response.data(), response.size());
      if (answer.then_close) {
        ::close(conn);
      } else {
        held_.push_back(conn);
      }
      continue;
    }
    if (answer.status == 0) {
      // Say nothing until the client gives up.
      while (!stop_) {
        // Whatever the client still sends is read and dropped; a read of 0 or less means it has
        // gone. No other connection is served during this wait.
        pollfd c{conn, POLLIN, 0};
        if (::poll(&c, 1, 50) > 0 && ::read(conn, buf, sizeof buf) <= 0) break;
      }
    } else {
      const std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                                   " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(answer.body.size()) +
                                   "\r\nConnection: close\r\n\r\n" + answer.body;
      (void)!::write(conn, response.data(), response.size());
    }
    ::close(conn);
  }
}

}  // namespace ombrin::test
