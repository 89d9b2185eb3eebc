#pragma once

#include <cstdio>
#include <string_view>

namespace ombrin::publish {

// One line on the error stream. A single stdio call, so lines from threads never interleave.
inline void say(std::string_view line) {
  std::fprintf(stderr, "ombrin: %.*s\n", static_cast<int>(line.size()), line.data());
}

}  // namespace ombrin::publish
