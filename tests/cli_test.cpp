/*
 * Runs parse_command_line() over a table of argument lists and compares the outcome, the flags and
 * the error text, then checks the fixed texts of help and version. The table also settles which
 * wins when help and a mistake stand in the same command line.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

namespace ombrin::app {
namespace {

using Outcome = CommandLine::Outcome;

// The two flags default to false and the error text to empty, so a row states only what differs
// from a plain run.
struct Case {
  std::vector<std::string_view> args;
  Outcome outcome;
  bool start = false;
  bool version = false;
  const char* error_has = "";
};

TEST(CommandLineParse, Table) {
  // Unique beginnings of a long option are accepted, in lower case only. An unknown argument is
  // reported after the rest has been looked at, so "--bogus -h" still gives help, while a value
  // given to a flag ends parsing at once, so "--start=1 -h" is an error. After "--" even "--start"
  // is an ordinary argument.
  const Case cases[] = {
      {{}, Outcome::run},
      {{"--start"}, Outcome::run, true},
      {{"--version"}, Outcome::run, false, true},
      {{"--version", "--start"}, Outcome::run, true, true},
      {{"--s"}, Outcome::run, true},
      {{"--sta"}, Outcome::run, true},
      {{"--v"}, Outcome::run, false, true},
      {{"--h"}, Outcome::help},
      {{"-h"}, Outcome::help},
      {{"--help"}, Outcome::help},
      {{"--version", "-h"}, Outcome::help},
      {{"-h", "--version"}, Outcome::help},
      {{"--start", "--help", "--bogus"}, Outcome::help},
      {{"--bogus", "-h"}, Outcome::help},
      {{"--START"}, Outcome::usage_error, false, false, "unrecognized arguments: --START"},
      {{"-H"}, Outcome::usage_error, false, false, "-H"},
      {{"--start", "now"}, Outcome::usage_error, false, false, "unrecognized arguments: now"},
      {{"--start=yes"}, Outcome::usage_error, false, false, "--start: ignored explicit"},
      {{"--v=1"}, Outcome::usage_error, false, false, "--version: ignored explicit"},
      {{"--start=1", "-h"}, Outcome::usage_error, false, false, "ignored explicit"},
      {{"-hx"}, Outcome::usage_error, false, false, "-h/--help"},
      {{"-"}, Outcome::usage_error, false, false, "unrecognized arguments: -"},
      {{"--", "--start"}, Outcome::usage_error, false, false, "unrecognized arguments: --start"},
      {{"--stop"}, Outcome::usage_error, false, false, "--stop"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    const CommandLine got = parse_command_line(c.args);
    EXPECT_EQ(got.outcome, c.outcome) << shown;
    // The flags are compared for a run only; a row for help or an error says nothing about them.
    if (c.outcome == Outcome::run) {
      EXPECT_EQ(got.start, c.start) << shown;
      EXPECT_EQ(got.version, c.version) << shown;
    }
    // An empty error_has is found at position 0 of any string, so rows without an expected text
    // pass here.
    EXPECT_NE(got.error.find(c.error_has), std::string::npos) << shown << ": " << got.error;
  }
}

TEST(CommandLineText, HelpLayout) {
  EXPECT_EQ(help_text(),
            "usage: ombrin [-h] [--start] [--version]\n"
            "\n"
            "Ombrin Application - @kelvaro\n"
            "\n"
            "options:\n"
            "  -h, --help  show this help message and exit\n"
            "  --start     Start the application\n"
            "  --version   Show the version\n");
  // rfind() with position 0 can match only at the start, so this tests the beginning of the line
  // and leaves the rest open.
  EXPECT_EQ(version_line().rfind("ombrin - v0.0.1 - kelvaro - https://", 0), 0u);
}

}  // namespace
}  // namespace ombrin::app
