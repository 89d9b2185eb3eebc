// The broker over TLS: a real mosquitto with a TLS listener, certificates made by openssl.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "app/startup.hpp"
#include "mqtt/mqtt_client.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/service.hpp"
#include "tests/support/subscriber.hpp"

namespace ombrin::test {
namespace {

using namespace std::chrono_literals;

// Made once: openssl takes a moment for each key.
const Certificates& certificates() {
  static const Certificates made;
  return made;
}

std::string tls_section(const std::string& ca, const std::string& extra = "") {
  return "tls = on\nca_file = " + certificates().path(ca) + "\n" + extra;
}

// A config.ini whose [MQTT] section ends with `mqtt_extra`, every metric on.
std::string config_text(int port, const std::string& broker, const std::string& mqtt_extra) {
  ServiceConfig c;
  c.port = port;
  c.broker = broker;
  std::string text = c.text();
  text.insert(text.find("\n[USAGE]"), mqtt_extra);
  return text;
}

// A plain listener beside the TLS one, for the subscriber that checks what arrived.
struct TlsBroker {
  explicit TlsBroker(const std::string& server = "server", bool require_client = false)
      : plain_port(free_port()),
        broker({}, certificates().listener(server, require_client) + "listener " +
                       std::to_string(plain_port) + " 127.0.0.1\n") {
    wait_for_port(plain_port, 10s);
  }
  int plain_port;
  Broker broker;
};

// The service with every metric on, over TLS to `b` named as `broker_name`, its first message
// arrived at `sub`.
struct RunningOverTls {
  RunningOverTls(const TlsBroker& b, const Subscriber& sub, const std::string& broker_name)
      : process({OMBRIN_BINARY, "--start"}, prepare(b.broker.port(), broker_name)) {
    EXPECT_TRUE(sub.wait_until([](const auto& m) { return !m.empty(); }, 10s)) << process.err();
  }
  ProcessOptions prepare(int port, const std::string& broker_name) const {
    dir.write("config.ini", config_text(port, broker_name, tls_section("ca.crt")));
    ProcessOptions o;
    o.cwd = dir.path();
    return o;
  }
  TempDir dir;  // before the process, which starts in it
  Process process;
};

TEST(BrokerTls, EveryMetricArrivesAndTheBrokerKnowsTheChosenIdentifier) {
  TlsBroker b;
  Subscriber sub(b.plain_port);
  TempDir dir;
  dir.write("config.ini", config_text(b.broker.port(), "localhost",
                                      tls_section("ca.crt", "client_id = ombrin-tower\n")));
  ProcessOptions options;
  options.cwd = dir.path();
  Process p({OMBRIN_BINARY, "--start"}, options);
  const char* metrics[] = {
      "cpu", "ram", "gpu", "disks", "docker_count", "cpu_temperature", "gpu_temperature"};
  EXPECT_TRUE(sub.wait_until(
      [&](const auto& m) {
        for (const char* metric : metrics) {
          if (find(m, "UnRAID/" + this_host() + "/" + metric) < 0) return false;
        }
        return true;
      },
      15s))
      << p.err();
  EXPECT_NE(b.broker.log().find(" as ombrin-tower "), std::string::npos) << b.broker.log();
  p.signal(SIGTERM);
  const auto f = p.wait(5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->exit_status, 0) << f->err;
}

struct RefusalCase {
  const char* name;
  std::string server;  // what the broker presents
  bool require_client;
  std::string broker_name;  // the `broker` of config.ini
  std::string ca;           // the authorities the service trusts
  const char* err_has;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class BrokerTlsRefused : public testing::TestWithParam<RefusalCase> {};

// Each fails the start like an unreachable broker, naming host, port and what TLS rejected; the
// version line, which needs the connection, is not printed, and nothing is published.
TEST_P(BrokerTlsRefused, StartFailsNamingTheReason) {
  const RefusalCase& c = GetParam();
  TlsBroker b(c.server, c.require_client);
  Subscriber sub(b.plain_port);
  TempDir dir;
  // The certificates are made by the test, not when the cases are listed: listing runs for every
  // test of the program.
  dir.write("config.ini", config_text(b.broker.port(), c.broker_name, tls_section(c.ca)));
  ProcessOptions options;
  options.cwd = dir.path();
  const Finished f = run({OMBRIN_BINARY, "--version"}, options);
  EXPECT_EQ(f.exit_status, 3) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find(c.broker_name + ":" + std::to_string(b.broker.port())), std::string::npos)
      << f.err;
  EXPECT_NE(f.err.find(c.err_has), std::string::npos) << f.err;
  ASSERT_TRUE(sub.caught_up());
  EXPECT_TRUE(sub.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, BrokerTlsRefused,
    testing::Values(
        RefusalCase{"unknown_authority", "server", false, "localhost", "stranger-ca.crt",
                    "TLS: the broker's certificate was refused: self-signed"},
        RefusalCase{"name_mismatch", "other-name", false, "localhost", "ca.crt",
                    "TLS: the broker's certificate was refused: hostname mismatch"},
        RefusalCase{"expired", "expired", false, "127.0.0.1", "ca.crt",
                    "TLS: the broker's certificate was refused: certificate has expired"},
        RefusalCase{"client_certificate_missing", "server", true, "localhost", "ca.crt",
                    "certificate required"}),
    [](const auto& info) { return std::string(info.param.name); });

// A broker that comes back with a certificate that no longer passes: said once, with the reason;
// the service stays up and is back as soon as the broker is.
TEST(BrokerTls, RefusedOnReconnectionIsSaidOnceAndTheServiceWaits) {
  TlsBroker b;
  Subscriber sub(b.plain_port);
  RunningOverTls service(b, sub, "127.0.0.1");
  Process& p = service.process;
  const std::string plain = "listener " + std::to_string(b.plain_port) + " 127.0.0.1\n";
  // Two refusals in the broker's log show that the service met it again and did not say it again.
  b.broker.restart_with(certificates().listener("expired") + plain);
  ASSERT_TRUE(b.broker.wait_for_log("alert certificate expired", 2, 15s)) << b.broker.log();
  EXPECT_FALSE(p.wait(0ms)) << "the service stays up";
  b.broker.restart_with(certificates().listener("server") + plain);
  sub.clear();
  EXPECT_TRUE(sub.wait_until(
      [](const auto& m) { return find(m, "UnRAID/" + this_host() + "/ram") >= 0; }, 20s))
      << p.err();
  const std::string err = p.err();
  EXPECT_EQ(count_of(err, "certificate has expired"), 1) << err;
  EXPECT_NE(err.find("MQTT broker 127.0.0.1:" + std::to_string(b.broker.port()) +
                     ": TLS: the broker's certificate was refused: certificate has expired"),
            std::string::npos)
      << err;
  EXPECT_EQ(count_of(err, "connection restored"), 1) << err;
  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait(5s));
}

// A TLS broker that dies during a run: its link is lost, said once as over plain TCP, with no word
// on TLS, which is for a handshake that fails.
TEST(BrokerTls, ABrokerThatDiesIsALostLink) {
  TlsBroker b;
  Subscriber sub(b.plain_port);
  RunningOverTls service(b, sub, "localhost");
  Process& p = service.process;
  const std::string where = "MQTT broker localhost:" + std::to_string(b.broker.port());
  // Three deaths: how OpenSSL sees the closed socket depends on where the client's read is.
  for (int round = 1; round <= 3; ++round) {
    b.broker.kill();
    b.broker.start();
    eventually([&] { return count_of(p.err(), "connection restored") >= round; }, 20s);
  }
  const std::string err = p.err();
  EXPECT_EQ(count_of(err, "ombrin: " + where + ": connection lost\n"), 3) << err;
  EXPECT_EQ(count_of(err, "ombrin: " + where + ": connection restored\n"), 3) << err;
  EXPECT_EQ(count_of(err, "MQTT"), 6) << err;
  EXPECT_EQ(count_of(err, "TLS"), 0) << err;
  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait(5s));
}

// The broker replaced by one that takes the connection and never answers the TLS handshake: a
// stop in the middle of it still ends the process within two seconds.
TEST(BrokerTls, AStopDuringAHangingHandshakeIsQuick) {
  TlsBroker b;
  Subscriber sub(b.plain_port);
  RunningOverTls service(b, sub, "localhost");
  b.broker.kill();
  const Silent mute(b.broker.port(), false);
  ASSERT_TRUE(eventually(
      [&] { return service.process.err().find("connection lost") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(2s);
  service.process.signal(SIGTERM);
  const auto f = service.process.wait(2s);
  ASSERT_TRUE(f) << "still running 2 s after the signal";
  EXPECT_EQ(f->exit_status, 0) << f->err;
}

TEST(BrokerTls, ClientCertificateAccepted) {
  TlsBroker b("server", true);
  Subscriber sub(b.plain_port);
  const std::string extra =
      tls_section("ca.crt", "cert_file = " + certificates().path("client.crt") +
                                "\nkey_file = " + certificates().path("client.key") + "\n");
  TempDir dir;
  dir.write("config.ini", config_text(b.broker.port(), "127.0.0.1", extra));
  ProcessOptions options;
  options.cwd = dir.path();
  Process p({OMBRIN_BINARY, "--start"}, options);
  EXPECT_TRUE(sub.wait_until(
      [&](const auto& m) { return find(m, "UnRAID/" + this_host() + "/cpu") >= 0; }, 15s))
      << p.err();
  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait(5s));
}

TEST(BrokerTls, PlainListenerIsNoTlsBroker) {
  Broker plain;
  TempDir dir;
  dir.write("config.ini", config_text(plain.port(), "127.0.0.1", tls_section("ca.crt")));
  ProcessOptions options;
  options.cwd = dir.path();
  const Finished f = run({OMBRIN_BINARY, "--version"}, options);
  EXPECT_EQ(f.exit_status, 3);
  EXPECT_NE(f.err.find("127.0.0.1:" + std::to_string(plain.port())), std::string::npos) << f.err;
  EXPECT_NE(f.err.find("(does the broker speak TLS on this port?)"), std::string::npos) << f.err;
}

TEST(BrokerTls, SettingsThatCannotWorkAreRefusedBeforeConnecting) {
  Broker plain;
  const std::string ca = "ca_file = " + certificates().path("ca.crt") + "\n";
  const std::pair<std::string, const char*> cases[] = {
      {"tls = sometimes\n", "section [MQTT], key 'tls': 'sometimes' is not a switch"},
      {"tls = on\nca_file = /nonexistent/ca.crt\n",
       "section [MQTT], key 'ca_file': '/nonexistent/ca.crt' cannot be read"},
      {"tls = on\n" + ca + "cert_file = " + certificates().path("client.crt") + "\n",
       "key 'cert_file'"},
      {"tls = on\n" + ca + "key_file = " + certificates().path("client.key") + "\n",
       "key 'key_file'"},
      {ca, "key 'ca_file'"},  // a file for TLS, and TLS off
      {"client_id =\n", "key 'client_id'"},
  };
  for (const auto& [extra, err_has] : cases) {
    TempDir dir;
    dir.write("config.ini", config_text(plain.port(), "127.0.0.1", extra));
    ProcessOptions options;
    options.cwd = dir.path();
    const Finished f = run({OMBRIN_BINARY, "--version"}, options);
    EXPECT_EQ(f.exit_status, 3) << extra;
    EXPECT_NE(f.err.find(err_has), std::string::npos) << extra << ": " << f.err;
    EXPECT_EQ(plain.log().find("New client connected"), std::string::npos)
        << extra << ": connected before refusing";
  }
}

}  // namespace
}  // namespace ombrin::test
