/*
 * Moves bytes over a non-blocking stream socket, plain or through OpenSSL, and makes each
 * operation look blocking by trying it, polling when it cannot proceed, and trying again. open()
 * must come first, as it sets the descriptor; start_tls() may follow, and from then on a non-null
 * ssl_ sends write_all() and read_some() down the TLS path. Plain calls poll through wait()
 * directly, TLS calls through wait_tls(), so the deadline and the cancelling descriptor are looked
 * at in one place. Failures come back as false or -1 with their text in `error`.
 */
#include "readings/connection.hpp"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "readings/http.hpp"

namespace ombrin::readings {

std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  // The rest of the queue is dropped because SSL_get_error() and the end-of-stream test in
  // read_some() look at it: a stale entry would colour the result of a later call.
  ERR_clear_error();
  if (e == 0) return "TLS failure";
  std::array<char, 256> text;
  ERR_error_string_n(e, text.data(), text.size());
  return text.data();
}

Connection::Connection(Clock::time_point deadline, std::string timeout)
    : deadline_(deadline), timeout_(std::move(timeout)) {}

Connection::~Connection() {
  // SSL_set_fd() does not hand the descriptor over, so freeing the session leaves it open and it
  // is closed separately, after its last user is gone.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::open(const HttpEndpoint& e, std::string& error) {
  if (!e.unix_socket.empty()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too: the copy below takes no terminator, and
    // the zeroed structure must keep at least one byte to end the string.
    if (e.unix_socket.size() >= sizeof addr.sun_path) {
      error = "socket path too long";
      return false;
    }
    std::memcpy(addr.sun_path, e.unix_socket.c_str(), e.unix_socket.size());
    return connect_to(AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr, error);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &found);
  if (rc != 0) {
    error = std::string("cannot resolve ") + e.host + ": " + ::gai_strerror(rc);
    return false;
  }
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    // A failed attempt leaves its socket in fd_; it is closed before connect_to() overwrites the
    // number. The deadline is shared by the attempts, and `error` ends up describing the last one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ok = connect_to(a->ai_family, a->ai_addr, a->ai_addrlen, error);
  }
  ::freeaddrinfo(found);
  return ok;
}

bool Connection::start_tls(SSL_CTX* ctx, const std::string& host, std::string& error) {
  ssl_ = SSL_new(ctx);
  // The host is set twice for two uses: the name sent to the server in the handshake, and the name
  // its certificate is matched against when `ctx` asks for verification.
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 ||
      SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1 || SSL_set1_host(ssl_, host.c_str()) != 1) {
    error = openssl_error();
    return false;
  }
  for (;;) {
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return true;
    if (!wait_tls(rc, error)) return false;
  }
}

bool Connection::write_all(std::string_view data, std::string& error) {
  while (!data.empty()) {
    ssize_t n;
    if (ssl_ != nullptr) {
      const int rc = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (rc <= 0) {
        if (!wait_tls(rc, error)) return false;
        // `data` is untouched here, so the retry passes the same pointer and length, which OpenSSL
        // by default requires after an incomplete write.
        continue;
      }
      n = rc;
    } else {
      n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR)) continue;
      if (n < 0 && errno == EAGAIN) {
        if (!wait(POLLOUT, error)) return false;
        continue;
      }
      if (n < 0) {
        error = std::strerror(errno);
        return false;
      }
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ssize_t Connection::read_some(std::span<char> buf, std::string& error) {
  for (;;) {
    if (ssl_ != nullptr) {
      const int rc = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (rc > 0) return rc;
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return 0;
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;
      if (!wait_tls(rc, error)) return -1;
      continue;
    }
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      error = std::strerror(errno);
      return -1;
    }
    if (!wait(POLLIN, error)) return -1;
  }
}

bool Connection::connect_to(int family, const sockaddr* addr, socklen_t len, std::string& error) {
  fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  if (::connect(fd_, addr, len) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) {
    error = std::strerror(errno);
    return false;
  }
  if (!wait(POLLOUT, error)) return false;
  // A writable socket only means that the attempt has ended; SO_ERROR tells whether it succeeded.
  int so_error = 0;
  socklen_t so_len = sizeof so_error;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
  if (so_error != 0) {
    error = std::strerror(so_error);
    return false;
  }
  return true;
}

bool Connection::wait(short events, std::string& error) {
  for (;;) {
    int timeout = -1;
    if (deadline_ != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        error = timeout_;
        return false;
      }
      // The wait is capped at 2^30 ms, about 12 days, to fit poll()'s int. When it runs out early,
      // the loop works out the time left and polls again, as it does after a signal, so neither
      // moves the deadline.
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    std::array<pollfd, 2> p{{{fd_, events, 0}, {cancel_fd_, POLLIN, 0}}};
    const int rc = ::poll(p.data(), cancel_fd_ >= 0 ? 2 : 1, timeout);
    // Cancellation is tested before readiness, so it wins when both are there. Without a
    // cancelling descriptor only one entry is polled and this revents stays 0.
    if (rc > 0 && p[1].revents != 0) {
      error = "cancelled";
      return false;
    }
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) {
      error = std::strerror(errno);
      return false;
    }
  }
}

// The event follows what OpenSSL wants, not the caller's direction: a read may have to wait until
// the socket is writable, and a write until it is readable.
bool Connection::wait_tls(int rc, std::string& error) {
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      return wait(POLLIN, error);
    case SSL_ERROR_WANT_WRITE:
      return wait(POLLOUT, error);
    default:
      error = openssl_error();
      return false;
  }
}
}  // namespace ombrin::readings
