/*
 * Sends requests without a body over a unix socket, TCP or TLS and turns the bytes that come back
 * into answers. connect() prepares TLS, opens the connection and writes the request. receive()
 * then reads until parse_http_response() finds a whole answer, while open_stream() reads up to the
 * end of the head and hands the connection to an HttpStream, whose next() decodes the body piece
 * by piece. The deadline is fixed before connecting and lifted once a stream starts. A transport
 * failure becomes status 0 with its cause after the endpoint's shown name.
 */
#include "readings/http.hpp"

#include <fcntl.h>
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
#include <optional>
#include <span>
#include <vector>

#include "readings/connection.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

using Clock = std::chrono::steady_clock;

// A response head longer than this is not from the engine.
constexpr std::size_t largest_head = 64u << 10;

// Folds only A to Z, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decodes a chunked body starting at body[0]; incomplete until the last chunk has arrived.
ParsedResponse::State dechunk(std::string_view body, std::string& out) {
  // Each call decodes from the first chunk again. With "4\r\nabcd\r\n0\r\n\r\n" the first data
  // starts at 3, the next size line at 9, and the empty line that completes the body at 12.
  std::size_t pos = 0;
  for (;;) {
    const std::size_t eol = body.find("\r\n", pos);
    if (eol == std::string_view::npos) return ParsedResponse::State::incomplete;
    std::string_view size_text = body.substr(pos, eol - pos);
    // A chunk extension after ';' is dropped: "1a;x=1" gives "1a", which is 26 bytes. Without a
    // ';' the whole text stays.
    size_text = trim(size_text.substr(0, size_text.find(';')));
    std::size_t size = 0;
    const auto [end, ec] =
        std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    // The number must fill the whole text. The upper bound also keeps size + 2 below from
    // overflowing.
    if (ec != std::errc{} || end != size_text.data() + size_text.size() || size_text.empty() ||
        size > largest_http_answer) {
      return ParsedResponse::State::malformed;
    }
    pos = eol + 2;
    if (size == 0) {
      // Trailers, if any, end with an empty line.
      if (body.substr(pos).starts_with("\r\n") || body.find("\r\n\r\n", pos - 2) != body.npos) {
        return ParsedResponse::State::complete;
      }
      return ParsedResponse::State::incomplete;
    }
    // pos is at most body.size() here, since the CRLF before it was found, so the subtraction
    // cannot wrap. The 2 is the CRLF that closes the chunk.
    if (body.size() - pos < size + 2) return ParsedResponse::State::incomplete;
    if (body.substr(pos + size, 2) != "\r\n") return ParsedResponse::State::malformed;
    out.append(body.substr(pos, size));
    pos += size + 2;
  }
}

}  // namespace

// Gives the type that the header only declares a body, so that users of the header do not need
// connection.hpp. It adds nothing but the inherited constructors.
struct HttpStream::Connection : readings::Connection {
  using readings::Connection::Connection;
};

namespace {

// The value of the last header `name` of a response head, or nullopt.
std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  // Lines without a colon are skipped, so a head may be passed with its status line still on it.
  // The view returned points into `head` and lives no longer than its text.
  std::optional<std::string_view> found;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (equals_ignoring_case(trim(line.substr(0, colon)), name)) {
      found = trim(line.substr(colon + 1));
    }
  }
  return found;
}

// Whether a response head names the chunked transfer coding.
bool is_chunked(std::string_view head) {
  const auto value = header(head, "transfer-encoding");
  // Only the end of the value counts, because chunked is the last coding applied: "gzip, chunked"
  // matches too.
  return value && value->size() >= 7 &&
         equals_ignoring_case(value->substr(value->size() - 7), "chunked");
}

// Chunked coding overrides a Content-Length, as in parse_http_response(), so a head with both
// counts as having none.
bool has_length(std::string_view head) {
  return !is_chunked(head) && header(head, "content-length").has_value();
}

void set_failure(HttpAnswer& answer, const std::string& shown, const std::string& why) {
  answer.status = 0;
  answer.body.clear();
  answer.error = shown + ": " + why;
}

