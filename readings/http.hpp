#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ombrin::readings {

// Where an HTTP server listens: a unix socket, or a TCP host and port, with TLS optional.
struct HttpEndpoint {
  std::string unix_socket;  // set for a unix socket
  std::string host;         // set for TCP
  std::string port;
  bool tls = false;
  std::string ca_file, cert_file, key_file;  // for TLS: the server is verified, we present ours
  std::string shown;                         // as diagnostics name it
};

struct HttpAnswer {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::string error;  // transport failure, empty on an answer
};

// Parses a whole HTTP/1.x response. Content-Length, chunked transfer coding and a body that ends
// with the connection are understood.
struct ParsedResponse {
  enum class State { incomplete, complete, malformed };
  State state = State::incomplete;
  long status = 0;
  std::string body;
};
ParsedResponse parse_http_response(std::string_view raw, bool connection_closed);

// The engine's answers are small; this keeps a misbehaving peer from filling memory.
inline constexpr std::size_t largest_http_answer = 16u << 20;

// A GET client small enough for a service that must stay light: one connection per request,
// "Connection: close", everything bounded by the timeout. TLS uses the OpenSSL that the MQTT
// library already brings, set up on the first TLS request.
class HttpClient {
 public:
  HttpClient(HttpEndpoint endpoint, std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpAnswer get(std::string_view target);
  // GETs of every target, at most `parallel` connections at a time. Every request of a batch is
  // sent before the first answer is read, so an engine that takes a second per answer (container
  // statistics wait for the next sample) answers the whole batch in that second.
  std::vector<HttpAnswer> get_all(const std::vector<std::string>& targets,
                                  std::size_t parallel = 32);

 private:
  struct Tls;
  std::string prepare_tls();  // an error, or empty
  HttpEndpoint endpoint_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace ombrin::readings
