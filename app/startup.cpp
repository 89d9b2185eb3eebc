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
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/cli.hpp"
#include "app/settings.hpp"
#include "home_assistant/discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "publish/containers.hpp"
#include "publish/diagnostic.hpp"
#include "publish/metrics.hpp"
#include "publish/state_watch.hpp"
#include "publish/vms.hpp"
#include "publish/workers.hpp"
#include "readings/docker/docker_engine.hpp"
#include "readings/gpu/nvidia_smi.hpp"
#include "readings/gpu/nvml.hpp"
#include "readings/host/df.hpp"
#include "readings/host/hwmon.hpp"
#include "readings/host/meminfo.hpp"
#include "readings/host/network.hpp"
#include "readings/host/proc_stat.hpp"
#include "readings/host/zfs.hpp"
#include "readings/runner.hpp"
#include "readings/unraid/emhttp.hpp"
#include "readings/unraid/parity_history.hpp"
#include "readings/unraid/smart.hpp"
#include "readings/ups/ups.hpp"

namespace ombrin::app {
namespace {

// Where commands from the broker go, once each family's control stands.
struct CommandSlot {
  std::atomic<publish::Control*> containers{nullptr};
  std::atomic<publish::Control*> vms{nullptr};
  std::set<std::string, std::less<>> vm_topics;  // the VMs' command topics

