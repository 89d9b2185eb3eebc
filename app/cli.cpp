/*
 * Turns the argument list into a CommandLine in one pass from left to right, and builds the usage,
 * help and version texts. Help or a malformed option returns at once, while unknown arguments are
 * gathered and refused together once the pass is over. Long options come from a table that ties
 * each name to the member it sets.
 */
#include "app/cli.hpp"

#include <array>

namespace ombrin::app {
namespace {

struct LongOption {
  std::string_view name;
  bool CommandLine::*flag;  // nullptr for --help
};

constexpr std::array<LongOption, 3> long_options{{
    {"--help", nullptr},
    {"--start", &CommandLine::start},
    {"--version", &CommandLine::version},
}};

// Starts from a fresh CommandLine, so flags set by earlier arguments do not travel with the error.
CommandLine usage_error(std::string message) {
  CommandLine c;
  c.outcome = CommandLine::Outcome::usage_error;
  c.error = std::move(message);
  return c;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& args) {
  CommandLine c;
  std::vector<std::string_view> unrecognised;
  bool options_ended = false;
  for (const std::string_view arg : args) {
    // An empty argument and a lone "-" count as no option; the size test must come before arg[1]
    // is read below.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      unrecognised.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] != '-') {
      // Short options: only -h exists.
      if (arg == "-h") {
        c.outcome = CommandLine::Outcome::help;
        return c;
      }
      if (arg[1] == 'h') {
        return usage_error("argument -h/--help: ignored explicit argument '" +
                           std::string(arg.substr(2)) + "'");
      }
      unrecognised.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    // Without a '=', eq is npos and the name is the whole argument; "--start=1" gives "--start".
    const std::string_view name = arg.substr(0, eq);
    const LongOption* match = nullptr;
    std::vector<std::string_view> candidates;
    for (const LongOption& o : long_options) {
      if (o.name == name) {
        match = &o;
        candidates.clear();
        break;
      }
      // The size test keeps a bare "--", as in "--=x", from matching every entry. "--st" leaves
      // one candidate, with match on --start.
      if (name.size() > 2 && o.name.starts_with(name)) {
        candidates.push_back(o.name);
        match = &o;
      }
    }
    if (candidates.size() > 1) {
      std::string list;
      for (const auto cand : candidates) {
        if (!list.empty()) list += ", ";
        list += cand;
      }
      return usage_error("ambiguous option: " + std::string(name) + " could match " + list);
    }
    if (match == nullptr) {
      unrecognised.push_back(arg);
      continue;
    }
    // Errors show the full name even for a shortened option: "--ver=1" is reported against
    // --version.
    const std::string shown = match->flag == nullptr ? "-h/--help" : std::string(match->name);
    if (eq != std::string_view::npos) {
      return usage_error("argument " + shown + ": ignored explicit argument '" +
                         std::string(arg.substr(eq + 1)) + "'");
    }
    if (match->flag == nullptr) {
      c.outcome = CommandLine::Outcome::help;
      return c;
    }
    c.*(match->flag) = true;
  }
  // Reached only when nothing returned earlier, so "foo --help" gives the help and foo goes
  // unmentioned.
  if (!unrecognised.empty()) {
    std::string list;
    for (const auto a : unrecognised) {
      if (!list.empty()) list += ' ';
      list += a;
    }
    return usage_error("unrecognized arguments: " + list);
  }
  return c;
}

std::string usage_line() {
  return "usage: " + std::string(program_name) + " [-h] [--start] [--version]";
}

std::string help_text() {
  return usage_line() +
         "\n"
         "\n"
         "Ombrin Application - @kelvaro\n"
         "\n"
         "options:\n"
         "  -h, --help  show this help message and exit\n"
         "  --start     Start the application\n"
         "  --version   Show the version\n";
}

std::string version_line() {
  return "ombrin - v" + std::string(program_version) + " - kelvaro - " +
         std::string(community_link);
}

}  // namespace ombrin::app