// Reads one answer to its end, after the `raw` bytes already read of it.
void receive(Connection& conn, HttpAnswer& answer, const std::string& shown, std::string raw = {}) {
  // Any failure goes through here, so that no status or partial body is left beside the error.
  const auto fail = [&](const std::string& why) { set_failure(answer, shown, why); };
  std::array<char, 16384> buffer;
  std::string error;
  for (;;) {
    const ssize_t n = conn.read_some(buffer, error);
    if (n < 0) return fail(error);
    raw.append(buffer.data(), static_cast<std::size_t>(n));
    if (raw.size() > largest_http_answer) return fail("answer larger than 16 MiB");
    // The whole text is parsed again after every read. A read of 0 bytes means the peer closed;
    // the parser then never says incomplete, which ends the loop.
    ParsedResponse parsed = parse_http_response(raw, n == 0);
    if (parsed.state == ParsedResponse::State::malformed) return fail("malformed HTTP answer");
    if (parsed.state == ParsedResponse::State::complete) {
      answer.status = parsed.status;
      answer.body = std::move(parsed.body);
      return;
    }
  }
}

}  // namespace

// Works on all the bytes received so far and keeps nothing between calls. The status is set as
// soon as the head is valid, even while the body is incomplete; open_stream() relies on that.
ParsedResponse parse_http_response(std::string_view raw, bool connection_closed) {
  using State = ParsedResponse::State;
  ParsedResponse r;
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    r.state = connection_closed || raw.size() > largest_head ? State::malformed : State::incomplete;
    return r;
  }
  std::string_view head = raw.substr(0, head_end);
  const std::string_view body = raw.substr(head_end + 4);

  const std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  // In "HTTP/1.1 200 OK" the byte at 8 is a space, 9 to 11 hold the status, and 12 is a space or
  // the end of the line.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    r.state = State::malformed;
    return r;
  }
  const auto status = to_integer(status_line.substr(9, 3));
  if (!status || *status < 100) {
    r.state = State::malformed;
    return r;
  }
  r.status = static_cast<long>(*status);

  std::optional<unsigned long long> length;
  if (const auto value = header(head, "content-length")) {
    // An unreadable length makes the answer malformed even when the body is chunked.
    length = to_unsigned(*value);
    if (!length) {
      r.state = State::malformed;
      return r;
    }
  }
  const bool chunked = is_chunked(head);

  // The order matters: chunked coding comes before the length, and only a body with neither runs
  // to the close of the connection. Bytes past the stated length are left out.
  if (chunked) {
    r.state = dechunk(body, r.body);
  } else if (length) {
    if (body.size() >= *length) {
      r.body.assign(body.substr(0, *length));
      r.state = State::complete;
    }
  } else if (connection_closed) {
    r.body.assign(body);
    r.state = State::complete;
  }
  // Nothing more can arrive after the close, so a body still short of its end is an error.
  if (r.state == State::incomplete && connection_closed) r.state = State::malformed;
  return r;
}

// Owns the context from its creation, so a return halfway through prepare_tls() frees it.
struct HttpClient::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

