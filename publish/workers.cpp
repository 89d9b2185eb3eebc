#include "publish/workers.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "mqtt/payload.hpp"
#include "publish/diagnostic.hpp"
#include "readings/gpu/nvml.hpp"

namespace ombrin::publish {
namespace {

readings::Reading take(const ReadingFn& read) {
  try {
    readings::Reading r = read ? read() : readings::Reading::absent("no reading");
    // Figures from outside (a tool, the engine's JSON) can add up to infinity; that is no reading.
    if (const auto* v = std::get_if<double>(&r.value); v != nullptr && !std::isfinite(*v)) {
      return readings::Reading::absent("the reading is not a finite number");
    }
    return r;
  } catch (const std::exception& e) {
    return readings::Reading::absent(e.what());
  }
}

// One worker: the thread that does its cycles now, and what it keeps between them. Should a
// reading hang past its limit, the cycles go on in a fresh thread and the stuck one is left
// behind; it never touches the worker again.
struct Worker {
  Worker(Cycle which, const char* name) : which(which), name(name) {}
  Cycle which;
  const char* name;  // for top -H and the footprint benchmark
  std::mutex mutex;
  std::thread thread;  // the current one; under mutex
  CycleState state;    // the current thread's alone
};

struct Running {
  std::shared_ptr<std::atomic<bool>> stop_event;
  std::shared_ptr<Worker> two_seconds, two_minutes;
};
Running workers;

}  // namespace

bool switched_on(const config::Config& config, std::string_view section, std::string_view key,
                 Switch kind) {
  if (kind == Switch::source) {
    const auto word = config.find(section, key);
    return word && config::lower_ascii(*word) != "off";
  }
  if (kind == Switch::optional && !config.find(section, key)) return false;
  return config.get_switch(section, key);
}

// What a worker's cycles find the same each time, kept from the first: each metric's switch (the
// configuration is immutable once built), topics and document, and send_discovery. Found afresh
// when the worker is handed another configuration, host or options.
struct CycleCache {
  // A switch as the configuration has it: on or off, or nullopt with why in `error`.
  struct Found {
    std::optional<bool> on;
    std::string error;
  };
  static Found look_up(const config::Config& config, std::string_view section, std::string_view key,
                       Switch kind) {
    try {
      return {switched_on(config, section, key, kind), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    }
  }

  // One metric's switch and topics, and its document once sent.
  struct Row {
    Row(const Context& ctx, std::string_view metric, std::string_view section, std::string_view key,
        Switch kind, Kind shown)
        : on(look_up(*ctx.config, section, key, kind)),
          state_topic(ctx.topics.state_topic(metric)),
          discovery_topic(ctx.topics.discovery_topic(metric, shown)) {}
    Found on;
    std::string state_topic;
    std::string discovery_topic;
    std::optional<std::string> document;
  };

  const config::Config* config = nullptr;
  Topics topics;
  DiscoveryOptions discovery;
  std::array<std::optional<Row>, metrics.size()> rows;
  std::optional<Found> send_discovery;

  bool made_for(const Context& ctx) const {
    return config == ctx.config && topics == ctx.topics && discovery == ctx.discovery;
  }
  Row& row_of(const Context& ctx, const Metric& m) {
    std::optional<Row>& r = rows[static_cast<std::size_t>(&m - metrics.data())];
    if (!r) r.emplace(ctx, m.name, m.section, m.key, m.kind_of_switch, m.look.kind);
    return *r;
  }
};

namespace {

CycleCache& cache_of(const Context& ctx, CycleState& state) {
  if (!state.cache || !state.cache->made_for(ctx)) {
    state.cache = std::make_shared<CycleCache>();
    state.cache->config = ctx.config;
    state.cache->topics = ctx.topics;
    state.cache->discovery = ctx.discovery;
  }
  return *state.cache;
}

// `document`: whether this cycle sends the metric's document before its reading, where
// documents go before readings. `send_discovery` is looked up when first needed.
void step(const Context& ctx, Publisher& out, CycleCache::Row& row,
          std::optional<CycleCache::Found>& send_discovery, std::string_view metric,
          const ReadingFn& read, FaultLog& faults, Kind shown, bool document = true) {
  const std::optional<bool> on = row.on.on;
  const std::string* error = &row.on.error;
  std::optional<bool> discovery = false;
  if (on && *on && document && ctx.discovery_each_reading) {
    if (!send_discovery) {
      send_discovery = CycleCache::look_up(*ctx.config, "MQTT", "send_discovery", Switch::required);
    }
    discovery = send_discovery->on;
    error = &send_discovery->error;
  }
  if (!on || !discovery) {
    say_on_change(faults, metric, *error);
    return;
  }
  if (!*on) return;
  if (*discovery) {
    if (!row.document) row.document = config_json(ctx.topics.hostname, metric, ctx.discovery);
    out.publish_document(row.discovery_topic, *row.document);
  }
  // An event entity has no state of its own: its events go out as they happen.
  if (shown == Kind::event) return;
  const readings::Reading reading = take(read);
  say_on_change(faults, metric, reading.error);
  out.publish(row.state_topic, payload(reading), 1);
}

}  // namespace

void publication_step(const Context& ctx, std::string_view metric, std::string_view section,
                      std::string_view key, const ReadingFn& read, FaultLog& faults, Switch kind) {
  const Metric* m = find_metric(metric);
  const Kind shown = m != nullptr ? m->look.kind : Kind::number;
  CycleCache::Row row(ctx, metric, section, key, kind, shown);
  std::optional<CycleCache::Found> send_discovery;
  step(ctx, *ctx.client, row, send_discovery, metric, read, faults, shown);
}

readings::Reading rounded_disk_percent(const ReadingFn& percent) {
  readings::Reading r = take(percent);
  if (const auto* v = std::get_if<double>(&r.value)) {
    // nearbyint under the default rounding mode sends halves to the even neighbour.
    const double rounded = std::nearbyint(*v);
    // 2^63: converting a double outside the range of long long is undefined.
    constexpr double limit = 9223372036854775808.0;
    if (!(rounded >= -limit && rounded < limit)) {
      return readings::Reading::absent("the array usage of " + format_real(*v) +
                                       " % does not fit a whole number");
    }
    return readings::Reading::of(static_cast<long long>(rounded));
  }
  return r;
}

namespace {

Members take_members(const MembersFn& read) {
  try {
    return read ? read() : Members{false, {}, "no reading"};
  } catch (const std::exception& e) {
    return Members{false, {}, e.what()};
  }
}

// Publishes members of one family against what it published before (`before`), gathering what
// it publishes now in `now`.
struct MemberPublisher {
  const Context& ctx;
  Publisher& out;
  const Family& family;
  bool discovery;
  const std::map<std::string, std::string>& before;
  std::map<std::string, std::string>& now;
  FaultLog& faults;

