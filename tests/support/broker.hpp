#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/mqtt_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

int free_port();

// A socket listening on 127.0.0.1:port with room for `backlog` waiting connections. Throws when
// the port cannot be taken.
int listen_on(int port, int backlog);

// A real mosquitto on 127.0.0.1 and a free port, with its log kept for inspection. Sessions and
// queued messages, QoS 0 ones included, survive a stop and start, so a persistent subscriber
// misses nothing that was sent while it was reconnecting.
class Broker {
 public:
  struct Credentials {
    std::string user;
    std::string password;
  };
  using Users = std::vector<Credentials>;
  // Without users the broker takes anonymous clients; with them, only those users.
  // `listener_options` are lines of mosquitto.conf for its listener (TLS, for instance).
  explicit Broker(Users users = {}, const std::string& listener_options = "");
  ~Broker();

  int port() const { return port_; }
  void start();
  void stop();
  // Stops, takes other listener options on the same port, and starts again.
  void restart_with(const std::string& listener_options);
  // Writes a new password file and makes the broker reload it.
  void set_credentials(const std::vector<Credentials>& credentials);
  std::string log() const;
  // Waits until `part` stands in the log `times` times, up to `limit`.
  bool wait_for_log(const std::string& part, int times = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sends `sig` to the broker (SIGSTOP and SIGCONT to pause it).
  void signal(int sig) const;
  // Ends it at once, as a crash would: nothing saved, no connection closed in order.
  void kill();

 private:
  void write_password_file(const std::vector<Credentials>& credentials);
  void write_config(const std::string& listener_options);
  TempDir dir_;
  int port_;
  bool with_password_;
  std::unique_ptr<Process> process_;
};

// Settings for an anonymous client of a broker on 127.0.0.1:port.
publish::BrokerSettings local_broker(int port);

// A listener on 127.0.0.1:port that never answers: with `full`, its accept queue is filled, so
// the kernel drops every further connection attempt and a client's connect hangs, as towards an
// address that drops packets; otherwise it accepts connections and holds them, sending nothing,
// as a broker that never answers or whose TLS handshake hangs.
class Silent {
 public:
  Silent(int port, bool full);
  ~Silent();
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  // Frees the port; the connections taken stay open, unanswered.
  void stop_listening();

 private:
  int listener_ = -1;
  std::vector<int> held_;
  std::thread acceptor_;
};

// Blocks until something accepts TCP connections on 127.0.0.1:port, up to `limit`.
bool wait_for_port(int port, std::chrono::milliseconds limit);

}  // namespace ombrin::test