HttpClient::HttpClient(HttpEndpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

// Defined here, where Tls is complete, as the unique_ptr to it requires.
HttpClient::~HttpClient() = default;

std::string HttpClient::prepare_tls() {
  // Does nothing without TLS or once the context is ready, so every connect() can call it. tls_ is
  // set only after all the files have loaded; a failed attempt is therefore made afresh on the
  // next request.
  if (!endpoint_.tls || tls_ != nullptr) return {};
  auto tls = std::make_unique<Tls>();
  tls->ctx = SSL_CTX_new(TLS_client_method());
  if (tls->ctx == nullptr) return openssl_error();
  // The handshake fails unless the server's certificate verifies against the CA file loaded below.
  SSL_CTX_set_verify(tls->ctx, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_load_verify_locations(tls->ctx, endpoint_.ca_file.c_str(), nullptr) != 1 ||
      SSL_CTX_use_certificate_chain_file(tls->ctx, endpoint_.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls->ctx, endpoint_.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return "cannot load the TLS certificates: " + openssl_error();
  }
  tls_ = std::move(tls);
  return {};
}

HttpAnswer HttpClient::get(std::string_view target) {
  // One target gives exactly one answer, so front() exists.
  return std::move(get_all({std::string(target)}).front());
}

namespace {

// The Host is the same for every endpoint. "Connection: close" asks the server to close after its
// answer, which is also how a body with neither length nor chunks ends.
std::string request_text(std::string_view method, std::string_view target) {
  std::string request(method);
  request += ' ';
  request += target;
  request +=
      " HTTP/1.1\r\nHost: docker\r\nUser-Agent: ombrin\r\nAccept: application/json\r\n"
      "Connection: close\r\n";
  if (method != "GET") request += "Content-Length: 0\r\n";
  request += "\r\n";
  return request;
}

}  // namespace

std::unique_ptr<HttpStream::Connection> HttpClient::connect(std::string_view method,
                                                            std::string_view target,
                                                            Clock::time_point deadline,
                                                            std::string& error) {
  if (std::string why = prepare_tls(); !why.empty()) {
    error = std::move(why);
    return nullptr;
  }
  auto conn = std::make_unique<HttpStream::Connection>(deadline);
  if (!conn->open(endpoint_, error) ||
      (endpoint_.tls && !conn->start_tls(tls_->ctx, endpoint_.host, error)) ||
      !conn->write_all(request_text(method, target), error)) {
    return nullptr;
  }
  return conn;
}

HttpAnswer HttpClient::request(std::string_view method, std::string_view target) {
  HttpAnswer answer;
  std::string error;
  auto conn = connect(method, target, Clock::now() + timeout_, error);
  if (conn == nullptr) {
    set_failure(answer, endpoint_.shown, error);
  } else {
    receive(*conn, answer, endpoint_.shown);
  }
  return answer;
}

std::vector<HttpAnswer> HttpClient::get_all(const std::vector<std::string>& targets,
                                            std::size_t parallel) {
  std::vector<HttpAnswer> answers(targets.size());
  // Checked once up front: without certificates no target can be asked, and all get the same
  // cause.
  if (const std::string why = prepare_tls(); !why.empty()) {
    for (HttpAnswer& a : answers) set_failure(a, endpoint_.shown, why);
    return answers;
  }

  // A `parallel` of 0 becomes 1, or the loop would never advance. With 70 targets and 32 at a time
  // the batches start at 0, 32 and 64, the last holding 6.
  const std::size_t batch = std::max<std::size_t>(parallel, 1);
  for (std::size_t first = 0; first < targets.size(); first += batch) {
    const std::size_t end = std::min(targets.size(), first + batch);
    // The batch shares one deadline, so three batches may take up to three timeouts in all.
    const auto deadline = Clock::now() + timeout_;
    // Every request of the batch is sent before any answer is read: the engine works on them
    // at the same time.
    std::vector<std::unique_ptr<HttpStream::Connection>> open(end - first);
    for (std::size_t i = first; i < end; ++i) {
      std::string error;
      // A target that fails here keeps its own error; the others of the batch go on.
      open[i - first] = connect("GET", targets[i], deadline, error);
      if (open[i - first] == nullptr) set_failure(answers[i], endpoint_.shown, error);
    }
    for (std::size_t i = first; i < end; ++i) {
      if (open[i - first] != nullptr) receive(*open[i - first], answers[i], endpoint_.shown);
      open[i - first].reset();
    }
  }
  return answers;
}

std::unique_ptr<HttpStream> HttpClient::open_stream(std::string_view target, HttpAnswer& refusal) {
  refusal = HttpAnswer{};
  std::string error;
  const auto deadline = Clock::now() + timeout_;
  auto conn = connect("GET", target, deadline, error);
  if (conn == nullptr) {
    set_failure(refusal, endpoint_.shown, error);
    return nullptr;
  }
  std::string raw;
  std::array<char, 4096> buffer;
  std::size_t head_end = std::string::npos;
  // The search comes before the read, so the loop stops with the head whole and perhaps the first
  // bytes of the body behind it.
  while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = conn->read_some(buffer, error);
    if (n <= 0 || raw.size() > largest_head) {
      set_failure(refusal, endpoint_.shown, n < 0 ? error : "malformed HTTP answer");
      return nullptr;
    }
    raw.append(buffer.data(), static_cast<std::size_t>(n));
  }
  // Only the head is passed, so the state says nothing useful yet; a status of 0 is the sign of a
  // bad status line.
  const ParsedResponse head = parse_http_response(raw.substr(0, head_end + 4), false);
  if (head.status == 0) {
    set_failure(refusal, endpoint_.shown, "malformed HTTP answer");
    return nullptr;
  }
  // A whole answer, with its length, is no stream: it is read as any other and given as refused.
  if (head.status != 200 || has_length(std::string_view(raw).substr(0, head_end))) {
    // The bytes already read go along, since they may hold the start of the body.
    receive(*conn, refusal, endpoint_.shown, std::move(raw));
    return nullptr;
  }
  // The timeout covered the connection and the head; the body may stay silent for any time.
  conn->set_deadline(Clock::time_point::max());
  auto stream = std::make_unique<HttpStream>(std::move(conn), endpoint_.shown);
  stream->chunked_ = is_chunked(std::string_view(raw).substr(0, head_end));
  // Body bytes that came with the head would otherwise be lost to next().
  stream->raw_ = raw.substr(head_end + 4);
  return stream;
}

HttpStream::HttpStream(std::unique_ptr<Connection> conn, std::string shown)
    : conn_(std::move(conn)), shown_(std::move(shown)) {}

HttpStream::~HttpStream() = default;

bool HttpStream::next(std::string& out, std::string& error, int cancel_fd) {
  error.clear();
  const auto fail = [&](const std::string& why) {
    error = shown_ + ": " + why;
    ended_ = true;
    return false;
  };
  for (;;) {
    bool produced = false;
    if (!chunked_) {
      produced = !raw_.empty();
      out += raw_;
      raw_.clear();
    }
    // The chunks that have arrived whole or in part.
    while (chunked_ && !ended_) {
      // chunk_left_ counts the data and its CRLF. A chunk of 5 starts at 7; after 3 bytes it is 4,
      // and after the other 2 it is 2, when only the CRLF is due.
      if (chunk_left_ > 2) {
        const std::size_t n = std::min(chunk_left_ - 2, raw_.size());
        out.append(raw_, 0, n);
        raw_.erase(0, n);
        chunk_left_ -= n;
        produced = produced || n > 0;
        if (chunk_left_ > 2) break;
      }
      if (chunk_left_ == 2) {
        if (raw_.size() < 2) break;
        if (raw_.compare(0, 2, "\r\n") != 0) return fail("malformed chunked body");
        raw_.erase(0, 2);
        chunk_left_ = 0;
      }
      const std::size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) {
        // Bounds a size line that never ends, which would otherwise let raw_ grow.
        if (raw_.size() > 1024) return fail("malformed chunked body");
        break;
      }
      std::string_view size_text = std::string_view(raw_).substr(0, eol);
      size_text = trim(size_text.substr(0, size_text.find(';')));
      std::size_t size = 0;
      const auto [end, ec] =
          std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
      if (ec != std::errc{} || end != size_text.data() + size_text.size() || size_text.empty() ||
          size > largest_http_answer) {
        return fail("malformed chunked body");
      }
      raw_.erase(0, eol + 2);
      // The zero chunk ends the stream at once; trailers are not waited for.
      if (size == 0) ended_ = true;
      chunk_left_ = size + 2;
    }
    // Tested before ended_, so a last piece that arrives together with the zero chunk is still
    // given out, and the next call reports the end.
    if (produced) return true;
    if (ended_) return false;
    std::array<char, 16384> buffer;
    conn_->set_cancel(cancel_fd);
    std::string why;
    const ssize_t n = conn_->read_some(buffer, why);
    if (n < 0) {
      // A cancel is told by an empty error. ended_ stays unset and raw_ is kept, so a later call
      // can go on from the same place.
      error = why == "cancelled" ? std::string() : shown_ + ": " + why;
      return false;
    }
    // Without chunks the close is the normal end of the body; with them the zero chunk must have
    // come first.
    if (n == 0) {
      ended_ = true;
      if (chunked_) return fail("the connection closed in the middle of the answer");
      return false;
    }
    raw_.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace ombrin::readings
