#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrin::app {

inline constexpr std::string_view program_name = "ombrin";
inline constexpr std::string_view program_version = "0.0.1";
// The author's community chat, named at the end of the version line.
inline constexpr std::string_view community_link = "https://discord.gg/ombrin";

struct CommandLine {
  enum class Outcome { run, help, usage_error };
  Outcome outcome = Outcome::run;
  bool start = false;
  bool version = false;
  std::string error;  // for usage_error
};

// Options are case-sensitive; a long option may be shortened to any unambiguous prefix; -h or
// --help ends the parse at once, so it wins over the others, but not over a usage error that
// comes before it. Arguments that are not options are collected and refused at the end.
CommandLine parse_command_line(const std::vector<std::string_view>& args);

std::string usage_line();    // "usage: ombrin [-h] [--start] [--version]"
std::string help_text();     // the whole help, ending in a line break
std::string version_line();  // without the line break

}  // namespace ombrin::app