  void document(const std::string& topic, std::string doc) const {
    if (ctx.discovery_each_reading) {
      out.publish_document(topic, doc);
    } else {
      out.announce(Message{topic, std::move(doc), 1, true});
    }
  }

  // Which readings of the family go out for a member.
  enum class Rows {
    carried,    // those it carries
    published,  // and those published before, empty
    every,      // and every other, empty: a member announced
  };

  void member(const readings::Member& member, Rows rows) const {
    for (const FamilyReading& row : family.readings) {
      const auto found = std::find_if(member.values.begin(), member.values.end(),
                                      [&](const auto& v) { return v.first == row.name; });
      const MemberTopics topics = member_topics(ctx.topics, family, member.name, row);
      if (found == member.values.end() &&
          (rows == Rows::carried || (rows == Rows::published && !before.contains(topics.state)))) {
        continue;
      }
      const readings::Reading reading =
          found != member.values.end() ? found->second : readings::Reading::absent();
      if (discovery) {
        document(topics.discovery,
                 member_json(ctx.topics.hostname, family, topics, member.name, row, ctx.discovery));
      }
      say_on_change(faults, topics.path, reading.error);
      out.publish(topics.state, payload(reading), 1);
      now.emplace(topics.state, topics.discovery);
    }
    if (family.controls.empty() || !controlled_members(ctx, family).contains(member.name)) return;
    for (const FamilyControl& control : family.controls) {
      const ControlTopics topics = control_topics(ctx.topics, family, member.name, control);
      if (discovery && (rows != Rows::carried || !before.contains(topics.command))) {
        document(topics.discovery, control_json(ctx.topics.hostname, family, topics, member.name,
                                                control, ctx.discovery));
      }
      now.emplace(topics.command, topics.discovery);
    }
  }

