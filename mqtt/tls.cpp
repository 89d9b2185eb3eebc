#include "mqtt/tls.hpp"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "mqtt/mqtt_client.hpp"
#include "publish/diagnostic.hpp"

namespace ombrin::publish {
namespace {

std::string openssl_error() {
  char text[256] = "unknown error";
  if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Records the first reason the broker's certificate fails verification, which OpenSSL's error
// queue reduces to "certificate verify failed".
int note_verify_failure(int ok, X509_STORE_CTX* store) {
  if (ok != 1) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* diagnosis = ssl != nullptr
                          ? static_cast<TlsDiagnosis*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)))
                          : nullptr;
    if (diagnosis != nullptr) diagnosis->certificate_refused(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

}  // namespace

void TlsDiagnosis::log_line(std::string_view line) {
  if (line.starts_with("OpenSSL Error")) {
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"
    const auto colon = line.rfind(':');
    tls_error_ = std::string(colon == std::string_view::npos ? line : line.substr(colon + 1));
  } else if (line.find("TLS") != std::string_view::npos ||
             line.find("certificate") != std::string_view::npos) {
    tls_error_ = std::string(line);
  }
}

void TlsDiagnosis::certificate_refused(long x509_error) {
  if (verify_error_.empty()) verify_error_ = X509_verify_cert_error_string(x509_error);
}

void TlsDiagnosis::handshake_timed_out(long seconds) {
  tls_error_ = "the handshake did not finish within " + std::to_string(seconds) + " s";
}

void TlsDiagnosis::handshake_ended(int rc, int err) {
  const bool closed =
      rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_CONN_LOST ||
      (rc == MOSQ_ERR_ERRNO && (err == EPROTO || err == ECONNRESET || err == EPIPE));
  // A broker that drops the link without a word: the client's TLS saw no alert to name.
  if (closed && !noted()) {
    tls_error_ =
        "the broker closed the connection before it answered (is a client certificate required?)";
  }
}

void TlsDiagnosis::forget() {
  tls_error_.clear();
  verify_error_.clear();
}

std::string TlsDiagnosis::failure(std::string library_word) {
  std::string why = std::move(library_word);
  if (!verify_error_.empty()) {
    why = "TLS: the broker's certificate was refused: " + verify_error_;
  } else if (!tls_error_.empty()) {
    why = "TLS: " + tls_error_;
    // What a TLS client makes of a broker that answers in plain MQTT, or not at all.
    for (const char* plain : {"unexpected eof", "wrong version number", "packet length too long"}) {
      if (tls_error_.find(plain) != std::string::npos) {
        why += " (does the broker speak TLS on this port?)";
        break;
      }
    }
  }
  forget();
  return why;
}

std::string describe_mosquitto(int rc, int err) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
  return mosquitto_strerror(rc);
}

LinkFailure judge_failure(int rc, int err, bool accepted, TlsDiagnosis& diagnosis) {
  if (accepted) diagnosis.forget();
  LinkFailure f;
  f.tls = !accepted && (rc == MOSQ_ERR_TLS || diagnosis.noted());
  // A link that is simply gone is said without a reason, as it always was.
  if (rc != MOSQ_ERR_NO_CONN || f.tls) f.why = diagnosis.failure(describe_mosquitto(rc, err));
  return f;
}

std::string LinkFailure::line(std::string_view where) const {
  std::string text = "MQTT broker ";
  text += where;
  text += tls ? ": " + why : ": connection lost" + (why.empty() ? "" : ": " + why);
  return text;
}

void FreeTlsContext::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

// The TLS context is ours, not libmosquitto's: only then can the reason of a failed verification
// be told, and the broker's name is checked by OpenSSL itself, as an address where it is one.
TlsContext make_tls_context(const BrokerSettings& settings, TlsDiagnosis& diagnosis) {
  const auto fail = [](const std::string& why) { throw MqttError(why); };
  TlsContext owned(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = owned.get();
  if (ctx == nullptr) fail("cannot set up TLS: " + openssl_error());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &note_verify_failure);
  SSL_CTX_set_app_data(ctx, &diagnosis);
  // A key that asks for a pass phrase gets none: OpenSSL would otherwise ask on the terminal.
  SSL_CTX_set_default_passwd_cb(ctx, [](char*, int, int, void*) { return 0; });
  const bool loaded = settings.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                               : SSL_CTX_load_verify_locations(
                                                     ctx, settings.ca_file.c_str(), nullptr) == 1;
  if (!loaded) {
    fail("cannot load the authorities of section [MQTT], key 'ca_file' ('" +
         printable(settings.ca_file) + "'): " + openssl_error());
  }
  if (!settings.cert_file.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.cert_file.c_str()) != 1) {
      fail("cannot load the certificate of section [MQTT], key 'cert_file' ('" +
           printable(settings.cert_file) + "'): " + openssl_error());
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, settings.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      fail("cannot use the key of section [MQTT], key 'key_file' ('" +
           printable(settings.key_file) + "') with its certificate: " + openssl_error());
    }
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  in6_addr address{};
  const bool is_address = ::inet_pton(AF_INET, settings.host.c_str(), &address) == 1 ||
                          ::inet_pton(AF_INET6, settings.host.c_str(), &address) == 1;
  const int named = is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str())
                               : X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), 0);
  if (named != 1) fail("cannot check the broker's name over TLS: " + openssl_error());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return owned;
}

}  // namespace ombrin::publish
