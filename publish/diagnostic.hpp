#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ombrin::publish {

// One line on the error stream, made printable: whatever outside text it carries (a daemon's
// answer, a file, the engine, the broker), a line break or a NUL cannot cut it or forge another.
// A single stdio call, so lines from threads never interleave.
void say(std::string_view line);

// The last fault said of each subject, so that a fault is said once when it starts and once when
// it ends, not at every attempt. An empty fault is the working state.
using FaultLog = std::map<std::string, std::string, std::less<>>;

// Says "<subject>: <fault>", or "<subject>: working again", when the subject's fault changes.
void say_on_change(FaultLog& faults, std::string_view subject, const std::string& fault);

// `text` for a diagnostic: control characters and bytes that are not UTF-8 as \xNN, so that a
// hostile name cannot garble the terminal or the log.
std::string printable(std::string_view text);

}  // namespace ombrin::publish
