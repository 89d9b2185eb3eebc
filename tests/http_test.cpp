/*
 * Checks the HTTP response parser on literal byte strings, then drives DockerClient over TLS
 * against a live openssl server. The parser table needs no network: each row gives the bytes
 * received so far and whether the peer has closed, and expects a verdict. The Tls fixture makes
 * its own certificate authority, server and client certificates and a canned container list, then
 * starts the server. Its tests build clients through the Docker environment variables, so endpoint
 * parsing, certificate loading, host name checking and container counting are exercised together.
 */
#include "readings/http.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "readings/docker/docker_engine.hpp"
#include "tests/support/broker.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::readings {
namespace {

using State = ParsedResponse::State;
using namespace std::chrono_literals;

TEST(ParseHttpResponse, Table) {
  struct Case {
    const char* name;
    std::string raw;
    // Decides rows whose bytes are the same: "[1" under Content-Length 5 is incomplete while the
    // connection is open and malformed once it is closed. With no length given, closing is what
    // completes the body.
    bool closed;
    State state;
    // Rows that do not end in State::complete leave status and body at these defaults, which the
    // loop then does not compare.
    long status = 0;
    std::string body = "";
  };
  // In the chunked row, size 3 takes "[1,", then size A, hexadecimal for 10, takes "2,3,4,5,6]"
  // with its extension ignored, and size 0 ends the body. A chunk must be followed by CRLF, so
  // "[]xx" under size 2 is malformed rather than waiting for more.
  const Case cases[] = {
      {"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", false, State::complete,
       200, "[]"},
      {"length_any_case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  3 \r\n\r\n[1]", false,
       State::complete, 200, "[1]"},
      {"length_still_coming", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n[1", false,
       State::incomplete},
      {"length_cut_short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n[1", true,
       State::malformed},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\n[1,\r\nA;ext=1\r\n2,3,4,5,6]\r\n0\r\n\r\n",
       false, State::complete, 200, "[1,2,3,4,5,6]"},
      {"chunked_with_trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\nX-T: 1\r\n\r\n", false,
       State::complete, 200, "[]"},
      {"chunked_incomplete", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1", false,
       State::incomplete},
      {"chunk_size_not_hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       State::malformed},
      {"chunk_without_crlf",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]xx0\r\n\r\n", false,
       State::malformed},
      {"until_close", "HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n[]", true,
       State::complete, 200, "[]"},
      {"until_close_still_open", "HTTP/1.0 200 ok\r\n\r\n[]", false, State::incomplete},
      {"error_status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false,
       State::complete, 404, ""},
      {"head_incomplete", "HTTP/1.1 200 OK\r\nContent-Len", false, State::incomplete},
      {"not_http", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, State::malformed},
      {"bad_status", "HTTP/1.1 2x0 OK\r\n\r\n", false, State::malformed},
      {"bad_length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, State::malformed},
      {"closed_before_head", "HTTP/1.1 200", true, State::malformed},
  };
  for (const Case& c : cases) {
    const ParsedResponse r = parse_http_response(c.raw, c.closed);
    EXPECT_EQ(r.state, c.state) << c.name;
    if (c.state == State::complete) {
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
}

// The Docker client over TLS against a real TLS server that checks our certificate, as an
// engine with DOCKER_TLS_VERIFY does.
class Tls : public testing::Test {
 protected:
  // The order matters: the authority signs both certificates, the files must exist before the
  // server opens them, and the port must accept connections before a test's client tries it.
  void SetUp() override {
    const std::string d = dir_.path().string();
    // The steps are joined by && so that the first failure fails the whole command. The server
    // certificate gets its only alternative name, localhost, from san.ext at signing. The files
    // ca.pem, cert.pem and key.pem carry the names Docker clients look for in DOCKER_CERT_PATH, so
    // the temporary directory itself can serve as that path.
    const std::string make =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2 "
        "-subj /CN=test-ca"
        " && openssl req -newkey rsa:2048 -nodes -keyout server-key.pem -out server.csr "
        "-subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial "
        "-out server.pem -days 2 -extfile san.ext"
        " && openssl req -newkey rsa:2048 -nodes -keyout key.pem -out client.csr -subj /CN=client"
        " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial "
        "-out cert.pem -days 2"
        " && mkdir -p www/containers && printf '[{\"Id\":\"ab\"},{\"Id\":\"cd\"}]' > "
        "www/containers/json";
    ASSERT_TRUE(test::shell("{ " + make + "; } >/dev/null 2>&1"));
    // The JSON passes through C++ and shell quoting on its way to the file, so its exact bytes are
    // checked before a test depends on them.
    ASSERT_EQ(test::read_file(dir_.path() / "www/containers/json"), R"([{"Id":"ab"},{"Id":"cd"}])");
    port_ = test::free_port();
    test::ProcessOptions options;
    options.cwd = dir_.path() / "www";
    // With -WWW the server answers a GET with the file of that path under its working directory,
    // so /containers/json is www/containers/json. The capital -Verify makes a client certificate
    // mandatory, so a client that presents none fails the handshake. The certificate files lie
    // outside www and are therefore named through d.
    server_ = std::make_unique<test::Process>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", std::to_string(port_),
                                 "-cert", d + "/server.pem", "-key", d + "/server-key.pem",
                                 "-CAfile", d + "/ca.pem", "-Verify", "1", "-WWW"},
        options);
    ASSERT_TRUE(test::wait_for_port(port_, 10s));
  }
  void TearDown() override { server_->signal(SIGKILL); }

  // Answers the endpoint's variable lookups from a lambda, so the real environment of the test run
  // plays no part. It reads port_, which SetUp fills in, and any variable other than these three
  // counts as unset.
  DockerClient client(const std::string& host, const std::string& cert_path) {
    return DockerClient(docker_endpoint_from([&](const char* name) -> std::optional<std::string> {
                          const std::string n = name;
                          if (n == "DOCKER_HOST")
                            return "tcp://" + host + ":" + std::to_string(port_);
                          if (n == "DOCKER_TLS_VERIFY") return "1";
                          if (n == "DOCKER_CERT_PATH") return cert_path;
                          return std::nullopt;
                        }),
                        5s);
  }

  test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<test::Process> server_;
};

// The raw request comes first, so a transport failure shows its status and error apart from a
// counting failure. The two objects in the array give a count of 2, held in the reading as a long
// long.
TEST_F(Tls, CountsOverAVerifiedConnection) {
  DockerClient c = client("localhost", dir_.path().string());
  const HttpAnswer raw = c.get("/containers/json");
  EXPECT_EQ(raw.status, 200) << raw.error;
  EXPECT_EQ(raw.body, R"([{"Id":"ab"},{"Id":"cd"}])");
  const Reading count = container_count(c);
  ASSERT_TRUE(count.present()) << count.error;
  EXPECT_EQ(std::get<long long>(count.value), 2);
}

// Server, port and certificates are those of the successful test and only the host differs, so the
// refusal can come only from the name check. The error has to keep OpenSSL's own wording.
TEST_F(Tls, ServerWhoseNameDoesNotMatchIsRefused) {
  DockerClient c = client("127.0.0.1", dir_.path().string());  // the certificate names localhost
  const Reading count = container_count(c);
  EXPECT_FALSE(count.present());
  EXPECT_NE(count.error.find("certificate verify failed"), std::string::npos) << count.error;
}

// The directory "nowhere" is never created. The client is still constructed, and the fault arrives
// as the reading's error, which must mention the certificates.
TEST_F(Tls, MissingCertificatesAreAnErrorNotACrash) {
  DockerClient c = client("localhost", (dir_.path() / "nowhere").string());
  const Reading count = container_count(c);
  EXPECT_FALSE(count.present());
  EXPECT_NE(count.error.find("certificates"), std::string::npos) << count.error;
}

}  // namespace
}  // namespace ombrin::readings
