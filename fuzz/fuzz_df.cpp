// The df report parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "readings/host/df.hpp"

// Parses the same bytes as a df report for the size and the used field. Results are ignored, so
// only crashes and escaping exceptions count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view report(reinterpret_cast<const char*>(data), size);
  std::string error;
  ombrin::readings::parse_df_field(report, ombrin::readings::DfField::size, error);
  ombrin::readings::parse_df_field(report, ombrin::readings::DfField::used, error);
  return 0;
}
