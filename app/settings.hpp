#pragma once

#include <optional>
#include <set>
#include <string>

#include "config/ini.hpp"
#include "home_assistant/home_assistant.hpp"
#include "readings/ups/ups.hpp"

namespace ombrin::app {

enum class GpuSource { nvidia_smi, nvml };

// The optional sections and keys of config.ini beyond those of the start banner. Each absent key
// keeps the behaviour the service had before it existed.
struct Settings {
  // [GPU] source: nvidia-smi (start the tool for each reading) or nvml (keep NVIDIA's library
  // loaded); [GPU] library: where NVML is.
  GpuSource gpu_source = GpuSource::nvidia_smi;
  std::string nvml_library;
  // [TEMPERATURE] cpu_sensor: the hardware-monitoring driver of the processor temperature.
  std::string cpu_sensor;
  // Named in the file: a machine without that driver is then a fault, not the normal case.
  bool cpu_sensor_named = false;
  // [HOMEASSISTANT] device, availability, statistics, retain_discovery: switches, absent off.
  publish::HomeAssistant home_assistant;
  // [UNRAID] state_dir: where the web interface keeps its state files.
  std::string state_dir;
  // [DOCKER] containers: each container as a family; control: those Home Assistant may start,
  // stop and restart.
  bool containers = false;
  std::set<std::string, std::less<>> control;
  // [UPS] source, host, port, name, user, pass: where the UPS daemon answers; none when absent or
  // off.
  std::optional<readings::UpsSettings> ups;
  // [UNRAID] notifications, notifications_dir: Unraid's notifications as events, and where they
  // are; live: the array and disk readings again as soon as Unraid rewrites its state files.
  bool notifications = false;
  std::string notifications_dir;
  bool live = false;
  // [VMS] vms: each virtual machine as a family, through libvirt; uri: libvirt's connection;
  // control: those Home Assistant may start, shut down, restart and force to stop.
  bool vms = false;
  std::string vms_uri;
  std::set<std::string, std::less<>> vm_control;
  // [UNRAID] smart: each disk's SMART readings from Unraid's cache; parity_log: the history of
  // parity operations that parity_history reads.
  bool smart = false;
  std::string parity_log;
};

// [UPS]: where the UPS daemon answers, or nullopt when the section or its source is absent or
// off. Throws ConfigError naming section, key and value for a value that cannot be used.
std::optional<readings::UpsSettings> ups_settings(const config::Config& config);

// The container names of a comma-separated list, each as the engine takes a name; nullopt for a
// name it does not take or an empty place between commas. An empty list names none.
std::optional<std::set<std::string, std::less<>>> container_names(std::string_view list);

// The VM names of a comma-separated list, each as libvirt takes a domain's name (no '/', no
// control character; blanks around it trimmed); nullopt for another, or an empty place between
// commas. An empty list names none.
std::optional<std::set<std::string, std::less<>>> vm_names(std::string_view list);

// Whether `uri` has the form of a libvirt connection URI: a scheme of letters, digits, '+', '-'
// or '.', then "://", and no blank or control character anywhere; or an alias of libvirt's client
// configuration (letters, digits, '_' and '-'). libvirt itself says whether it knows the driver.
bool libvirt_uri(std::string_view uri);

// Reads and checks [MQTT] tls, ca_file, cert_file, key_file and client_id into `broker`. They
// shape the connection, which every command needs, so they are checked before it is made.
// Throws ConfigError naming section and key for a bad switch, a file that cannot be read, a
// certificate without its key or a key without its certificate.
void read_connection_settings(const config::Config& config, publish::BrokerSettings& broker);

// Reads and checks the optional settings. Throws ConfigError naming section, key and value, and
// what is accepted, for a value that cannot be used.
Settings read_settings(const config::Config& config);

// The optional settings, read once at start. A value that cannot be used is kept, to be said in
// its turn after the banner's switches; until then the service goes on as without the setting.
class StartSettings {
 public:
  explicit StartSettings(const config::Config& config);
  // The settings, or nullptr when one cannot be used.
  const Settings* usable() const { return settings_ ? &*settings_ : nullptr; }
  // The settings; throws the ConfigError of the one that cannot be used.
  const Settings& checked() const;

 private:
  std::optional<Settings> settings_;
  std::optional<config::ConfigError> error_;
};

}  // namespace ombrin::app
