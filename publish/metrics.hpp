#pragma once

#include <array>
#include <functional>
#include <span>
#include <string_view>

#include "readings/host/zfs.hpp"
#include "readings/reading.hpp"
#include "readings/unraid/emhttp.hpp"

namespace ombrin::publish {

using ReadingFn = std::function<readings::Reading()>;
// Several readings from one read.
using GroupFn = std::function<readings::Readings()>;

// The members of a family as read this cycle. Not `read` when the source gave nothing usable
// (its cause in `error`): the members stay as they were, rather than all disappearing.
struct Members {
  bool read = false;
  std::vector<readings::Member> list;
  std::string error;
};
using MembersFn = std::function<Members()>;

// The readings behind the metrics; the defaults measure this machine.
struct Sources {
  ReadingFn cpu, ram, gpu;                          // two-second worker
  ReadingFn disks, docker_count, docker_total_ram;  // two-minute worker
  ReadingFn cpu_temperature, gpu_temperature;
  GroupFn network;  // two-second worker: network_in, network_out
  ReadingFn last_boot;
  GroupFn array;  // two-minute worker: the array and its parity operation
  MembersFn disk_slots;
  MembersFn containers;
  MembersFn vms;
  GroupFn ups;  // two-second worker: the UPS
  ReadingFn notifications_unread;
  GroupFn parity_history;  // two-minute worker: the last finished parity operation
  MembersFn shares;
  MembersFn zfs_pools;
  GroupFn zfs_arc;  // two-minute worker: the ZFS ARC
  // Called at the start of each cycle, before its readings: in the two-second cycle, what can
  // work while the processor is sampled (the UPS's request, the GPU tool) is started there.
  std::function<void()> begin_2_seconds, begin_2_minutes;
};

enum class Cycle { two_seconds, two_minutes };

// What a reading's payload is, which decides the entity Home Assistant makes of it.
enum class Kind {
  number,     // a sensor with a unit, empty where there is none
  text,       // a sensor of words: no unit and no state class, or Home Assistant wants numbers
  timestamp,  // a sensor of ISO 8601 times, always with its device class
  on_off,     // a binary sensor, ON or OFF
  choice,     // a sensor of one of a few words, its `options`, always with its device class
  meter,      // a number that only grows, such as energy: always with its class and as a total
  event,      // an event entity: no state, each event sent as it happens, its types the options
};

// How Home Assistant shows a reading.
struct Look {
  std::string_view label;  // the entity's name after the host's, with its leading blank
  std::string_view icon;
  std::string_view unit;
  // Home Assistant's class: for a number, sent with statistics; for the others, always.
  std::string_view device_class;
  Kind kind = Kind::number;
  // For a number, the decimals of its payload, which Home Assistant is told to show.
  int precision = 0;
  // For a choice, every word it can be; for an event, every type it can have.
  std::span<const std::string_view> options{};
  // Home Assistant's entity category, such as "diagnostic"; none when empty.
  std::string_view category{};
};

// Readings that come from one read, such as one file: the group's own fault is said once under
// `subject`, not once for each of its metrics.
struct Group {
  std::string_view subject;
  GroupFn Sources::*source;
  // Where the documents go before the readings (not retained): off, they go with the first cycle
  // and then once every two minutes, as the two-minute readings' do, rather than before each
  // reading. The client keeps them and sends them again on each connection and on Home
  // Assistant's birth, so a reading still follows its document.
  bool documents_each_cycle = true;
};
inline constexpr Group network_group{"network traffic", &Sources::network};
inline constexpr Group array_group{"Unraid array", &Sources::array};
// Nine documents that never change are not worth sending every two seconds.
inline constexpr Group ups_group{"UPS", &Sources::ups, false};
inline constexpr Group parity_group{"parity history", &Sources::parity_history};
inline constexpr Group zfs_arc_group{"ZFS ARC", &Sources::zfs_arc};

// The array percentage rounded to the nearest integer, half to even.
readings::Reading rounded_disk_percent(const ReadingFn& percent);

// Whether a switch is required (checked, and shown by the banner where `in_banner`) or
// optional (absent, or its section absent, means off); or a word naming where the readings come
// from, off when absent or "off" (the word itself is checked with the other settings).
enum class Switch { required, optional, source };

// One metric: its topic under UnRAID/<host>/ (also its identifier), its switch, whether the
// start banner shows that switch, its cycle, its reader (its own, or its name in a group), what
// the payload is made of the reading, and how Home Assistant shows it.
struct Metric {
  std::string_view name;
  std::string_view section;
  std::string_view key;
  Switch kind_of_switch;
  bool in_banner;
  Cycle cycle;
  ReadingFn Sources::*source;  // nullptr for a member of `group`
  const Group* group;
  readings::Reading (*shape)(const ReadingFn&);  // nullptr: the reading as it is
  Look look;
};

constexpr Switch req = Switch::required;
constexpr Switch opt = Switch::optional;
constexpr Switch src = Switch::source;

// What the UPS can be, as ups_status names it.
inline constexpr std::array<std::string_view, 4> ups_states{"online", "on-battery", "low-battery",
                                                            "offline"};
// The importances of Unraid's notifications, the types of the notification event.
inline constexpr std::array<std::string_view, 3> notification_types{"normal", "warning", "alert"};
// How the last parity operation ended, as parity_last_result names it.
inline constexpr std::array<std::string_view, 3> parity_results{"ok", "cancelled", "error"};

// Every metric, in the order each cycle publishes them and the discovery documents go out. The
// look's precision is the payload's decimals: 0 for whole numbers, 1 for one decimal.
constexpr Cycle s2 = Cycle::two_seconds;
constexpr Cycle m2 = Cycle::two_minutes;
constexpr Kind num = Kind::number;
// clang-format off
inline constexpr std::array<Metric, 40> metrics{{
//   name                  section        key                 switch banner cycle reader                      group           shape                   label                       icon                       unit       device class   kind             precision
    {"cpu",                "USAGE",       "cpu",              req,   true,  s2,   &Sources::cpu,              nullptr,        nullptr,               {" CPU Usage",               "mdi:speedometer",         "%",       "",            num,             1}},
    {"ram",                "USAGE",       "ram",              req,   true,  s2,   &Sources::ram,              nullptr,        nullptr,               {" Memory Usage",            "mdi:speedometer",         "%",       "",            num,             1}},
    {"gpu",                "USAGE",       "gpu",              req,   true,  s2,   &Sources::gpu,              nullptr,        nullptr,               {" GPU Usage",               "mdi:speedometer",         "%",       "",            num,             0}},
    {"network_in",         "USAGE",       "network",          opt,   false, s2,   nullptr,                    &network_group, nullptr,               {" Network In",              "mdi:download-network",    "Mbit/s",  "data_rate",   num,             1}},
    {"network_out",        "USAGE",       "network",          opt,   false, s2,   nullptr,                    &network_group, nullptr,               {" Network Out",             "mdi:upload-network",      "Mbit/s",  "data_rate",   num,             1}},
    {"disks",              "STATS",       "disks",            req,   true,  m2,   &Sources::disks,            nullptr,        &rounded_disk_percent, {" Array Usage",             "mdi:harddisk",            "%",       "",            num,             0}},
    {"docker_count",       "STATS",       "docker_count",     req,   true,  m2,   &Sources::docker_count,     nullptr,        nullptr,               {" Docker Containers Count", "mdi:counter",             "",        "",            num,             0}},
    {"docker_total_ram",   "STATS",       "docker_total_ram", req,   false, m2,   &Sources::docker_total_ram, nullptr,        nullptr,               {" Docker Total RAM",        "mdi:memory",              "MiB",     "data_size",   num,             1}},
    {"cpu_temperature",    "TEMPERATURE", "cpu",              req,   true,  m2,   &Sources::cpu_temperature,  nullptr,        nullptr,               {" CPU Temperature",         "mdi:temperature-celsius", "\u00b0C", "temperature", num,             1}},
    {"gpu_temperature",    "TEMPERATURE", "gpu",              req,   true,  m2,   &Sources::gpu_temperature,  nullptr,        nullptr,               {" GPU Temperature",         "mdi:temperature-celsius", "\u00b0C", "temperature", num,             1}},
    {"last_boot",          "STATS",       "last_boot",        opt,   false, m2,   &Sources::last_boot,        nullptr,        nullptr,               {" Last Boot",               "mdi:clock-start",         "",        "timestamp",   Kind::timestamp}},
    {"array_state",        "UNRAID",      "array",            opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Array State",             "mdi:harddisk",            "",        "",            Kind::text}},
    {"array_faulty_disks", "UNRAID",      "array",            opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Array Faulty Disks",      "mdi:harddisk-remove",     "",        "",            num,             0}},
    {"parity_operation",   "UNRAID",      "array",            opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Parity Operation",        "mdi:shield-sync",         "",        "",            Kind::text}},
    {"parity_status",      "UNRAID",      "array",            opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Parity Status",           "mdi:shield-sync",         "",        "",            Kind::text}},
    {"parity_progress",    "UNRAID",      "array",            opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Parity Progress",         "mdi:progress-check",      "%",       "",            num,             1}},
    {"parity_errors",      "UNRAID",      "array",            opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Parity Errors",           "mdi:alert-circle",        "",        "",            num,             0}},
    {"ups_status",         "UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS Status",              "mdi:power-plug",          "",        "enum",        Kind::choice,    0, ups_states}},
    {"ups_on_battery",     "UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS On Battery",          "mdi:battery-alert",       "",        "",            Kind::on_off}},
    {"ups_battery",        "UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS Battery",             "mdi:battery",             "%",       "battery",     num,             1}},
    {"ups_runtime",        "UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS Runtime",             "mdi:timer-sand",          "min",     "duration",    num,             1}},
    {"ups_load",           "UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS Load",                "mdi:gauge",               "%",       "",            num,             1}},
    {"ups_power",          "UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS Power",               "mdi:flash",               "W",       "power",       num,             1}},
    {"ups_energy",         "UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS Energy",              "mdi:lightning-bolt",      "kWh",     "energy",      Kind::meter,     3}},
    {"ups_input_voltage",  "UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS Input Voltage",       "mdi:sine-wave",           "V",       "voltage",     num,             1}},
    {"ups_replace_battery","UPS",         "source",           src,   false, s2,   nullptr,                    &ups_group,     nullptr,               {" UPS Replace Battery",     "mdi:battery-remove",      "",        "problem",     Kind::on_off}},
    {"unraid_version",     "UNRAID",      "health",           opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Unraid Version",          "mdi:information-outline", "",        "",            Kind::text,      0, {}, "diagnostic"}},
    {"mover_active",       "UNRAID",      "health",           opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Mover Active",            "mdi:truck-fast",          "",        "running",     Kind::on_off}},
    {"safe_mode",          "UNRAID",      "health",           opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Safe Mode",               "mdi:shield-alert",        "",        "problem",     Kind::on_off}},
    {"unmountable_disks",  "UNRAID",      "health",           opt,   false, m2,   nullptr,                    &array_group,   nullptr,               {" Unmountable Disks",       "mdi:harddisk-remove",     "",        "",            num,             0}},
    {"notifications_unread","UNRAID",     "notifications",    opt,   false, m2,   &Sources::notifications_unread, nullptr,    nullptr,               {" Unread Notifications",    "mdi:bell-badge",          "",        "",            num,             0}},
    {"notification",       "UNRAID",      "notifications",    opt,   false, m2,   nullptr,                    nullptr,        nullptr,               {" Notification",            "mdi:bell",                "",        "",            Kind::event,     0, notification_types}},
    {"parity_last_finished","UNRAID",     "parity_history",   opt,   false, m2,   nullptr,                    &parity_group,  nullptr,               {" Parity Last Finished",    "mdi:calendar-check",      "",        "timestamp",   Kind::timestamp}},
    {"parity_last_duration","UNRAID",     "parity_history",   opt,   false, m2,   nullptr,                    &parity_group,  nullptr,               {" Parity Last Duration",    "mdi:timer-outline",       "s",       "duration",    num,             0}},
    {"parity_last_speed",  "UNRAID",      "parity_history",   opt,   false, m2,   nullptr,                    &parity_group,  nullptr,               {" Parity Last Speed",       "mdi:speedometer",         "MB/s",    "",            num,             1}},
    {"parity_last_errors", "UNRAID",      "parity_history",   opt,   false, m2,   nullptr,                    &parity_group,  nullptr,               {" Parity Last Errors",      "mdi:alert-circle",        "",        "",            num,             0}},
    {"parity_last_result", "UNRAID",      "parity_history",   opt,   false, m2,   nullptr,                    &parity_group,  nullptr,               {" Parity Last Result",      "mdi:shield-check",        "",        "enum",        Kind::choice,    0, parity_results}},
    {"parity_last_action", "UNRAID",      "parity_history",   opt,   false, m2,   nullptr,                    &parity_group,  nullptr,               {" Parity Last Action",      "mdi:shield-sync",         "",        "",            Kind::text}},
    {"arc_size",           "UNRAID",      "zfs",              opt,   false, m2,   nullptr,                    &zfs_arc_group, nullptr,               {" ZFS ARC Size",            "mdi:memory",              "MiB",     "data_size",   num,             1}},
    {"arc_hit_ratio",      "UNRAID",      "zfs",              opt,   false, m2,   nullptr,                    &zfs_arc_group, nullptr,               {" ZFS ARC Hit Ratio",       "mdi:percent",             "%",       "",            num,             1}},
}};
// clang-format on

// One reading of each member of a family.
struct FamilyReading {
  std::string_view name;
  Look look;
};

// clang-format off
// The SMART readings ([UNRAID] smart) come last: a disk carries them only where they are on.
inline constexpr std::array<FamilyReading, 13> disk_readings{{
//   name                      label                      icon                    unit       device class   kind          precision
    {"temperature",           {" Temperature",           "mdi:thermometer",      "\u00b0C", "temperature", num,          0}},
    {"usage",                 {" Usage",                 "mdi:harddisk",         "%",       "",            num,          1}},
    {"spinning",              {" Spinning",              "mdi:rotate-right",     "",        "running",     Kind::on_off}},
    {"errors",                {" Errors",                "mdi:alert-circle",     "",        "",            num,          0}},
    {"status",                {" Status",                "mdi:harddisk",         "",        "",            Kind::text}},
    {"reallocated_sectors",   {" Reallocated Sectors",   "mdi:harddisk-remove",  "",        "",            num,          0}},
    {"pending_sectors",       {" Pending Sectors",       "mdi:harddisk-remove",  "",        "",            num,          0}},
    {"offline_uncorrectable", {" Offline Uncorrectable", "mdi:harddisk-remove",  "",        "",            num,          0}},
    {"crc_errors",            {" CRC Errors",            "mdi:cable-data",       "",        "",            num,          0}},
    {"power_on_hours",        {" Power On Hours",        "mdi:clock-outline",    "h",       "duration",    num,          0}},
    {"wear",                  {" Wear",                  "mdi:chart-donut",      "%",       "",            num,          0}},
    {"media_errors",          {" Media Errors",          "mdi:alert-circle",     "",        "",            num,          0}},
    {"smart_problem",         {" SMART Problem",         "mdi:harddisk-remove",  "",        "problem",     Kind::on_off}},
}};

// clang-format off
inline constexpr std::array<FamilyReading, 3> share_readings{{
//   name      label      icon                  unit   device class  kind  precision
    {"used",  {" Used",  "mdi:folder",         "GiB", "data_size",  num,  1}},
    {"free",  {" Free",  "mdi:folder-open",    "GiB", "data_size",  num,  1}},
    {"usage", {" Usage", "mdi:folder-network", "%",   "",           num,  1}},
}};
// clang-format on

// clang-format off
inline constexpr std::array<FamilyReading, 2> zfs_pool_readings{{
//   name        label        icon                   unit  device class  kind          precision  options
    {"health",  {" Health",  "mdi:database",        "",   "enum",       Kind::choice, 0,         readings::zfs_pool_states}},
    {"problem", {" Problem", "mdi:database-alert",  "",   "problem",    Kind::on_off}},
}};
// clang-format on

// Every state the engine gives a container.
inline constexpr std::array<std::string_view, 7> container_states{
    "running", "exited", "paused", "restarting", "created", "dead", "removing"};

// clang-format off
inline constexpr std::array<FamilyReading, 3> container_readings{{
//   name       label          icon               unit   device class  kind          precision  options
    {"state",  {" State",     "mdi:docker",      "",    "enum",       Kind::choice, 0,         container_states}},
    {"cpu",    {" CPU Usage", "mdi:speedometer", "%",   "",           num,          1}},
    {"memory", {" Memory",    "mdi:memory",      "MiB", "data_size",  num,          1}},
}};
// clang-format on

// Every state libvirt gives a domain.
inline constexpr std::array<std::string_view, 8> vm_states{
    "running", "paused", "shutdown", "shutoff", "crashed", "pmsuspended", "blocked", "nostate"};

// clang-format off
inline constexpr std::array<FamilyReading, 4> vm_readings{{
//   name       label          icon                 unit   device class  kind          precision  options
    {"state",  {" State",     "mdi:monitor",       "",    "enum",       Kind::choice, 0,         vm_states}},
    {"cpu",    {" CPU Usage", "mdi:speedometer",   "%",   "",           num,          1}},
    {"memory", {" Memory",    "mdi:memory",        "MiB", "data_size",  num,          1}},
    {"vcpus",  {" vCPUs",     "mdi:cpu-64-bit",    "",    "",           num,          0}},
}};
// clang-format on

// What Home Assistant may do to a member, where the owner allows it: an entity of `component`
// whose commands come on <name>/<member>/<command> under UnRAID/<host>/.
struct FamilyControl {
  std::string_view command;
  std::string_view component;  // "switch": ON and OFF, shown from the member's state; "button"
  std::string_view label;
  std::string_view icon;
  std::string_view on;   // the back-end's action for a switch's ON, a button's PRESS
  std::string_view off;  // for a switch's OFF
  // Off for an entity that is there to be pressed only on purpose: Home Assistant creates it
  // disabled, for its owner to enable.
  bool enabled_by_default = true;
};

// clang-format off
inline constexpr std::array<FamilyControl, 2> container_controls{{
//   command    component  label       icon           on         off     enabled
    {"set",     "switch",  "",         "mdi:docker",  "start",   "stop", true},
    {"restart", "button",  " Restart", "mdi:restart", "restart", "",     true},
}};

// A VM's switch asks its guest to shut down, as the power button would; force_stop is the power
// cord, hidden until its owner enables it.
inline constexpr std::array<FamilyControl, 3> vm_controls{{
//   command       component  label          icon                     on         off         enabled
    {"set",        "switch",  "",            "mdi:monitor",           "start",   "shutdown", true},
    {"restart",    "button",  " Restart",    "mdi:restart",           "reboot",  "",         true},
    {"force_stop", "button",  " Force Stop", "mdi:power-plug-off",    "destroy", "",         false},
}};
// clang-format on

// Metrics whose members are known only when read, one set of readings each: the topic of a
// reading is <name>/<member>/<reading> under UnRAID/<host>/, its identifier
// <host>_<name>_<member>_<reading>, its label "<host> <family label> <member><reading's label>",
// which no flat metric's label can match. A member's
// name outside A-Z, a-z, 0-9, '_' and '-' has each other character replaced by '_' in topics and
// identifiers.
struct Family {
  std::string_view name;
  std::string_view label;    // before each member's name in the entities' names
  std::string_view subject;  // for the family's own fault
  std::string_view section;
  std::string_view key;  // an optional switch
  Cycle cycle;
  MembersFn Sources::*source;
  std::span<const FamilyReading> readings;
  std::span<const FamilyControl> controls;  // for the members the owner names
};

// clang-format off
inline constexpr std::array<Family, 5> families{{
//   name         label        subject              section    key           cycle  members                  readings            controls
    {"disk",      "Disk",      "Unraid disks",      "UNRAID",  "disks",      m2,    &Sources::disk_slots,    disk_readings,      {}},
    {"container", "Container", "Docker containers", "DOCKER",  "containers", m2,    &Sources::containers,    container_readings, container_controls},
    {"vm",        "VM",        "Virtual machines",  "VMS",     "vms",        m2,    &Sources::vms,           vm_readings,        vm_controls},
    {"share",     "Share",     "Unraid shares",     "UNRAID",  "shares",     m2,    &Sources::shares,        share_readings,     {}},
    {"zfs_pool",  "ZFS Pool",  "ZFS pools",         "UNRAID",  "zfs",        m2,    &Sources::zfs_pools,     zfs_pool_readings,  {}},
}};
// clang-format on

// The metric named `name`, or nullptr.
constexpr const Metric* find_metric(std::string_view name) {
  for (const Metric& m : metrics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The family named `name`, or nullptr.
constexpr const Family* find_family(std::string_view name) {
  for (const Family& f : families) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// The sections of the banner's switches, in its order.
inline constexpr std::array<std::string_view, 3> banner_sections{"USAGE", "TEMPERATURE", "STATS"};

}  // namespace ombrin::publish
