#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "config/ini.hpp"
#include "publish/diagnostic.hpp"
#include "publish/discovery.hpp"
#include "publish/metrics.hpp"
#include "publish/mqtt_client.hpp"
#include "readings/reading.hpp"

namespace ombrin::publish {

// Everything a worker reads. The referenced values outlive the workers and do not change.
struct Context {
  const config::Config* config = nullptr;
  Topics topics;
  Publisher* client = nullptr;
  Sources sources;
  // Members the discovery documents carry beyond their five.
  DiscoveryOptions discovery;
  // Off when the documents go out retained once per connection instead of before each reading.
  bool discovery_each_reading = true;
  std::chrono::milliseconds period_2_seconds = std::chrono::seconds(2);
  std::chrono::milliseconds period_2_minutes = std::chrono::seconds(120);
};

// Whether the switch `section`/`key` is on: an optional one absent, or its section absent, is
// off. Throws ConfigError for a bad one.
bool switched_on(const config::Config& config, std::string_view section, std::string_view key,
                 Switch kind);

// One metric: its switch; when send_discovery is on, its discovery document at QoS 0; the
// reading; its payload at QoS 1. A switch or reading that fails costs this metric's payload in
// this cycle, never the worker.
void publication_step(const Context& ctx, std::string_view metric, std::string_view section,
                      std::string_view key, const ReadingFn& read, FaultLog& faults,
                      Switch kind = Switch::required);

// What a worker keeps from one cycle to the next: the faults said, and for each family the
// state and discovery topics published in its last cycle.
struct CycleState {
  FaultLog faults;
  // For each family, what was said of two members with one name in topics.
  std::map<std::string, std::set<std::string>, std::less<>> clashes;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> published;
};

// One cycle of each worker, without the stop check and the sleep; it ends by flushing the client.
void cycle_2_seconds(const Context& ctx, CycleState& state);
void cycle_2_minutes(const Context& ctx, CycleState& state);
void cycle_2_seconds(const Context& ctx, FaultLog& faults);
void cycle_2_minutes(const Context& ctx, FaultLog& faults);

// The worker bodies: until `stop_event` is seen set at the top of a cycle, a cycle and a sleep
// that is not cut short.
void stats_2_seconds(const Context& ctx, const std::atomic<bool>& stop_event);
void stats_2_minutes(const Context& ctx, const std::atomic<bool>& stop_event);

// Starts the two-second worker, then the two-minute worker, with a new clear stop signal.
void start_threads(const Context& ctx);
// Sets the stop signal and waits for both workers to finish their cycles; nothing when they were
// not started.
void stop_threads();

}  // namespace ombrin::publish
