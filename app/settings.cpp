/*
 * Turns the text of the configuration into checked values: the broker's TLS files and client name
 * on one path, the optional settings on the other. An absent key gets its default, while a value
 * that is present but unusable goes to config.reject, which ends the reading with a ConfigError.
 * The lines after a reject count on that, since they dereference the optional just tested.
 * StartSettings runs the second path once and holds either its result or its error, so that the
 * caller can choose when to report it.
 */
#include "app/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readings/gpu/nvml.hpp"
#include "readings/host/hwmon.hpp"
#include "readings/libvirt/libvirt.hpp"
#include "readings/unraid/emhttp.hpp"
#include "readings/unraid/notifications.hpp"
#include "readings/unraid/parity_history.hpp"

namespace ombrin::app {

// Fills the broker in place, so a ConfigError can leave it partly filled. The client name is taken
// before the TLS test because it applies with or without TLS.
void read_connection_settings(const config::Config& config, publish::BrokerSettings& broker) {
  broker.client_id = config.find("MQTT", "client_id");
  const auto tls = config.find("MQTT", "tls");
  // The key is looked up first so that an absent one means off, without asking get_switch for it.
  if (!tls || !config.get_switch("MQTT", "tls")) {
    // A TLS file named while tls is off is refused instead of ignored; otherwise the connection
    // would go out in plain text although the file suggests encryption.
    for (const char* key : {"ca_file", "cert_file", "key_file"}) {
      if (const auto file = config.find("MQTT", key)) {
        config.reject("MQTT", key, *file, "names a file for TLS, but tls is not on");
      }
    }
    return;
  }
  broker.tls = true;
  // Returns an empty path only for an absent key, since a key that is present but empty is
  // rejected. The pair test below relies on this.
  const auto file = [&](const char* key) {
    const std::string path = config.find("MQTT", key).value_or("");
    if (path.empty()) {
      if (config.find("MQTT", key)) config.reject("MQTT", key, path, "is empty");
      return path;
    }
    // Opening the file proves it can be read by this process; only the path is kept. O_NONBLOCK
    // keeps a FIFO without a writer from blocking the start, and O_CLOEXEC keeps the descriptor
    // out of programs started meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      config.reject("MQTT", key, path, std::string("cannot be read: ") + std::strerror(errno));
    }
    ::close(fd);
    return path;
  };
  broker.ca_file = file("ca_file");
  broker.cert_file = file("cert_file");
  broker.key_file = file("key_file");
  // True when exactly one of the two is set. With cert_file alone the comparison is false != true,
  // and cert_file is the key reported.
  if (broker.cert_file.empty() != broker.key_file.empty()) {
    const char* given = broker.cert_file.empty() ? "key_file" : "cert_file";
    config.reject("MQTT", given, broker.cert_file.empty() ? broker.key_file : broker.cert_file,
                  "needs its pair: name both cert_file and key_file, or neither");
  }
}

