#pragma once

#include <cstdio>
#include <string>

#include "app/settings.hpp"
#include "config/ini.hpp"

namespace ombrin::app {

// Exit status after a failed start-up (configuration, broker, engine client).
inline constexpr int exit_startup_failure = 3;

// The whole program: the start-up sequence, then the command line. Returns the exit status;
// with --start it returns only after a termination signal.
int run(int argc, char** argv);

// MQTT / port as a TCP port. Throws ConfigError unless it is a whole number from 1 to 65535.
int broker_port(const config::Config& config);

// The start banner on `out`, flushed line by line. Before its last line it checks every switch
// that the workers will look up, so a configuration that cannot run fails here and not hours
// later in a worker, then the optional `settings`. Throws ConfigError for a missing key, a bad
// switch or a setting that cannot be used, after the lines before.
void print_application_started(const config::Config& config, const StartSettings& settings,
                               std::FILE* out);

// The machine's host name as the kernel reports it, not resolved.
std::string host_name();

}  // namespace ombrin::app
