#pragma once

#include <chrono>
#include <functional>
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

// The body of an answer that keeps coming.
class HttpStream {
 public:
  struct Connection;
  explicit HttpStream(std::unique_ptr<Connection> conn, std::string shown);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;
  // Appends the next piece of the body to `out`. False when the body ends (`error` empty), when
  // the connection fails (its cause in `error`) or when `cancel_fd` becomes readable; with -1,
  // waits without limit. Waiting costs no wake-up.
  bool next(std::string& out, std::string& error, int cancel_fd = -1);

 private:
  friend class HttpClient;
  std::unique_ptr<Connection> conn_;
  std::string shown_;
  std::string raw_;  // received and not yet given out: the undecoded rest of a chunked body
  bool chunked_ = false;
  std::size_t chunk_left_ = 0;  // of the current chunk, with its closing CRLF
  bool ended_ = false;
};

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
  // A request with another method and no body, such as POST /containers/{id}/stop.
  HttpAnswer request(std::string_view method, std::string_view target);
  // GETs of every target, at most `parallel` connections at a time. Every request of a batch is
  // sent before the first answer is read, so an engine that takes a second per answer (container
  // statistics wait for the next sample) answers the whole batch in that second.
  std::vector<HttpAnswer> get_all(const std::vector<std::string>& targets,
                                  std::size_t parallel = 32);

  // A GET whose body keeps coming, such as an event stream. The head is awaited within the
  // timeout; the pieces of the body then come from HttpStream::next as they arrive, awaited
  // without limit. A status other than 200 is read whole into `refusal`.
  std::unique_ptr<HttpStream> open_stream(std::string_view target, HttpAnswer& refusal);

 private:
  struct Tls;
  std::string prepare_tls();  // an error, or empty
  // A connection with the request sent, or nullptr with `error`.
  std::unique_ptr<HttpStream::Connection> connect(std::string_view method, std::string_view target,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  std::string& error);
  HttpEndpoint endpoint_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace ombrin::readings
