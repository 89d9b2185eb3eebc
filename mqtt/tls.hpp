#pragma once

#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace ombrin::publish {

struct BrokerSettings;

// What TLS said of the connection's last failure, gathered from libmosquitto's log and from the
// verification of the broker's certificate, and the line the user is shown for it.
class TlsDiagnosis {
 public:
  // A line libmosquitto logged at error level; only those about TLS are kept.
  void log_line(std::string_view line);
  // Why OpenSSL refused the broker's certificate (an X509_V_ERR_ code); the first reason stays,
  // as the later ones follow from it.
  void certificate_refused(long x509_error);
  // The handshake did not finish within `seconds`.
  void handshake_timed_out(long seconds);
  // A connection attempt over TLS ended with libmosquitto's `rc` and `err` (errno). A link
  // closed with no alert gets the likely cause, since TLS itself names none.
  void handshake_ended(int rc, int err);
  // What TLS says of a connection the broker had accepted is only how the link ended.
  void forget();

  // The failure's text: TLS's reason when one was noted, else `library_word`. Forgets what was
  // noted, so that the next failure is judged on its own.
  std::string failure(std::string library_word);
  bool noted() const { return !tls_error_.empty() || !verify_error_.empty(); }

 private:
  std::string tls_error_;
  std::string verify_error_;
};

// How a failed exchange with the broker is reported.
struct LinkFailure {
  bool tls = false;  // the connection failed in TLS, not in the network
  std::string why;   // empty for a link that is simply gone

  // The line said for it about the broker at `where` (host:port).
  std::string line(std::string_view where) const;
};

// Judges libmosquitto's `rc` (with `err`, the errno that came with it) on a connection that the
// broker had or had not `accepted`.
LinkFailure judge_failure(int rc, int err, bool accepted, TlsDiagnosis& diagnosis);

// libmosquitto's word for `rc`, errno's text for a system error.
std::string describe_mosquitto(int rc, int err);

struct FreeTlsContext {
  void operator()(ssl_ctx_st* ctx) const;
};
using TlsContext = std::unique_ptr<ssl_ctx_st, FreeTlsContext>;

// The client's TLS context for `settings`: TLS 1.2 or newer, the broker's certificate checked
// against the authorities and against the host name or address, the client's certificate when one
// is named. A refused certificate is noted in `diagnosis`, which must outlive the context. Throws
// MqttError naming the section and key of a file that cannot be used.
TlsContext make_tls_context(const BrokerSettings& settings, TlsDiagnosis& diagnosis);

}  // namespace ombrin::publish
