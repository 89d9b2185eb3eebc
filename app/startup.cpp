#include "app/startup.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/cli.hpp"
#include "app/settings.hpp"
#include "publish/containers.hpp"
#include "publish/diagnostic.hpp"
#include "publish/discovery.hpp"
#include "publish/metrics.hpp"
#include "publish/mqtt_client.hpp"
#include "publish/state_watch.hpp"
#include "publish/workers.hpp"
#include "readings/df.hpp"
#include "readings/docker_engine.hpp"
#include "readings/emhttp.hpp"
#include "readings/hwmon.hpp"
#include "readings/meminfo.hpp"
#include "readings/network.hpp"
#include "readings/nvidia_smi.hpp"
#include "readings/nvml.hpp"
#include "readings/proc_stat.hpp"
#include "readings/runner.hpp"
#include "readings/ups.hpp"

namespace ombrin::app {
namespace {

using CommandSlot = std::atomic<publish::ContainerControl*>;

constexpr std::string_view rule = "----------------------------------------";

// The metrics whose switches the banner shows, in its order: section by section, each section in
// the table's order.
std::vector<const publish::Metric*> banner_metrics() {
  std::vector<const publish::Metric*> out;
  for (const std::string_view section : publish::banner_sections) {
    for (const publish::Metric& m : publish::metrics) {
      if (m.in_banner && m.section == section) out.push_back(&m);
    }
  }
  return out;
}

void put_line(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void put_value(std::FILE* out, const config::Config& config, std::string_view section,
               std::string_view key) {
  const std::string value = config.get(section, key);
  put_line(out, std::string(section) + "." + std::string(key) + ": " + value);
}

// The readings behind the metrics, on this machine, as the settings choose them. The objects
// they use outlive the workers.
struct Machine {
  explicit Machine(readings::DockerClient& docker_client, const Settings& settings)
      : settings(settings),
        containers(docker_client, std::string(readings::cgroup_root), settings.containers) {
    if (settings.gpu_source == GpuSource::nvml) nvml.emplace(settings.nvml_library);
    if (settings.ups) ups.emplace(*settings.ups);
  }
  // The UPS's readings, and the energy its power makes over time.
  readings::Readings read_ups() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const double seconds = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
    const readings::UpsAnswer answer = ups->read();
    readings::Readings r;
    if (answer.ups_lost) {
      r = readings::ups_offline();
    } else if (answer.figures) {
      r = readings::ups_readings(settings.ups->daemon, *answer.figures);
    } else {
      energy.add(std::nullopt, seconds);
      r.error = answer.error;
      return r;
    }
    const readings::Reading power = r.get("ups_power");
    const auto* watts = std::get_if<double>(&power.value);
    r.values.emplace_back(
        "ups_energy", energy.add(watts ? std::optional<double>(*watts) : std::nullopt, seconds));
    return r;
  }
  publish::Sources sources() {
    publish::Sources s;
    s.cpu = &readings::get_cpu_usage;
    s.ram = &readings::get_ram_usage;
    if (nvml) {
      s.gpu = [this] { return nvml->gpu_utilization(); };
      s.gpu_temperature = [this] { return nvml->gpu_temperature(); };
    } else {
      s.gpu = &readings::get_gpu_usage;
      s.gpu_temperature = &readings::get_gpu_temperature;
    }
    s.disks = &readings::get_disk_percent;
    s.begin_2_minutes = [this] { containers.begin_cycle(); };
    s.docker_count = [this] { return containers.count(); };
    s.docker_total_ram = [this] { return containers.memory_mib(); };
    s.cpu_temperature = [this] {
      return readings::hwmon_temperature("/sys", settings.cpu_sensor, settings.cpu_sensor_named);
    };
    s.network = [this] { return network.read(); };
    if (ups) {
      s.begin_2_seconds = [this] { ups->request(); };
      s.ups = [this] { return read_ups(); };
    }
    s.last_boot = [] { return readings::boot_time("/proc"); };
    s.array = [this] { return readings::read_array(settings.state_dir); };
    s.disk_slots = [this] {
      publish::Members m;
      if (auto slots = readings::read_disk_slots(settings.state_dir, m.error)) {
        m.read = true;
        m.list = std::move(*slots);
      }
      return m;
    };
    s.containers = [this] {
      publish::Members m;
      if (auto members = containers.members(m.error)) {
        m.read = true;
        m.list = std::move(*members);
      }
      return m;
    };
    return s;
  }
  Settings settings;
  readings::ContainerReadings containers;
  readings::NetworkTraffic network;  // the two-second worker's alone
  std::optional<readings::Nvml> nvml;
  std::optional<readings::UpsClient> ups;  // the two-second worker's alone
  readings::EnergyMeter energy;
};

publish::DiscoveryOptions discovery_options(const Settings& settings) {
  return publish::discovery_options(settings.home_assistant, program_version, community_link);
}

// Runs the service until SIGTERM or SIGINT. The signals are taken by one thread with sigwait, so
// nothing runs in a signal handler; every other thread inherits the blocked mask.
[[noreturn]] void serve(const config::Config& config, const Settings& settings,
                        const publish::Topics& topics, publish::MqttClient& client,
                        readings::DockerClient& docker_client, CommandSlot& commands) {
  static sigset_t shutdown_signals;
  sigemptyset(&shutdown_signals);
  sigaddset(&shutdown_signals, SIGTERM);
  sigaddset(&shutdown_signals, SIGINT);
  // As PID 1 of a container, a signal left at its default action is dropped by the kernel; a
  // handler that never runs (the signals stay blocked) keeps them coming to sigwait.
  struct sigaction quiet {};
  quiet.sa_handler = [](int) {};
  sigaction(SIGTERM, &quiet, nullptr);
  sigaction(SIGINT, &quiet, nullptr);
  pthread_sigmask(SIG_BLOCK, &shutdown_signals, nullptr);
  std::thread([&client] {
    pthread_setname_np(pthread_self(), "ombrin-signals");
    int sig = 0;
    while (sigwait(&shutdown_signals, &sig) != 0) {
    }
    readings::kill_running_programs();
    client.request_stop();
    // The orderly end takes well under a second; a host name lookup that the resolver holds (it
    // cannot be interrupted) must not keep the process past the two seconds that docker stop and
    // systemd are promised. With no connection standing, there is nothing to leave.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();

  Machine machine(docker_client, settings);
  publish::Context ctx;
  ctx.config = &config;
  ctx.topics = topics;
  ctx.client = &client;
  ctx.sources = machine.sources();
  ctx.discovery = discovery_options(machine.settings);
  ctx.discovery_each_reading = !machine.settings.home_assistant.retain_discovery;
  std::unique_ptr<publish::ContainerUpdates> updates;
  std::unique_ptr<publish::ContainerControl> control;
  if (machine.settings.containers) {
    ctx.ledger = std::make_shared<publish::FamilyLedger>();
    ctx.controlled = machine.settings.control;
    const readings::DockerEndpoint engine = readings::docker_endpoint_from_environment();
    updates = std::make_unique<publish::ContainerUpdates>(ctx, engine);
    if (!ctx.controlled.empty()) {
      control = std::make_unique<publish::ContainerControl>(ctx, engine);
      commands.store(control.get());
    }
  }
  // Unraid's folders are watched only where a key asks for it.
  std::unique_ptr<publish::StateWatch> watch;
  const auto on = [&config](std::string_view key) {
    return publish::switched_on(config, "UNRAID", key, publish::Switch::optional);
  };
  const bool live = machine.settings.live;
  publish::WatchSettings follow;
  follow.notifications = machine.settings.notifications;
  follow.notifications_dir = machine.settings.notifications_dir;
  follow.watch_var = live && (on("array") || on("health"));
  follow.watch_disks = live && on("disks");
  follow.state_dir = machine.settings.state_dir;
  if (follow.notifications || follow.watch_var || follow.watch_disks) {
    const publish::EventSink sink{
        &client, topics, ctx.discovery,
        ctx.discovery_each_reading && config.get_switch("MQTT", "send_discovery")};
    watch = std::make_unique<publish::StateWatch>(sink, follow);
    if (follow.notifications) {
      ctx.sources.notifications_unread = [w = watch.get()] { return w->unread_count(); };
    }
    ctx.between_cycles =
        [w = watch.get()](const publish::Context& c, std::chrono::steady_clock::time_point deadline,
                          publish::CycleState& state) { w->wait_until(c, deadline, state); };
  }
  client.start_serving();
  publish::start_threads(ctx);
  client.run_loop();
  if (machine.nvml) machine.nvml->shutdown();
  // The workers may be mid-cycle: end the process without running destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int broker_port(const config::Config& config) {
  const std::string text = config.get("MQTT", "port");
  const auto port = config::parse_whole_number(text);
  if (!port || *port < 1 || *port > 65535) {
    throw config::ConfigError(config.file_name() + ": section [MQTT], key 'port': '" + text +
                              "' is not a port number from 1 to 65535");
  }
  return static_cast<int>(*port);
}

void print_application_started(const config::Config& config, const StartSettings& settings,
                               std::FILE* out) {
  put_line(out, "Config loaded.");
  put_line(out, rule);
  put_value(out, config, "MQTT", "broker");
  put_value(out, config, "MQTT", "port");
  put_value(out, config, "MQTT", "user");
  put_value(out, config, "MQTT", "send_discovery");
  const std::vector<const publish::Metric*> shown = banner_metrics();
  std::string_view section;
  for (const publish::Metric* m : shown) {
    if (m->section != section) put_line(out, rule);
    section = m->section;
    put_value(out, config, m->section, m->key);
  }
  put_line(out, rule);

  config.get_switch("MQTT", "send_discovery");
  for (const publish::Metric* m : shown) config.get_switch(m->section, m->key);
  for (const publish::Metric& m : publish::metrics) {
    if (!m.in_banner) publish::switched_on(config, m.section, m.key, m.kind_of_switch);
  }
  for (const publish::Family& f : publish::families) {
    publish::switched_on(config, f.section, f.key, publish::Switch::optional);
  }
  settings.checked();
  put_line(out, "Application started");
}

std::string host_name() {
  // Room for the longest name and its terminating zero, which gethostname counts.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size()) != 0) {
    throw std::runtime_error(std::string("cannot read the host name: ") + std::strerror(errno));
  }
  return name.data();
}

int run(int argc, char** argv) {
  // A broker that drops the connection must not end the process through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const config::Config config = config::Config::load("config.ini");
    const std::string hostname = host_name();
    // No topic of this host could be published: every command would only hang or mislead.
    if (const std::string why = publish::topic_fault(hostname); !why.empty()) {
      throw std::runtime_error("the host name '" + publish::printable(hostname) +
                               "' cannot stand in an MQTT topic: " + why);
    }
    const publish::Topics topics = publish::Topics::for_host(hostname);

    publish::BrokerSettings broker;
    broker.host = config.get("MQTT", "broker");
    broker.port = broker_port(config);
    broker.user = config.get("MQTT", "user");
    broker.password = config.get("MQTT", "pass");
    read_connection_settings(config, broker);
    // The last will is given with the connection, so the optional settings are read now. A bad
    // value is said with the other switches, before "Application started": until then the
    // connection is made as without the setting.
    const StartSettings settings(config);
    if (const Settings* s = settings.usable()) {
      try {
        publish::BrokerSettings with_home_assistant = broker;
        publish::prepare_connection(with_home_assistant, config, topics, s->home_assistant,
                                    discovery_options(*s));
        broker = std::move(with_home_assistant);
      } catch (const config::ConfigError&) {
      }
    }
    // Commands from the broker go to the container control once it stands.
    CommandSlot commands{nullptr};
    if (const Settings* s = settings.usable();
        s != nullptr && s->containers && !s->control.empty()) {
      publish::Context names;
      names.topics = topics;
      names.controlled = s->control;
      broker.command_topics = publish::ContainerControl::command_topics(names);
      broker.on_command = [&commands](const std::string& topic, std::string_view payload,
                                      bool retained) {
        if (publish::ContainerControl* c = commands.load()) c->command(topic, payload, retained);
      };
    }
    publish::MqttClient client(std::move(broker));
    // From here on the connection stands: a start that fails leaves the broker cleanly too.
    try {
      readings::DockerClient docker_client(readings::docker_endpoint_from_environment());

      std::vector<std::string_view> args(argv + 1, argv + argc);
      const CommandLine command = parse_command_line(args);
      // A command that does not serve leaves the broker cleanly, or the broker would publish its
      // last will and mark a running service of this host offline.
      const auto done = [&client](int status) {
        client.leave();
        return status;
      };
      switch (command.outcome) {
        case CommandLine::Outcome::help:
          std::fputs(help_text().c_str(), stdout);
          return done(0);
        case CommandLine::Outcome::usage_error:
          std::fprintf(stderr, "%s\n%s: error: %s\n", usage_line().c_str(),
                       std::string(program_name).c_str(), command.error.c_str());
          return done(2);
        case CommandLine::Outcome::run:
          break;
      }
      if (command.version) {
        std::puts(version_line().c_str());
        return done(1);
      }
      if (!command.start) {
        std::fputs(help_text().c_str(), stdout);
        return done(1);
      }
      print_application_started(config, settings, stdout);
      if (config.get_switch("MQTT", "send_discovery") && !publish::fits_discovery(hostname)) {
        publish::say("the host name '" + publish::printable(hostname) +
                     "' holds characters other than A-Z, a-z, 0-9, '_' and '-': Home Assistant "
                     "ignores discovery topics that hold them, so it will create no sensors");
      }
      serve(config, settings.checked(), topics, client, docker_client, commands);
    } catch (...) {
      client.leave();
      throw;
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "ombrin: %s\n", e.what());
    return exit_startup_failure;
  }
}

}  // namespace ombrin::app
