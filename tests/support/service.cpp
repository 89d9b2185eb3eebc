/*
 * Writes a config.ini into a scratch directory and runs the real binary there, either to its end
 * for a refused start or in the background as a Service. ServiceConfig::text() renders the file
 * for both. A Service also puts shell scripts in a tools folder ahead of the usual PATH, so that
 * they are found instead of the real tools.
 */
#include "tests/support/service.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

namespace ombrin::test {

// Section order matters: usage_more lands while [USAGE] is open and stats_more while [STATS] is,
// and `extra` must open its own section. stats_more needs its own final newline when `extra`
// follows.
std::string ServiceConfig::text() const {
  std::string t;
  t += "[MQTT]\n";
  t += "broker = " + broker + "\n";
  t += "port = " + std::to_string(port) + "\n";
  t += "user = " + user + "\n";
  t += "pass = " + pass + "\n";
  t += "send_discovery = " + send_discovery + "\n\n";
  t += "[USAGE]\ncpu = " + usage_cpu + "\nram = " + usage_ram + "\ngpu = " + usage_gpu + "\n" +
       usage_more + "\n";
  t += "[TEMPERATURE]\ncpu = " + temperature_cpu + "\ngpu = " + temperature_gpu + "\n\n";
  t += "[STATS]\ndisks = " + disks + "\ndocker_count = " + docker_count + "\n";
  // Unset leaves the key out of the file altogether, which differs from setting it to "off".
  if (docker_total_ram) t += "docker_total_ram = " + *docker_total_ram + "\n";
  return t + stats_more + extra;
}

// run()'s default limit applies: a binary that starts after all is killed after 20 seconds and
// reports exit_status -1.
Finished start_once(const ServiceConfig& config) {
  TempDir dir;
  dir.write("config.ini", config.text());
  ProcessOptions options;
  options.cwd = dir.path();
  return run({OMBRIN_BINARY, "--start"}, options);
}

void expect_refused_at_start(int port, const std::string& section,
                             const std::vector<Refusal>& cases, const std::string& secret) {
  for (const Refusal& k : cases) {
    ServiceConfig c;
    c.port = port;
    c.extra = "[" + section + "]\n" + k.keys;
    const Finished f = start_once(c);
    EXPECT_EQ(f.exit_status, 3) << k.said;
    EXPECT_NE(f.err.find(k.said), std::string::npos) << f.err;
    if (!secret.empty()) {
      EXPECT_EQ(f.err.find(secret), std::string::npos) << "the secret is never shown";
    }
    EXPECT_EQ(f.out.find("Application started"), std::string::npos) << k.said;
    EXPECT_EQ(f.out.find(section), std::string::npos) << "the banner shows no new key";
  }
}

void write_stand_in(const TempDir& dir, const std::string& name, const std::string& script) {
  dir.write("tools/" + name, "#!/bin/sh\n" + script + "\n", true);
}

Service::Service(const ServiceConfig& config, const StandIns& stand_ins, ProcessOptions options,
                 std::vector<std::string> argv) {
  dir_.write("config.ini", config.text());
  std::filesystem::create_directories(dir_.path() / "tools");
  for (const auto& [name, script] : stand_ins) write_stand_in(dir_, name, script);
  options.cwd = dir_.path();
  const char* path = std::getenv("PATH");
  if (!options.env.contains("PATH")) {
    options.env["PATH"] = (dir_.path() / "tools").string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  process_ = std::make_unique<Process>(argv, options);
}

Service::~Service() {
  process_->signal(SIGTERM);
  // No second wait is needed: process_ is destroyed before dir_, and its destructor reaps the
  // child before the directory is removed.
  if (!process_->wait(std::chrono::seconds(5))) process_->signal(SIGKILL);
}

bool Service::wait_started(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The newline is part of the match, so a line still being written does not count.
    if (process_->out().find("Application started\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace ombrin::test
