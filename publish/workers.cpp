#include "publish/workers.hpp"

#include <pthread.h>

#include <cmath>
#include <exception>
#include <memory>
#include <thread>

#include "publish/diagnostic.hpp"
#include "publish/payload.hpp"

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

struct Running {
  std::shared_ptr<std::atomic<bool>> stop_event;
  std::thread thread_2_seconds;
  std::thread thread_2_minutes;
};
Running workers;

}  // namespace

void publication_step(const Context& ctx, std::string_view metric, std::string_view section,
                      std::string_view key, const ReadingFn& read, FaultLog& faults) {
  bool on = false;
  bool discovery = false;
  try {
    on = ctx.config->get_switch(section, key);
    discovery =
        on && ctx.discovery_each_reading && ctx.config->get_switch("MQTT", "send_discovery");
  } catch (const std::exception& e) {
    say_on_change(faults, metric, e.what());
    return;
  }
  if (!on) return;
  if (discovery) {
    ctx.client->publish(ctx.topics.discovery_topic(metric),
                        config_json(ctx.topics.hostname, metric, ctx.discovery), 0);
  }
  const readings::Reading reading = take(read);
  say_on_change(faults, metric, reading.error);
  ctx.client->publish(ctx.topics.state_topic(metric), payload(reading), 1);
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

// The metrics of `cycle`, in the table's order, then the flush that hands them over.
void cycle(const Context& ctx, Cycle which, FaultLog& faults) {
  for (const Metric& m : metrics) {
    if (m.cycle != which) continue;
    const ReadingFn& source = ctx.sources.*m.source;
    if (m.shape == nullptr) {
      publication_step(ctx, m.name, m.section, m.key, source, faults);
    } else {
      const ReadingFn shaped = [&] { return m.shape(source); };
      publication_step(ctx, m.name, m.section, m.key, shaped, faults);
    }
  }
  ctx.client->flush();
}

}  // namespace

void cycle_2_seconds(const Context& ctx, FaultLog& faults) {
  cycle(ctx, Cycle::two_seconds, faults);
}

void cycle_2_minutes(const Context& ctx, FaultLog& faults) {
  cycle(ctx, Cycle::two_minutes, faults);
}

void stats_2_seconds(const Context& ctx, const std::atomic<bool>& stop_event) {
  FaultLog faults;
  while (!stop_event.load()) {
    cycle_2_seconds(ctx, faults);
    std::this_thread::sleep_for(ctx.period_2_seconds);
  }
}

void stats_2_minutes(const Context& ctx, const std::atomic<bool>& stop_event) {
  FaultLog faults;
  while (!stop_event.load()) {
    cycle_2_minutes(ctx, faults);
    std::this_thread::sleep_for(ctx.period_2_minutes);
  }
}

void start_threads(const Context& ctx) {
  workers.stop_event = std::make_shared<std::atomic<bool>>(false);
  // Each worker owns a copy of the context and a share of the stop signal, so neither depends on
  // the caller's objects staying put.
  // Named for top -H and the footprint benchmark.
  workers.thread_2_seconds = std::thread([ctx, stop = workers.stop_event] {
    pthread_setname_np(pthread_self(), "ombrin-2s");
    stats_2_seconds(ctx, *stop);
  });
  workers.thread_2_minutes = std::thread([ctx, stop = workers.stop_event] {
    pthread_setname_np(pthread_self(), "ombrin-2min");
    stats_2_minutes(ctx, *stop);
  });
}

void stop_threads() {
  if (!workers.stop_event) return;
  workers.stop_event->store(true);
  if (workers.thread_2_seconds.joinable()) workers.thread_2_seconds.join();
  if (workers.thread_2_minutes.joinable()) workers.thread_2_minutes.join();
}

}  // namespace ombrin::publish
