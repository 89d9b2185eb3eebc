#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "home_assistant/discovery.hpp"
#include "mqtt/mqtt_client.hpp"
#include "publish/workers.hpp"
#include "readings/reading.hpp"
#include "readings/unraid/notifications.hpp"

namespace ombrin::publish {

struct WatchSettings {
  // Unread notifications counted, and each new one sent as an event.
  bool notifications = false;
  std::string notifications_dir{readings::notifications_default_dir};
  // The array's readings again when var.ini is rewritten, and the disks' when disks.ini is.
  bool watch_var = false;
  bool watch_disks = false;
  std::string state_dir;
  // The shares' readings again when shares.ini is rewritten; the last parity operation's when a
  // line is added to the parity history at `parity_log`.
  bool watch_shares = false;
  bool watch_parity = false;
  std::string parity_log;
  // The least time between two such publications for one file.
  std::chrono::milliseconds spacing = std::chrono::seconds(10);
};

// The payload of the notification event: its type and the notification's fields, the time in
// ISO 8601, UTC.
std::string notification_json(const readings::Notification& n, std::string_view type);

// Where the events go, and their entity's document.
struct EventSink {
  Publisher* client = nullptr;
  Topics topics;
  DiscoveryOptions discovery;
  // The entity's document before each event, as documents go before readings.
  bool documents = false;
};

// The folders that change between two-minute cycles, watched through one inotify descriptor that
// the two-minute worker waits on instead of sleeping: nothing wakes it while nothing changes.
class StateWatch {
 public:
  StateWatch(EventSink sink, WatchSettings settings);
  ~StateWatch();
  StateWatch(const StateWatch&) = delete;
  StateWatch& operator=(const StateWatch&) = delete;

  // The reading of notifications_unread: the notification files in unread/, after sending those
  // that are new and whole, and watching the folder again should it have gone.
  readings::Reading unread_count();

  // Until `deadline`: each new notification sent, the count again when it changes, and the
  // readings of a rewritten state file, through `ctx` and the worker's `state`.
  void wait_until(const Context& ctx, std::chrono::steady_clock::time_point deadline,
                  CycleState& state);

 private:
  struct Followed {
    const char* name;  // in state_dir
    bool on;
    std::optional<std::chrono::steady_clock::time_point> last, due;
  };

  // Watches unread/ where it is not watched; a folder seen anew is counted, its notifications
  // taken as sent.
  void watch_unread();
  // unread/ cannot be read: no count, and its parent watched for its return.
  void folder_gone(const std::string& why);
  void watch_state();
  // Looks at the whole of unread/: at the start, after the kernel's queue of events overflowed,
  // and at the two-minute look; `at_cycle` says a file that is not a notification, once.
  void rescan(bool at_cycle);
  // The file `name` of unread/, written or moved in: sent when new and whole.
  void take(const std::string& name, bool at_cycle);
  // The file `name` gone from unread/.
  void forget(const std::string& name);
  // Says once that `name` is not read: a symbolic link, or not a regular file.
  void refuse(const std::string& name, const std::string& why);
  void send_event(const readings::Notification& n, const std::string& file);
  // What the descriptor holds, each notification by its name: whether unread/ changed, and which
  // state files are due.
  bool take_events();

  EventSink sink_;
  WatchSettings settings_;
  std::mutex mutex_;  // the scan's state below
  int fd_ = -1;
  int unread_wd_ = -1, parent_wd_ = -1, state_wd_ = -1;
  bool seeded_ = false;               // known_ holds what unread/ held when first seen
  std::set<std::string> present_;     // the regular notification files in unread/, counted
  std::set<std::string> known_;       // the whole notifications in unread/, sent or there before
  std::set<std::string> said_;        // importances already said, and a full queue
  std::set<std::string> said_files_;  // files in unread/ said not to be notifications, or refused
  readings::Reading count_;
  bool publishing_change_ = false;  // the worker's own, as wait_until
  Followed var_{"var.ini", false, {}, {}};
  Followed disks_{"disks.ini", false, {}, {}};
  Followed shares_{"shares.ini", false, {}, {}};
  Followed parity_{"", false, {}, {}};  // named after the history's file
  std::string parity_dir_, parity_name_;
  int parity_wd_ = -1;
};

}  // namespace ombrin::publish
