/*
 * Builds a small certificate authority with one openssl shell script, then gives out broker
 * settings that point at its files. The constructor makes every file before it returns, so
 * listener() only has to join names to the directory.
 */
#include "tests/support/certificates.hpp"

#include <stdexcept>

#include "tests/support/process.hpp"

namespace ombrin::test {

Certificates::Certificates() {
  const std::string d = dir_.path().string();
  // One authority signs the rest; a second one signs nothing that the broker presents.
  const std::string script =
      "set -e; cd '" + d +
      "'\n"
      "ca() { openssl req -x509 -newkey rsa:2048 -nodes -keyout $1.key -out $1.crt -days 2 "
      "-subj /CN=$1 2>/dev/null; }\n"
      "leaf() { openssl req -newkey rsa:2048 -nodes -keyout $1.key -out $1.csr -subj /CN=$2 "
      "2>/dev/null\n"
      "  printf 'subjectAltName=%s\\n' \"$3\" > $1.ext\n"
      "  openssl x509 -req -in $1.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $1.crt "
      "$4 -extfile $1.ext 2>/dev/null; }\n"
      "ca ca; ca stranger-ca\n"
      "leaf server localhost DNS:localhost,IP:127.0.0.1 '-days 2'\n"
      "leaf other-name broker.example DNS:broker.example '-days 2'\n"
      "leaf client ombrin-client DNS:ombrin-client '-days 2'\n"
      // Ended a day ago.
      "leaf expired localhost DNS:localhost,IP:127.0.0.1 '-days -1'\n"
      "chmod 644 *.key\n";
  // `set -e` ends the script at the first command that fails, so this one result stands for all
  // the steps.
  if (!shell(script)) throw std::runtime_error("openssl could not make the test certificates");
}

std::string Certificates::listener(const std::string& server, bool require_client) const {
  // The authority stays the same whichever server certificate is presented: client certificates
  // are checked against it, so one signed by stranger-ca is refused when they are required.
  std::string conf = "cafile " + path("ca.crt") + "\n";
  conf += "certfile " + path(server + ".crt") + "\n";
  conf += "keyfile " + path(server + ".key") + "\n";
  if (require_client) conf += "require_certificate true\n";
  return conf;
}

}  // namespace ombrin::test
