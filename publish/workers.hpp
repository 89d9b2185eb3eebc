#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "config/ini.hpp"
#include "home_assistant/discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "publish/diagnostic.hpp"
#include "publish/metrics.hpp"
#include "readings/reading.hpp"

namespace ombrin::publish {

// What has been published of the families' members: for each family, each topic of a member
// (its readings' state topics, its controls' command topics) with its discovery topic. The
// two-minute cycle and the updates between cycles share it.
struct FamilyLedger {
  std::mutex mutex;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> published;
  // For each family, the member that stands for each name in topics. Two members whose names
  // become one there (`a.b` and `a_b`) are never published as one: the one that holds the name
  // keeps it while it is there, and the other is not published, by the cycle or between cycles.
  std::map<std::string, std::map<std::string, std::string>, std::less<>> holders;
  // For each family, what was said of two members with one name in topics.
  std::map<std::string, std::set<std::string>, std::less<>> clashes;
};

struct CycleState;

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
  // The members that Home Assistant may act on, by the name of their family (of those with
  // controls).
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> controlled;
  // Shared by the two-minute worker with the updates between cycles; its own when null.
  std::shared_ptr<FamilyLedger> ledger;
  // When set, the two-minute worker waits for its next cycle in this, rather than asleep, with
  // its own state: what changes meanwhile is published as it comes.
  std::function<void(const Context&, std::chrono::steady_clock::time_point, CycleState&)>
      between_cycles;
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

struct CycleCache;

// What a worker keeps from one cycle to the next: the faults said, what the families published,
// and what its cycles find the same each time (the switches, the metrics' topics and documents).
struct CycleState {
  FaultLog faults;
  std::shared_ptr<CycleCache> cache;
  std::shared_ptr<FamilyLedger> ledger = std::make_shared<FamilyLedger>();
  // When the documents of the groups that do not send them each cycle are next due: at the first
  // cycle, then at the first one a two-minute period after they last went.
  std::chrono::steady_clock::time_point group_documents_due{};
};

// Between cycles, with the ledger of `ctx`: publishes the readings that `member` carries (with
// their documents); a member new to the ledger is announced with every reading of the family,
// those it does not carry empty, as the cycle would. Nothing while the family is switched off,
// nor for a member whose name in topics another member holds (said once, as the cycle says it).
// The caller flushes.
void member_changed(const Context& ctx, const Family& family, const readings::Member& member,
                    FaultLog& faults);
// The members of `family` that Home Assistant may act on in `ctx`.
const std::set<std::string, std::less<>>& controlled_members(const Context& ctx,
                                                             const Family& family);

// Between cycles: withdraws every reading and document of `member`, as the cycle does for a
// member that is gone; nothing when its name in topics is another member's.
void member_gone(const Context& ctx, const Family& family, std::string_view member);
// Between cycles, from a listing of every member the family has now: each is published as
// member_changed() does, and every member of the ledger that the listing lacks is withdrawn.
void members_listed(const Context& ctx, const Family& family,
                    const std::vector<readings::Member>& members, FaultLog& faults);
// Whether `topic` is one of the topics published now for `member` in the ledger of `ctx`: the
// member holds its name in topics and the topic is published.
bool member_topic_published(const Context& ctx, const Family& family, std::string_view member,
                            std::string_view topic);

// What one cycle of `which` publishes, in order (the metrics in the table's order, then the
// families), computed from the table, the readings and what was published before, without
// touching the client.
std::vector<Outgoing> cycle_messages(const Context& ctx, Cycle which, CycleState& state);

// A part of the two-minute cycle: the metrics and families it takes.
struct Part {
  std::function<bool(const Metric&)> metric;
  std::function<bool(const Family&)> family;
};
// Between cycles, in the two-minute worker: what `part` takes of its cycle, as the cycle would
// publish it, in one send(). The hook at the start of the cycle is not called.
void publish_part(const Context& ctx, const Part& part, CycleState& state);

// One cycle of each worker, without the stop check and the sleep: its messages, handed to the
// client in one send().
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
