#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace ombrin::test {

// A private certificate authority made with openssl in a temporary directory, with the
// certificates a TLS test needs. Every file is PEM.
class Certificates {
 public:
  Certificates();
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
  // ca.crt: the authority. server.crt/.key: signed by it for localhost and 127.0.0.1.
  // other-name.crt/.key: signed by it for another name only. client.crt/.key: a client signed by
  // it. stranger-ca.crt: an authority that signed nothing here. expired.crt/.key: signed by it
  // for localhost and 127.0.0.1, no longer valid.

  // mosquitto.conf lines for a TLS listener that presents `server` (server, other-name or
  // expired), optionally demanding a client certificate signed by the authority.
  std::string listener(const std::string& server = "server", bool require_client = false) const;

 private:
  TempDir dir_;
};

}  // namespace ombrin::test
