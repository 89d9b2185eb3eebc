// What the user is told when a connection to the broker fails, from what libmosquitto logged and
// what OpenSSL said of the broker's certificate; no broker needed.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <string>
#include <vector>

#include "mqtt/tls.hpp"

namespace ombrin::publish {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> log;  // lines libmosquitto logged at error level
  std::vector<long> refused;     // OpenSSL verify results for the broker's certificate
  bool during_handshake;         // the failure ended a TLS connection attempt
  bool accepted;                 // the broker had accepted the connection
  int rc;
  int err;
  const char* line;  // what the user sees
};

const Case cases[] = {
    {"expired_certificate",
     {"OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"},
     {X509_V_ERR_CERT_HAS_EXPIRED},
     true,
     false,
     MOSQ_ERR_TLS,
     0,
     "MQTT broker b:8883: TLS: the broker's certificate was refused: certificate has expired"},
    {"first_verify_reason_stays",
     {"OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"},
     {X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_CERT_HAS_EXPIRED},
     true,
     false,
     MOSQ_ERR_TLS,
     0,
     "MQTT broker b:8883: TLS: the broker's certificate was refused: hostname mismatch"},
    {"plain_listener",
     {"OpenSSL Error[0]: error:0A00010B:SSL routines::wrong version number"},
     {},
     true,
     false,
     MOSQ_ERR_TLS,
     0,
     "MQTT broker b:8883: TLS: wrong version number (does the broker speak TLS on this port?)"},
    {"plain_listener_silent",
     {"OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading"},
     {},
     true,
     false,
     MOSQ_ERR_TLS,
     0,
     "MQTT broker b:8883: TLS: unexpected eof while reading (does the broker speak TLS on this "
     "port?)"},
    {"closed_without_alert",
     {},
     {},
     true,
     false,
     MOSQ_ERR_ERRNO,
     ECONNRESET,
     "MQTT broker b:8883: TLS: the broker closed the connection before it answered (is a client "
     "certificate required?)"},
    {"other_tls_line",
     {"Client tower: TLS alert: certificate required"},
     {},
     false,
     false,
     MOSQ_ERR_TLS,
     0,
     "MQTT broker b:8883: TLS: Client tower: TLS alert: certificate required"},
    {"unrelated_line_ignored",
     {"Client tower negotiated MQTT 3.1.1"},
     {},
     false,
     false,
     MOSQ_ERR_ERRNO,
     ECONNREFUSED,
     "MQTT broker b:8883: connection lost: Connection refused"},
    // The broker dies after it accepted the connection: OpenSSL sees an unexpected end, which is
    // only how the link ended, not a listener without TLS.
    {"broker_died_after_accepting",
     {"OpenSSL Error[0]: error:0A000126:SSL routines::unexpected eof while reading"},
     {},
     false,
     true,
     MOSQ_ERR_CONN_LOST,
     0,
     "MQTT broker b:8883: connection lost: The connection was lost."},
    {"link_simply_gone",
     {},
     {},
     false,
     true,
     MOSQ_ERR_NO_CONN,
     0,
     "MQTT broker b:8883: connection lost"},
    {"refused_while_down",
     {},
     {},
     false,
     false,
     MOSQ_ERR_ERRNO,
     ECONNREFUSED,
     "MQTT broker b:8883: connection lost: Connection refused"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Diagnosis : public testing::TestWithParam<Case> {};

TEST_P(Diagnosis, TellsTheUserWhatFailed) {
  const Case& c = GetParam();
  TlsDiagnosis d;
  for (const std::string& line : c.log) d.log_line(line);
  for (const long x509 : c.refused) d.certificate_refused(x509);
  if (c.during_handshake) d.handshake_ended(c.rc, c.err);
  EXPECT_EQ(judge_failure(c.rc, c.err, c.accepted, d).line("b:8883"), c.line);
  // Nothing carries over to the next failure.
  EXPECT_FALSE(d.noted());
  EXPECT_EQ(judge_failure(MOSQ_ERR_NO_CONN, 0, false, d).line("b:8883"),
            "MQTT broker b:8883: connection lost");
}

INSTANTIATE_TEST_SUITE_P(Lines, Diagnosis, testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Diagnosis, HandshakeTimeOutIsSaidAsTls) {
  TlsDiagnosis d;
  d.handshake_timed_out(10);
  d.handshake_ended(MOSQ_ERR_TLS, 0);
  EXPECT_EQ(judge_failure(MOSQ_ERR_TLS, 0, false, d).line("b:8883"),
            "MQTT broker b:8883: TLS: the handshake did not finish within 10 s");
}

TEST(Diagnosis, StartFailureFallsBackToTheLibrarysWord) {
  TlsDiagnosis d;
  EXPECT_EQ(d.failure("Connection refused"), "Connection refused");
  d.log_line("OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed");
  EXPECT_EQ(d.failure("Connection refused"), "TLS: certificate verify failed");
}

}  // namespace
}  // namespace ombrin::publish
