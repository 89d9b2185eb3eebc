#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ombrin::publish {

// One line on the error stream. A single stdio call, so lines from threads never interleave.
inline void say(std::string_view line) {
  std::fprintf(stderr, "ombrin: %.*s\n", static_cast<int>(line.size()), line.data());
}

// The last fault said of each subject, so that a fault is said once when it starts and once when
// it ends, not at every attempt. An empty fault is the working state.
using FaultLog = std::map<std::string, std::string, std::less<>>;

// Says "<subject>: <fault>", or "<subject>: working again", when the subject's fault changes.
void say_on_change(FaultLog& faults, std::string_view subject, const std::string& fault);

// `text` for a diagnostic: control characters and bytes that are not UTF-8 as \xNN, so that a
// hostile name cannot garble the terminal or the log.
std::string printable(std::string_view text);

}  // namespace ombrin::publish