  // Empties what was published of a member that is gone: its readings are forgotten, its
  // documents emptied, retained or for those listening.
  void gone(const std::string& topic, const std::string& discovery_topic) const {
    out.withdraw(topic, Publisher::Clear::no);
    if (discovery) {
      out.withdraw(discovery_topic, ctx.discovery_each_reading ? Publisher::Clear::once
                                                               : Publisher::Clear::retained);
    }
  }
};

// What is said of two members that stand for one name in topics.
std::string clash_line(const Family& family, const std::string& holder, const std::string& other,
                       const std::string& safe) {
  return std::string(family.subject) + ": '" + printable(holder) + "' and '" + printable(other) +
         "' both stand as '" + safe + "' in topics: only the first is published";
}

// Whether the family is on, and whether its documents go out; nullopt, said, for a bad switch.
std::optional<bool> family_discovery(const Context& ctx, const Family& family, FaultLog& faults,
                                     bool& on) {
  try {
    on = switched_on(*ctx.config, family.section, family.key, Switch::optional);
    return on && ctx.config->get_switch("MQTT", "send_discovery");
  } catch (const std::exception& e) {
    say_on_change(faults, family.subject, e.what());
    return std::nullopt;
  }
}

// Each member's readings, and their documents. A reading that a member still there no longer has
// goes out empty, its document kept; a member that is gone has its readings forgotten and its
// documents emptied. A member whose name stands in topics as another's does is not published at
// all: the one that held the name keeps it, else the first listed takes it.
void family_step(const Context& ctx, Publisher& out, const Family& family, CycleState& state) {
  bool on = false;
  const auto discovery = family_discovery(ctx, family, state.faults, on);
  if (!discovery || !on) return;
  const Members members = take_members(ctx.sources.*family.source);
  say_on_change(state.faults, family.subject, members.error);
  if (!members.read) return;

  FamilyLedger& ledger = *state.ledger;
  std::lock_guard lock(ledger.mutex);
  auto& before = ledger.published[std::string(family.name)];
  std::map<std::string, std::string> now;
  const MemberPublisher publisher{ctx, out, family, *discovery, before, now, state.faults};
  auto& held = ledger.holders[std::string(family.name)];
  std::set<std::string_view> listed;
  for (const readings::Member& member : members.list) listed.insert(member.name);
  std::map<std::string, std::string> holders;  // topic name -> the member that has it
  for (const auto& [safe, holder] : held) {
    if (listed.contains(holder)) holders.emplace(safe, holder);
  }
  std::set<std::string>& said_clashes = ledger.clashes[std::string(family.name)];
  std::set<std::string> clashes;
  for (const readings::Member& member : members.list) {
    const std::string safe = member_topic_name(member.name);
    const auto [holder, free] = holders.emplace(safe, member.name);
    if (!free && holder->second != member.name) {
      const std::string clash = clash_line(family, holder->second, member.name, safe);
      if (!said_clashes.contains(clash)) say(clash);
      clashes.insert(clash);
      continue;
    }
    publisher.member(member, MemberPublisher::Rows::published);
  }
  held = std::move(holders);
  for (const auto& [topic, discovery_topic] : before) {
    if (!now.contains(topic)) publisher.gone(topic, discovery_topic);
  }
  // A clash that ended is said again should it come back.
  said_clashes = std::move(clashes);
  before = std::move(now);
}

// The groups read in one cycle, each once, when the first of its metrics that is on asks.
struct GroupReads {
  const Context& ctx;
  CycleState& state;
  std::vector<std::pair<const Group*, readings::Readings>> read;

