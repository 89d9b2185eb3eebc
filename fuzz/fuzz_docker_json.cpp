// The readers of the Docker Engine's JSON answers and of its event stream's lines.
#include <cstddef>
#include <cstdint>

#include "readings/docker/docker_engine.hpp"
#include "readings/docker/docker_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  ombrin::readings::parse_container_list(body);
  ombrin::readings::parse_container_memory(body);
  ombrin::readings::parse_container_event(body);
  ombrin::readings::parse_container_named(body, "db");
  return 0;
}
