#pragma once

#include <string>

#include "readings/reading.hpp"

namespace ombrin::publish {

// An integer as its decimal digits.
std::string format_integer(long long value);
// A real as the shortest decimal text that reads back as the same double: fixed notation with at
// least one digit after the point ("45.0", "12.5"), and an exponent of at least two digits below
// 1e-4 (zero aside) and from 1e16 up ("1e-05", "1e+16").
std::string format_real(double value);
// The payload of a reading: the forms above, a word as it is, or zero bytes for an absent
// reading.
std::string payload(const readings::Reading& reading);

}  // namespace ombrin::publish