  readings::Reading get(const Metric& m) {
    auto it =
        std::find_if(read.begin(), read.end(), [&](const auto& g) { return g.first == m.group; });
    if (it == read.end()) {
      readings::Readings values;
      try {
        const GroupFn& source = ctx.sources.*(m.group->source);
        values = source ? source() : readings::Readings{{}, "no reading"};
      } catch (const std::exception& e) {
        values.error = e.what();
      }
      say_on_change(state.faults, m.group->subject, values.error);
      read.emplace_back(m.group, std::move(values));
      it = read.end() - 1;
    }
    // The group's fault is said once for all its metrics; each metric keeps what it last said of
    // its own, neither repeating it nor taking the group's failure for its recovery.
    if (!it->second.error.empty()) {
      const auto said = state.faults.find(m.name);
      return readings::Reading::absent(said != state.faults.end() ? said->second : "");
    }
    return it->second.get(m.name);
  }
};

}  // namespace

namespace {

// Whether a family of `which` is switched on; a bad switch counts, to be said by its step.
bool families_on(const Context& ctx, Cycle which) {
  return std::any_of(families.begin(), families.end(), [&](const Family& f) {
    if (f.cycle != which) return false;
    try {
      return switched_on(*ctx.config, f.section, f.key, Switch::optional);
    } catch (const std::exception&) {
      return true;
    }
  });
}

constexpr std::size_t metrics_of(Cycle which) {
  return static_cast<std::size_t>(std::count_if(
      metrics.begin(), metrics.end(), [which](const Metric& m) { return m.cycle == which; }));
}

// The metrics and families of `which` that `part` takes, or all of them. With `metrics_ready`
// and a family on, the metrics' messages go to it before any family is read: a family slow to
// read (the engine's containers, libvirt while it comes up) does not hold them back, and they
// still come first.
std::vector<Outgoing> messages(
    const Context& ctx, Cycle which, CycleState& state, const Part* part,
    const std::function<void(std::vector<Outgoing>&)>& metrics_ready = nullptr) {
  if (part == nullptr) {
    const auto& begin =
        which == Cycle::two_seconds ? ctx.sources.begin_2_seconds : ctx.sources.begin_2_minutes;
    if (begin) begin();
  }
  Batch out;
  // A document and a reading for each metric: the batch is not moved as it grows.
  out.gathered().reserve(2 * metrics_of(which));
  CycleCache& cache = cache_of(ctx, state);
  GroupReads groups{ctx, state, {}};
  const auto now = std::chrono::steady_clock::now();
  const bool group_documents = now >= state.group_documents_due;
  if (group_documents) state.group_documents_due = now + ctx.period_2_minutes;
  for (const Metric& m : metrics) {
    if (m.cycle != which || (part != nullptr && !part->metric(m))) continue;
    CycleCache::Row& row = cache.row_of(ctx, m);
    if (m.group != nullptr) {
      // Two references: small enough for std::function to hold without allocating.
      const ReadingFn member = [&groups, &m] { return groups.get(m); };
      step(ctx, out, row, cache.send_discovery, m.name, member, state.faults, m.look.kind,
           m.group->documents_each_cycle || group_documents);
      continue;
    }
    // An event's metric has no reading of its own.
    static const ReadingFn none;
    const ReadingFn& source = m.source != nullptr ? ctx.sources.*m.source : none;
    if (m.shape == nullptr) {
      step(ctx, out, row, cache.send_discovery, m.name, source, state.faults, m.look.kind);
    } else {
      const ReadingFn shaped = [&m, &source] { return m.shape(source); };
      step(ctx, out, row, cache.send_discovery, m.name, shaped, state.faults, m.look.kind);
    }
  }
  if (metrics_ready && families_on(ctx, which)) {
    metrics_ready(out.gathered());
    out.gathered().clear();
  }
  for (const Family& f : families) {
    if (f.cycle == which && (part == nullptr || part->family(f))) family_step(ctx, out, f, state);
  }
  return std::move(out.gathered());
}

}  // namespace

std::vector<Outgoing> cycle_messages(const Context& ctx, Cycle which, CycleState& state) {
  return messages(ctx, which, state, nullptr);
}

void publish_part(const Context& ctx, const Part& part, CycleState& state) {
  ctx.client->send(messages(ctx, Cycle::two_minutes, state, &part));
}

namespace {

// A cycle: its messages, handed to the client in one call, or two when families follow the
// metrics. With `answers_later`, the broker's answers to them wait for the two-second worker's
// next collect(), a few seconds later, rather than wake the network loop.
void cycle(const Context& ctx, Cycle which, CycleState& state, bool answers_later = false) {
  const auto send = [&ctx, answers_later](const std::vector<Outgoing>& m) {
    if (answers_later) {
      ctx.client->send_answers_later(m);
    } else {
      ctx.client->send(m);
    }
  };
  send(messages(ctx, which, state, nullptr, send));
}

// A cycle with faults alone: no family keeps its members between such calls.
void cycle(const Context& ctx, Cycle which, FaultLog& faults) {
  CycleState state;
  state.faults.swap(faults);
  cycle(ctx, which, state);
  faults.swap(state.faults);
}

}  // namespace

namespace {

// The beginning of every topic of `member` of `family`.
std::string member_prefix(const Context& ctx, const Family& family, std::string_view member) {
  return ctx.topics.state_topic(std::string(family.name) + "/" + member_topic_name(member) + "/");
}

// Between cycles, under the ledger's lock: what member_changed() does.
void change(const Context& ctx, const Family& family, bool discovery,
            const readings::Member& member, FaultLog& faults) {
  FamilyLedger& ledger = *ctx.ledger;
  const std::string safe = member_topic_name(member.name);
  const auto [holder, fresh] = ledger.holders[std::string(family.name)].emplace(safe, member.name);
  if (!fresh && holder->second != member.name) {
    const std::string clash = clash_line(family, holder->second, member.name, safe);
    if (ledger.clashes[std::string(family.name)].insert(clash).second) say(clash);
    return;
  }
  auto& before = ledger.published[std::string(family.name)];
  std::map<std::string, std::string> now;
  MemberPublisher{ctx, *ctx.client, family, discovery, before, now, faults}.member(
      member, fresh ? MemberPublisher::Rows::every : MemberPublisher::Rows::carried);
  before.merge(now);
}

// Between cycles, under the ledger's lock: what member_gone() does.
void withdraw(const Context& ctx, const Family& family, bool discovery, std::string_view member) {
  FamilyLedger& ledger = *ctx.ledger;
  auto& holders = ledger.holders[std::string(family.name)];
  const auto holder = holders.find(member_topic_name(member));
  if (holder == holders.end() || holder->second != member) return;
  holders.erase(holder);
  FaultLog unused;
  auto& before = ledger.published[std::string(family.name)];
  std::map<std::string, std::string> now;
  const MemberPublisher publisher{ctx, *ctx.client, family, discovery, before, now, unused};
  const std::string prefix = member_prefix(ctx, family, member);
  for (auto it = before.lower_bound(prefix); it != before.end() && it->first.starts_with(prefix);) {
    publisher.gone(it->first, it->second);
    it = before.erase(it);
  }
}

}  // namespace

void member_changed(const Context& ctx, const Family& family, const readings::Member& member,
                    FaultLog& faults) {
  bool on = false;
  const auto discovery = family_discovery(ctx, family, faults, on);
  if (!discovery || !on || !ctx.ledger) return;
  std::lock_guard lock(ctx.ledger->mutex);
  change(ctx, family, *discovery, member, faults);
}

const std::set<std::string, std::less<>>& controlled_members(const Context& ctx,
                                                             const Family& family) {
  static const std::set<std::string, std::less<>> none;
  const auto found = ctx.controlled.find(family.name);
  return found != ctx.controlled.end() ? found->second : none;
}

void member_gone(const Context& ctx, const Family& family, std::string_view member) {
  FaultLog unused;
  bool on = false;
  const auto discovery = family_discovery(ctx, family, unused, on);
  if (!discovery || !on || !ctx.ledger) return;
  std::lock_guard lock(ctx.ledger->mutex);
  withdraw(ctx, family, *discovery, member);
}

void members_listed(const Context& ctx, const Family& family,
                    const std::vector<readings::Member>& members, FaultLog& faults) {
  bool on = false;
  const auto discovery = family_discovery(ctx, family, faults, on);
  if (!discovery || !on || !ctx.ledger) return;
  std::lock_guard lock(ctx.ledger->mutex);
  std::set<std::string_view> listed;
  for (const readings::Member& member : members) listed.insert(member.name);
  std::vector<std::string> gone;
  for (const auto& [safe, holder] : ctx.ledger->holders[std::string(family.name)]) {
    if (!listed.contains(holder)) gone.push_back(holder);
  }
  // First what is gone, so that a member whose name in topics it held can take it.
  for (const std::string& member : gone) withdraw(ctx, family, *discovery, member);
  for (const readings::Member& member : members) change(ctx, family, *discovery, member, faults);
}

bool member_topic_published(const Context& ctx, const Family& family, std::string_view member,
                            std::string_view topic) {
  if (!ctx.ledger) return false;
  std::lock_guard lock(ctx.ledger->mutex);
  const auto holders = ctx.ledger->holders.find(family.name);
  if (holders == ctx.ledger->holders.end()) return false;
  const auto holder = holders->second.find(member_topic_name(member));
  if (holder == holders->second.end() || holder->second != member) return false;
  const auto found = ctx.ledger->published.find(family.name);
  return found != ctx.ledger->published.end() && found->second.contains(std::string(topic));
}

void cycle_2_seconds(const Context& ctx, FaultLog& faults) {
  cycle(ctx, Cycle::two_seconds, faults);
}

void cycle_2_minutes(const Context& ctx, FaultLog& faults) {
  cycle(ctx, Cycle::two_minutes, faults);
}

void cycle_2_seconds(const Context& ctx, CycleState& state) {
  cycle(ctx, Cycle::two_seconds, state);
}

void cycle_2_minutes(const Context& ctx, CycleState& state) {
  cycle(ctx, Cycle::two_minutes, state);
}

namespace {

// A worker's cycles and sleeps until `stop_event` is seen set at the top of a cycle.
void run_cycles(const Context& ctx, Cycle which, CycleState& state,
                const std::atomic<bool>& stop_event) {
  while (!stop_event.load()) {
    if (which == Cycle::two_seconds) {
      // Awake anyway: what the broker sent since the last cycle is read now rather than as it
      // came, which would wake the network loop for the acknowledgements of every cycle.
      ctx.client->collect();
      ctx.client->send_answers_later(cycle_messages(ctx, which, state));
    } else {
      cycle(ctx, which, state, true);
    }
    if (which == Cycle::two_minutes) {
      // The cycle's reads (the state files, parsed; the engine's answers) pass through this
      // thread's own malloc arena, which glibc does not shrink by itself: what the cycle freed
      // goes back to the system rather than staying with the process for two minutes.
      ::malloc_trim(0);
    }
    if (which == Cycle::two_minutes && ctx.between_cycles) {
      ctx.between_cycles(ctx, std::chrono::steady_clock::now() + ctx.period_2_minutes, state);
    } else {
      std::this_thread::sleep_for(which == Cycle::two_seconds ? ctx.period_2_seconds
                                                              : ctx.period_2_minutes);
    }
  }
}

}  // namespace

void stats_2_seconds(const Context& ctx, const std::atomic<bool>& stop_event) {
  CycleState state;
  run_cycles(ctx, Cycle::two_seconds, state, stop_event);
}

void stats_2_minutes(const Context& ctx, const std::atomic<bool>& stop_event) {
  CycleState state;
  run_cycles(ctx, Cycle::two_minutes, state, stop_event);
}

namespace {

// The body of a worker's thread. Each thread owns a copy of the context and a share of the stop
// signal and of the worker, so none depends on the caller's objects staying put.
void run_worker(const std::shared_ptr<Worker>& worker, const Context& ctx,
                const std::shared_ptr<std::atomic<bool>>& stop) {
  pthread_setname_np(pthread_self(), worker->name);
  // A reading that hangs past its limit hands the cycles to a fresh thread.
  readings::on_overdue_call([worker, ctx, stop] {
    std::lock_guard lock(worker->mutex);
    if (stop->load()) return;
    worker->thread.detach();
    worker->thread = std::thread([worker, ctx, stop] { run_worker(worker, ctx, stop); });
  });
  try {
    run_cycles(ctx, worker->which, worker->state, *stop);
  } catch (const readings::Abandoned&) {
    // Replaced while its reading hung: the worker is another thread's now.
  }
}

}  // namespace

void start_threads(const Context& ctx) {
  workers.stop_event = std::make_shared<std::atomic<bool>>(false);
  workers.two_seconds = std::make_shared<Worker>(Cycle::two_seconds, "ombrin-2s");
  workers.two_minutes = std::make_shared<Worker>(Cycle::two_minutes, "ombrin-2min");
  if (ctx.ledger) workers.two_minutes->state.ledger = ctx.ledger;
  for (const auto& w : {workers.two_seconds, workers.two_minutes}) {
    std::lock_guard lock(w->mutex);
    w->thread = std::thread([w, ctx, stop = workers.stop_event] { run_worker(w, ctx, stop); });
  }
}

void stop_threads() {
  if (!workers.stop_event) return;
  workers.stop_event->store(true);
  for (const auto& w : {workers.two_seconds, workers.two_minutes}) {
    // Once stopped, no thread replaces another: the current one is the last.
    std::thread last;
    {
      std::lock_guard lock(w->mutex);
      last = std::move(w->thread);
    }
    if (last.joinable()) last.join();
  }
}

}  // namespace ombrin::publish
