// The parsers of nvidia-smi's output.
#include <cstddef>
#include <cstdint>

#include "readings/gpu/nvidia_smi.hpp"

// Runs the integer and the real-number parser over the same bytes; their results are ignored, so
// only crashes and escaping exceptions count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  ombrin::readings::parse_first_integer(out);
  ombrin::readings::parse_first_real(out);
  return 0;
}