// The first bad value ends the reading, so the order of the checks decides which of several faults
// is reported.
Settings read_settings(const config::Config& config) {
  Settings s;
  if (const auto source = config.find("GPU", "source")) {
    const std::string word = config::lower_ascii(*source);
    if (word == "nvidia-smi") {
      s.gpu_source = GpuSource::nvidia_smi;
    } else if (word == "nvml") {
      s.gpu_source = GpuSource::nvml;
    } else {
      config.reject("GPU", "source", *source, "is not a GPU source; write nvidia-smi or nvml");
    }
  }
  // The default stands in only for an absent key. One written with nothing after it stays empty
  // and is refused below; the other paths and names here follow the same pattern.
  s.nvml_library =
      config.find("GPU", "library").value_or(std::string(readings::nvml_default_library));
  if (s.nvml_library.empty()) {
    config.reject("GPU", "library", s.nvml_library,
                  "is empty; name NVML's file, such as libnvidia-ml.so.1 or a path to it");
  }
  const auto sensor = config.find("TEMPERATURE", "cpu_sensor");
  // Recorded before the default is filled in: afterwards, a driver named in the file could not be
  // told from the same name taken by default.
  s.cpu_sensor_named = sensor.has_value();
  s.cpu_sensor = sensor.value_or(std::string(readings::default_cpu_sensor));
  if (s.cpu_sensor.empty()) {
    config.reject("TEMPERATURE", "cpu_sensor", s.cpu_sensor,
                  "is empty; name a hardware-monitoring driver, such as coretemp or k10temp");
  }
  // Each key may be left out, and so may the whole section.
  const auto ha_switch = [&](std::string_view key) {
    return config.find("HOMEASSISTANT", key) && config.get_switch("HOMEASSISTANT", key);
  };
  s.home_assistant.device = ha_switch("device");
  s.home_assistant.availability = ha_switch("availability");
  s.home_assistant.statistics = ha_switch("statistics");
  s.home_assistant.retain_discovery = ha_switch("retain_discovery");
  s.state_dir =
      config.find("UNRAID", "state_dir").value_or(std::string(readings::emhttp_default_dir));
  if (s.state_dir.empty()) {
    config.reject("UNRAID", "state_dir", s.state_dir,
                  "is empty; name the folder of the state files, such as /var/local/emhttp");
  }
  s.containers = config.find("DOCKER", "containers") && config.get_switch("DOCKER", "containers");
  if (const auto control = config.find("DOCKER", "control")) {
    const auto names = container_names(*control);
    if (!names) {
      config.reject("DOCKER", "control", *control,
                    "is not a list of container names; write names separated by commas, each "
                    "a letter or digit followed by letters, digits, '_', '.' or '-'");
    }
    s.control = *names;
    // An empty list names nothing to control, so it passes even while containers is off.
    if (!s.control.empty() && !s.containers) {
      config.reject("DOCKER", "control", *control,
                    "names containers to control, but containers is not on; write containers = "
                    "on in [DOCKER] as well");
    }
  }
  s.ups = ups_settings(config);
  const auto unraid_switch = [&](std::string_view key) {
    return config.find("UNRAID", key) && config.get_switch("UNRAID", key);
  };
  s.notifications = unraid_switch("notifications");
  s.notifications_dir = config.find("UNRAID", "notifications_dir")
                            .value_or(std::string(readings::notifications_default_dir));
  if (s.notifications_dir.empty()) {
    config.reject("UNRAID", "notifications_dir", s.notifications_dir,
                  "is empty; name the folder of Unraid's notifications, such as "
                  "/tmp/notifications");
  }
  s.live = unraid_switch("live");
  s.vms = config.find("VMS", "vms") && config.get_switch("VMS", "vms");
  s.vms_uri = config.find("VMS", "uri").value_or(std::string(readings::libvirt_default_uri));
  // Checked even when vms is off, so a malformed URI is reported before anyone switches the VMs
  // on.
  if (!libvirt_uri(s.vms_uri)) {
    config.reject("VMS", "uri", s.vms_uri,
                  "is not a libvirt connection URI; write one such as qemu:///system, or an alias");
  }
  if (const auto control = config.find("VMS", "control")) {
    const auto names = vm_names(*control);
    if (!names) {
      config.reject("VMS", "control", *control,
                    "is not a list of VM names; write names separated by commas, as libvirt "
                    "knows them, each without '/' or control characters");
    }
    s.vm_control = *names;
    if (!s.vm_control.empty() && !s.vms) {
      config.reject("VMS", "control", *control,
                    "names VMs to control, but vms is not on; write vms = on in [VMS] as well");
    }
  }
  s.smart = unraid_switch("smart");
  // The disks switch is only consulted here and not stored in Settings.
  if (s.smart && !unraid_switch("disks")) {
    config.reject("UNRAID", "smart", config.find("UNRAID", "smart").value_or(""),
                  "adds SMART readings to the disks, but disks is not on; write disks = on in "
                  "[UNRAID] as well");
  }
  s.parity_log =
      config.find("UNRAID", "parity_log").value_or(std::string(readings::parity_log_default));
  // The empty test must come first, as back() needs at least one character. "/boot/config/" is
  // refused because it names a folder.
  if (s.parity_log.empty() || s.parity_log.back() == '/') {
    config.reject("UNRAID", "parity_log", s.parity_log,
                  "does not name a file; name Unraid's parity history, such as "
                  "/boot/config/parity-checks.log");
  }
  return s;
}

