// Discovery documents over arbitrary host-name bytes: always pure printable ASCII.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "home_assistant/discovery.hpp"

// Takes arbitrary bytes as the host name, builds the discovery document for four metrics, and
// aborts on any byte outside 0x20 to 0x7E or a document not enclosed in braces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string host(reinterpret_cast<const char*>(data), size);
  for (const char* metric : {"cpu", "cpu_temperature", "docker_count", "docker_total_ram"}) {
    const std::string doc = ombrin::publish::config_json(host, metric);
    for (const char c : doc) {
      if (c < 0x20 || c > 0x7E) std::abort();
    }
    if (doc.front() != '{' || doc.back() != '}') std::abort();
  }
  return 0;
}
