#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <span>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace ombrin::readings {

struct HttpEndpoint;

// What OpenSSL's error queue says last, and the queue emptied.
std::string openssl_error();

// One stream connection, plain or TLS, to a unix socket or a TCP host, with every wait bounded by
// the deadline (none when it is time_point::max()) and cut short when the cancelling descriptor
// becomes readable.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  // `timeout` is what a deadline that passes is said as.
  explicit Connection(Clock::time_point deadline,
                      std::string timeout = "Timeout: no answer in time");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  void set_cancel(int fd) { cancel_fd_ = fd; }

  // Connects to the endpoint's unix socket, or to the first address of its host that answers.
  bool open(const HttpEndpoint& e, std::string& error);
  bool start_tls(ssl_ctx_st* ctx, const std::string& host, std::string& error);
  bool write_all(std::string_view data, std::string& error);
  // Bytes read into `buf`; 0 at the end of the stream; -1 on failure.
  ssize_t read_some(std::span<char> buf, std::string& error);

 private:
  bool connect_to(int family, const sockaddr* addr, socklen_t len, std::string& error);
  bool wait(short events, std::string& error);
  bool wait_tls(int rc, std::string& error);

  Clock::time_point deadline_;
  std::string timeout_;
  int cancel_fd_ = -1;
  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
};

}  // namespace ombrin::readings