// The source decides whether the rest is looked at: when it is absent or off, a bad port or name
// in the section raises no error.
std::optional<readings::UpsSettings> ups_settings(const config::Config& config) {
  const auto source = config.find("UPS", "source");
  if (!source) return std::nullopt;
  const std::string word = config::lower_ascii(*source);
  readings::UpsSettings ups;
  if (word == "off") return std::nullopt;
  if (word == "apcupsd") {
    ups.daemon = readings::UpsDaemon::apcupsd;
    // The daemon's usual port, set before the port key is read so that a given port replaces it.
    ups.port = 3551;
  } else if (word == "nut") {
    ups.daemon = readings::UpsDaemon::nut;
    ups.port = 3493;
  } else {
    config.reject("UPS", "source", *source, "is not a UPS daemon; write apcupsd, nut or off");
  }
  if (const auto host = config.find("UPS", "host")) {
    if (host->empty()) {
      config.reject("UPS", "host", *host,
                    "is empty; name the machine where the daemon answers, such as 127.0.0.1");
    }
    ups.host = *host;
  }
  if (const auto port = config.find("UPS", "port")) {
    const auto number = config::parse_whole_number(*port);
    // The range test comes before the narrowing to int, so the cast below cannot lose anything:
    // 65535 passes, 0 and 65536 do not.
    if (!number || *number < 1 || *number > 65535) {
      config.reject("UPS", "port", *port, "is not a port number from 1 to 65535");
    }
    ups.port = static_cast<int>(*number);
  }
  if (const auto name = config.find("UPS", "name")) {
    // The name goes into upsd's command line: one word.
    if (name->empty() || name->find_first_of(" \t\"\\") != std::string::npos) {
      config.reject("UPS", "name", *name, "is not a UPS name; write the name upsd knows it by");
    }
    ups.name = *name;
  }
  ups.user = config.find("UPS", "user").value_or("");
  ups.password = config.find("UPS", "pass").value_or("");
  // The pairs hold references, so neither value is copied for the check.
  for (const auto& [key, value] :
       {std::pair<const char*, const std::string&>{"user", ups.user}, {"pass", ups.password}}) {
    // Each goes on a line of its own to upsd.
    if (value.find_first_of("\n\r") != std::string::npos || value.find(' ') != std::string::npos) {
      // The password is masked because the rejected value becomes part of the error text; the user
      // name is shown. Comparing through string_view compares the characters of the key, not its
      // address.
      config.reject("UPS", key, key == std::string_view("pass") ? "(hidden)" : value,
                    "holds a blank or a line break, which upsd cannot take");
    }
  }
  return ups;
}

namespace {

// The names of a comma-separated list, each trimmed of blanks and taken when `takes` it; nullopt
// for one it does not take or an empty place between commas. An empty list names none.
template <typename Takes>
std::optional<std::set<std::string, std::less<>>> names_of(std::string_view list,
                                                           const Takes& takes) {
  // A set, so a name given twice counts once: "a, b,a" yields a and b.
  std::set<std::string, std::less<>> names;
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) {
      // The predicate is handed only trimmed, non-empty names, so it may read front() unchecked.
      if (!takes(name)) return std::nullopt;
      names.emplace(name);
    } else if (comma != std::string_view::npos || !names.empty()) {
      return std::nullopt;  // an empty place in the list
    }
    // Must return before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
    // and loop forever.
    if (comma == std::string_view::npos) return names;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::set<std::string, std::less<>>> container_names(std::string_view list) {
  // Compares ASCII ranges directly, so the answer does not depend on the locale or on the sign of
  // char.
  const auto letter_or_digit = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  return names_of(list, [&](std::string_view name) {
    // The engine's own rule for a name, which also keeps it whole in a URL path.
    return letter_or_digit(name.front()) && std::all_of(name.begin(), name.end(), [&](char c) {
             return letter_or_digit(c) || c == '_' || c == '.' || c == '-';
           });
  });
}

std::optional<std::set<std::string, std::less<>>> vm_names(std::string_view list) {
  return names_of(list, [](std::string_view name) {
    // libvirt refuses a line break in a domain's name, and its QEMU driver a '/'; other control
    // characters would reach the log.
    return std::none_of(name.begin(), name.end(), [](char c) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
      // control characters, refusing names in UTF-8. Blanks inside a name are allowed, as in
      // "Windows 11".
      return c == '/' || static_cast<unsigned char>(c) < ' ' || c == 0x7f;
    });
  });
}

bool libvirt_uri(std::string_view uri) {
  const auto alias_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  };
  // An alias of libvirt's client configuration (uri_aliases) names a URI.
  if (!uri.empty() && std::all_of(uri.begin(), uri.end(), alias_char)) return true;
  // A scheme (a driver, perhaps with a transport: qemu, test+unix), then "://".
  const std::size_t colon = uri.find("://");
  // Position 0 means an empty scheme, as in "://host".
  if (colon == 0 || colon == std::string_view::npos) return false;
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
  };
  if (!std::all_of(uri.begin(), uri.begin() + colon, scheme_char)) return false;
  // libvirt parses it as a URI: no blanks, no control characters.
  return std::none_of(uri.begin(), uri.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

// Exactly one of settings_ and error_ is set afterwards. Exceptions other than ConfigError are not
// held back and leave the constructor.
StartSettings::StartSettings(const config::Config& config) {
  try {
    settings_ = read_settings(config);
  } catch (const config::ConfigError& e) {
    error_ = e;
  }
}

const Settings& StartSettings::checked() const {
  // Throws a copy, so the stored error remains and each later call throws it again. Without an
  // error settings_ is set, and the reference returned lives as long as this object.
  if (error_) throw *error_;
  return *settings_;
}

}  // namespace ombrin::app