  void command(const std::string& topic, std::string_view payload, bool retained) const {
    publish::Control* to = vm_topics.contains(topic) ? vms.load() : containers.load();
    // A topic neither subscribed nor the VMs' (one the broker should not have sent) is said by
    // whichever control stands.
    if (to == nullptr && !vm_topics.contains(topic)) to = vms.load();
    if (to != nullptr) to->command(topic, payload, retained);
  }
};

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
  Machine(readings::DockerClient& docker_client, const Settings& settings, bool gpu_usage_on)
      : settings(settings),
        gpu_usage_on(gpu_usage_on),
        containers(docker_client, std::string(readings::cgroup_root), settings.containers),
        smart(settings.state_dir),
        parity(settings.parity_log),
        arc("/proc") {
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
      s.gpu = [this] { return gpu_usage.read(); };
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
    if (ups) s.ups = [this] { return read_ups(); };
    // The UPS's request goes out and the GPU tool starts before the processor sample; the cycle
    // takes the answer and the tool's outcome after it, never waiting for a hanging tool.
    const bool tool = !nvml && gpu_usage_on;
    if (tool || ups) {
      s.begin_2_seconds = [this, tool] {
        if (ups) ups->request();
        if (tool) gpu_usage.start();
      };
    }
    s.last_boot = [] { return readings::boot_time("/proc"); };
    s.array = [this] { return readings::read_array(settings.state_dir); };
    s.disk_slots = [this] {
      publish::Members m;
      if (auto slots = readings::read_disk_slots(settings.state_dir, m.error)) {
        m.read = true;
        m.list = std::move(*slots);
        if (settings.smart) {
          for (readings::Member& slot : m.list) smart.add_to(slot);
        }
      }
      return m;
    };
    s.parity_history = [this] { return parity.read(); };
    s.shares = [this] {
      publish::Members m;
      if (auto shares = readings::read_shares(settings.state_dir, m.error)) {
        m.read = true;
        m.list = std::move(*shares);
      }
      return m;
    };
    s.zfs_pools = [] {
      publish::Members m;
      if (auto pools = readings::read_zfs_pools("/proc", m.error)) {
        m.read = true;
        m.list = std::move(*pools);
      }
      return m;
    };
    s.zfs_arc = [this] { return arc.read(); };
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
  bool gpu_usage_on;
  readings::ContainerReadings containers;
  readings::NetworkTraffic network;  // the two-second worker's alone
  std::optional<readings::Nvml> nvml;
  readings::GpuUsageTool gpu_usage;        // the two-second worker's alone
  std::optional<readings::UpsClient> ups;  // the two-second worker's alone
  readings::EnergyMeter energy;
  readings::SmartCache smart;
  readings::ParityHistory parity;
  readings::ArcStats arc;
};

publish::DiscoveryOptions discovery_options(const Settings& settings) {
  return publish::discovery_options(settings.home_assistant, program_version, community_link);
}

// The client that serves, once it does: a stop then ends its network loop, which leaves the
// broker in order.
std::atomic<publish::MqttClient*> serving_client{nullptr};

// From the first moment on, SIGTERM and SIGINT end the process with status 0. The signals are
// taken by one thread with sigwait, so nothing runs in a signal handler; every other thread
// inherits the blocked mask. Before the service serves there is nothing to leave in order: the
// process ends at once, whatever the start-up is waiting on (the broker, the engine, a lookup).
void take_stop_signals() {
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
  std::thread([] {
    pthread_setname_np(pthread_self(), "ombrin-signals");
    int sig = 0;
    while (sigwait(&shutdown_signals, &sig) != 0) {
    }
    readings::kill_running_programs();
    if (publish::MqttClient* client = serving_client.load()) {
      client->request_stop();
      // The orderly end takes well under a second; a host name lookup that the resolver holds
      // (it cannot be interrupted) must not keep the process past the two seconds that docker
      // stop and systemd are promised. With no connection standing, there is nothing to leave.
      std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

// Runs the service until SIGTERM or SIGINT.
[[noreturn]] void serve(const config::Config& config, const Settings& settings,
                        const publish::Topics& topics, publish::MqttClient& client,
                        readings::DockerClient& docker_client, CommandSlot& commands) {
  Machine machine(docker_client, settings, config.get_switch("USAGE", "gpu"));
  publish::Context ctx;
  ctx.config = &config;
  ctx.topics = topics;
  ctx.client = &client;
  ctx.sources = machine.sources();
  ctx.discovery = discovery_options(machine.settings);
  ctx.discovery_each_reading = !machine.settings.home_assistant.retain_discovery;
  std::unique_ptr<publish::ContainerUpdates> updates;
  std::unique_ptr<publish::ContainerControl> control;
  if (machine.settings.containers || machine.settings.vms) {
    ctx.ledger = std::make_shared<publish::FamilyLedger>();
  }
  // libvirt is loaded, and its threads started, only when the VMs are wanted.
  std::unique_ptr<publish::VmUpdates> vms;
  std::unique_ptr<publish::VmControl> vm_control;
  // Before the updates take their copies of the context: they announce the controls too.
  if (machine.settings.containers && !machine.settings.control.empty()) {
    ctx.controlled[std::string(publish::container_family().name)] = machine.settings.control;
  }
  if (machine.settings.vms && !machine.settings.vm_control.empty()) {
    ctx.controlled[std::string(publish::vm_family().name)] = machine.settings.vm_control;
  }
  if (machine.settings.vms) {
    vms = std::make_unique<publish::VmUpdates>(ctx, machine.settings.vms_uri);
    ctx.sources.vms = [v = vms.get()] { return v->members(); };
    if (!machine.settings.vm_control.empty()) {
      vm_control = std::make_unique<publish::VmControl>(ctx, vms->session());
      commands.vms.store(vm_control.get());
    }
  }
  if (machine.settings.containers) {
    const readings::DockerEndpoint engine = readings::docker_endpoint_from_environment();
    updates = std::make_unique<publish::ContainerUpdates>(ctx, engine);
    if (!machine.settings.control.empty()) {
      control = std::make_unique<publish::ContainerControl>(ctx, engine);
      commands.containers.store(control.get());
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
  follow.watch_shares = live && on("shares");
  follow.watch_parity = live && on("parity_history");
  follow.parity_log = machine.settings.parity_log;
  follow.state_dir = machine.settings.state_dir;
  if (follow.notifications || follow.watch_var || follow.watch_disks || follow.watch_shares ||
      follow.watch_parity) {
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
  serving_client.store(&client);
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
  take_stop_signals();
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
        // The disks' documents of an earlier run, not retained: those listening forget the
        // slots that disks.ini holds now. A file that cannot be read costs nothing but this.
        const publish::Family& disks = *publish::find_family("disk");
        std::string unreadable;
        if (publish::forgets_members(config, s->home_assistant, disks)) {
          if (const auto slots = readings::read_disk_slots(s->state_dir, unreadable)) {
            publish::forget_members(with_home_assistant, topics, disks, *slots);
          }
        }
        broker = std::move(with_home_assistant);
      } catch (const config::ConfigError&) {
      }
    }
    // Commands from the broker go to their family's control once it stands.
    CommandSlot commands;
    if (const Settings* s = settings.usable(); s != nullptr) {
      publish::Context names;
      names.topics = topics;
      if (s->containers && !s->control.empty()) {
        names.controlled[std::string(publish::container_family().name)] = s->control;
        broker.command_topics = publish::ContainerControl::command_topics(names);
      }
      if (s->vms && !s->vm_control.empty()) {
        names.controlled[std::string(publish::vm_family().name)] = s->vm_control;
        for (std::string& topic : publish::VmControl::command_topics(names)) {
          commands.vm_topics.insert(topic);
          broker.command_topics.push_back(std::move(topic));
        }
      }
      if (!broker.command_topics.empty()) {
        broker.on_command = [&commands](const std::string& topic, std::string_view payload,
                                        bool retained) {
          commands.command(topic, payload, retained);
        };
      }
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
                       std::string(program_name).c_str(),
                       publish::printable(command.error).c_str());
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
    publish::say(e.what());
    return exit_startup_failure;
  }
}

}  // namespace ombrin::app
