// The parser of the engine's HTTP answers, whole and cut anywhere.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "readings/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  ombrin::readings::parse_http_response(raw, true);
  ombrin::readings::parse_http_response(raw, false);
  ombrin::readings::parse_http_response(raw.substr(0, size / 2), false);
  return 0;
}
