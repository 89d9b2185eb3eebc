/*
 * Turns changes in a few watched folders into MQTT publications between the two-minute cycles.
 * wait_until sleeps in poll on one inotify descriptor; when it wakes, take_events empties the
 * descriptor, sends new notifications at once and marks rewritten state files as due, and the loop
 * then publishes the metrics of those whose time has come. The notification sets, the count and
 * the watches are used under mutex_, which wait_until lets go before publish_part, since
 * publishing the count comes back through unread_count, which locks it again. Without inotify,
 * each cycle's look at the folder does the work alone.
 */
#include "publish/state_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "config/utf8.hpp"
#include "mqtt/payload.hpp"
#include "publish/diagnostic.hpp"
#include "readings/host/network.hpp"

namespace ombrin::publish {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view event_metric = "notification";
constexpr std::string_view count_metric = "notifications_unread";

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD: Home Assistant's JSON
// reader refuses the lone surrogates that would otherwise stand for them.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    // The loop has no step of its own: it ends because next_code_point moves `i` on, even past a
    // byte it turns down.
    if (config::next_code_point(text, i)) {
      out.append(text.substr(start, i - start));
    } else {
      out += "\xef\xbf\xbd";
    }
  }
  return out;
}

void append_field(std::string& out, std::string_view key, std::string_view value) {
  // The caller starts `out` with "{", so a size of 1 means no field yet and no comma. Keys are
  // literals here; values come from files, hence valid_utf8 for them.
  if (out.size() > 1) out += ", ";
  out += '"';
  append_json_string(out, key);
  out += "\": \"";
  append_json_string(out, valid_utf8(value));
  out += '"';
}

bool known_importance(std::string_view word) {
  for (const std::string_view t : notification_types) {
    if (t == word) return true;
  }
  return false;
}

}  // namespace

// `type` is passed apart from `n` because send_event may have put "normal" in place of the file's
// own importance.
std::string notification_json(const readings::Notification& n, std::string_view type) {
  std::string out = "{";
  append_field(out, "event_type", type);
  append_field(out, "event", n.event);
  append_field(out, "subject", n.subject);
  append_field(out, "description", n.description);
  append_field(out, "link", n.link);
  // A time that cannot be converted gives an empty string, so the field is present in every
  // payload.
  append_field(out, "timestamp", readings::iso_8601_utc(n.timestamp).value_or(""));
  out += '}';
  return out;
}

StateWatch::StateWatch(EventSink sink, WatchSettings settings)
    : sink_(std::move(sink)), settings_(std::move(settings)) {
  var_.on = settings_.watch_var;
  disks_.on = settings_.watch_disks;
  shares_.on = settings_.watch_shares;
  parity_.on = settings_.watch_parity;
  if (parity_.on) {
    const std::size_t slash = settings_.parity_log.rfind('/');
    // The folder is watched rather than the file, so the path is split: "/logs/p.log" gives
    // "/logs" and "p.log", "p.log" gives "." and "p.log", and "/p.log" first gives an empty
    // folder, made "/" below.
    parity_dir_ = slash == std::string::npos ? "." : settings_.parity_log.substr(0, slash);
    if (parity_dir_.empty()) parity_dir_ = "/";
    parity_name_ = settings_.parity_log.substr(slash == std::string::npos ? 0 : slash + 1);
    // Points into parity_name_, which must therefore not change afterwards; the class cannot be
    // copied, so the pointer stays good.
    parity_.name = parity_name_.c_str();
  }
  // Non-blocking, so that take_events can read until nothing is left without hanging while it
  // holds the mutex.
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    say(std::string("cannot watch Unraid's files (inotify): ") + std::strerror(errno) +
        "; changes are published with the two-minute cycle");
  }
  std::lock_guard lock(mutex_);
  watch_unread();
  watch_state();
}

StateWatch::~StateWatch() {
  if (fd_ >= 0) ::close(fd_);
}

void StateWatch::watch_unread() {
  // Watching and counting succeed or fail separately: a folder can be counted though the kernel
  // refused its watch, and each later call then tries the watch again.
  if (!settings_.notifications || (seeded_ && unread_wd_ >= 0)) return;
  const std::string unread = settings_.notifications_dir + "/unread";
  if (fd_ >= 0 && unread_wd_ < 0) {
    // Should the kernel refuse the watch (its limit), the folder is still looked at each cycle.
    unread_wd_ = ::inotify_add_watch(fd_, unread.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (unread_wd_ < 0 && errno != ENOENT && errno != ENOTDIR && said_.insert("unwatched").second) {
      say("cannot watch " + printable(unread) + ": " + std::strerror(errno) +
          "; it is looked at every two minutes");
    }
  }
  if (seeded_) return;
  std::string why;
  // Listed after the watch is placed: a file that arrives in between is reported by the kernel,
  // and if it was listed as well, known_ keeps it from being sent.
  const auto names = readings::notification_files(unread, why);
  if (!names) {
    folder_gone(why);
    return;
  }
  if (parent_wd_ >= 0) ::inotify_rm_watch(fd_, parent_wd_);
  parent_wd_ = -1;
  seeded_ = true;
  // What is there when the watch begins is counted, not sent; a file not yet whole is sent once
  // it is.
  known_.clear();
  present_.clear();
  for (const std::string& name : *names) {
    bool refused = false;
    // A file that cannot be parsed yet is left out of known_ but still counted, so take sends it
    // once it reads whole.
    if (readings::read_notification(unread + "/" + name, why, &refused)) known_.insert(name);
    if (refused) {
      refuse(name, why);
    } else {
      present_.insert(name);
    }
  }
  count_ = readings::Reading::of(static_cast<long long>(present_.size()));
}

void StateWatch::folder_gone(const std::string& why) {
  // Removing the watch makes the kernel queue an IN_IGNORED for the old descriptor; with
  // unread_wd_ at -1, take_events no longer matches it.
  if (unread_wd_ >= 0) ::inotify_rm_watch(fd_, unread_wd_);
  unread_wd_ = -1;
  seeded_ = false;
  known_.clear();
  // The folder's parent tells when it comes back.
  if (fd_ >= 0 && parent_wd_ < 0) {
    parent_wd_ = ::inotify_add_watch(fd_, settings_.notifications_dir.c_str(),
                                     IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  }
  // Absent, not zero: a folder that cannot be read says nothing about how many notifications there
  // are.
  count_ = readings::Reading::absent(why);
}

void StateWatch::watch_state() {
  // The history is appended to, on the flash drive, far from the state files.
  if (fd_ >= 0 && parity_wd_ < 0 && parity_.on) {
    parity_wd_ =
        ::inotify_add_watch(fd_, parity_dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
  }
  if (fd_ < 0 || state_wd_ >= 0 || !(var_.on || disks_.on || shares_.on)) return;
  // For a folder already watched, inotify returns the same descriptor and replaces its mask. The
  // mask here is the same as the parity watch's, so sharing a folder loses no events.
  state_wd_ = ::inotify_add_watch(fd_, settings_.state_dir.c_str(),
                                  IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
}

void StateWatch::refuse(const std::string& name, const std::string& why) {
  if (said_files_.insert(name).second) {
    say("notification " + printable(name) + ": refused: " + printable(why));
  }
}

void StateWatch::rescan(bool at_cycle) {
  if (!settings_.notifications) return;
  if (!seeded_) {
    // Still gone, or back: what it holds now is counted, not sent.
    watch_unread();
    return;
  }
  watch_unread();
  const std::string unread = settings_.notifications_dir + "/unread";
  std::string why;
  const auto names = readings::notification_files(unread, why);
  if (!names) {
    folder_gone(why);
    return;
  }
  const std::set<std::string> now(names->begin(), names->end());
  const auto gone = [&now](const std::string& name) { return !now.contains(name); };
  // Names no longer in the folder are dropped before the rest are taken, so that a later file
  // under the same name counts as new.
  std::erase_if(known_, gone);
  std::erase_if(said_files_, gone);
  std::erase_if(present_, gone);
  for (const std::string& name : *names) take(name, at_cycle);
}

void StateWatch::take(const std::string& name, bool at_cycle) {
  // One file can be reported several times, as when it is closed after writing twice; a known name
  // is counted but not sent again.
  if (known_.contains(name)) {
    present_.insert(name);
    count_ = readings::Reading::of(static_cast<long long>(present_.size()));
    return;
  }
  std::string why;
  bool refused = false;
  const auto n =
      readings::read_notification(settings_.notifications_dir + "/unread/" + name, why, &refused);
  if (refused) {
    // A refused file leaves the count, even if it was counted while it was still readable as a
    // candidate.
    present_.erase(name);
    refuse(name, why);
  } else {
    present_.insert(name);
    if (n) {
      send_event(*n, name);
      // Known whatever the client answered, so a file gives at most one event while it stays in
      // unread/.
      known_.insert(name);
    } else if (at_cycle && said_files_.insert(name).second) {
      // Between cycles a file may still be on its way; by the cycle it is said.
      say("notification " + printable(name) + ": not sent: " + printable(why));
    }
  }
  count_ = readings::Reading::of(static_cast<long long>(present_.size()));
}

void StateWatch::forget(const std::string& name) {
  present_.erase(name);
  known_.erase(name);
  said_files_.erase(name);
  count_ = readings::Reading::of(static_cast<long long>(present_.size()));
}

void StateWatch::send_event(const readings::Notification& n, const std::string& file) {
  std::string type = n.importance;
  if (!known_importance(type)) {
    // The prefix keeps a file's own word from colliding with the other keys in said_, such as "too
    // many".
    if (said_.insert("importance " + type).second) {
      say("notification " + printable(file) + ": importance '" + printable(type) +
          "' is none of normal, warning and alert: sent as normal");
    }
    type = "normal";
  }
  if (sink_.documents) {
    sink_.client->publish_document(
        sink_.topics.discovery_topic(event_metric, Kind::event),
        config_json(sink_.topics.hostname, event_metric, sink_.discovery));
  }
  if (!sink_.client->publish_event(sink_.topics.state_topic(event_metric),
                                   notification_json(n, type))) {
    if (said_.insert("too many").second) {
      say("notification " + printable(file) + ": " + std::to_string(Outbox::most_events) +
          " events, or " + std::to_string(Outbox::most_event_bytes >> 20) +
          " MiB of them, already wait for the broker: dropped");
    }
  } else {
    // Room again: the next time the queue fills, it is said anew.
    said_.erase("too many");
  }
}

readings::Reading StateWatch::unread_count() {
  std::lock_guard lock(mutex_);
  // Publishing a change just seen: the count is that of the look that saw it.
  if (!publishing_change_) rescan(true);
  sink_.client->flush();
  return count_;
}

bool StateWatch::take_events() {
  bool unread_changed = false;
  bool look_again = false;
  const auto due_now = [this](Followed& f) {
    if (!f.on) return;
    const auto now = Clock::now();
    // With a spacing of 10 s and a last publication at 100 s, a rewrite at 103 s is due at 110 s,
    // another at 105 s leaves that as it is, and one at 112 s is due at once.
    if (!f.last || now - *f.last >= settings_.spacing) {
      f.due = now;
    } else if (!f.due) {
      f.due = *f.last + settings_.spacing;
    }
  };
  // A read returns whole events and fails if the buffer cannot hold the next one; 4096 bytes leave
  // room for the header and the longest file name.
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      inotify_event e{};
      // Copied out of the bytes rather than read through a cast pointer.
      std::memcpy(&e, buffer.data() + at, sizeof e);
      // The kernel pads the name with null bytes, which e.len includes, so the view ends at the
      // first null. It points into the buffer and is good until the next read.
      const std::string_view name =
          e.len > 0 ? std::string_view(buffer.data() + at + sizeof e) : std::string_view();
      at += sizeof e + e.len;
      if (e.mask & IN_Q_OVERFLOW) {
        // Events were lost: only a look at the whole folder tells what it holds.
        look_again = true;
        due_now(var_);
        due_now(disks_);
        due_now(shares_);
        due_now(parity_);
        continue;
      }
      if (e.wd == unread_wd_ && e.wd >= 0) {
        unread_changed = true;
        if (e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
          // A folder that was moved keeps its watch under its new name, so it is removed here;
          // after IN_IGNORED the kernel has already done so.
          if (!(e.mask & IN_IGNORED)) ::inotify_rm_watch(fd_, unread_wd_);
          unread_wd_ = -1;
          seeded_ = false;
          look_again = true;
        } else if (seeded_ && readings::is_notification_file(name)) {
          if (e.mask & (IN_DELETE | IN_MOVED_FROM)) {
            forget(std::string(name));
          } else {
            take(std::string(name), false);
          }
        }
      } else if (e.wd == parent_wd_ && e.wd >= 0) {
        if (name == "unread") look_again = true;
        if (e.mask & IN_IGNORED) parent_wd_ = -1;
      } else if (e.wd == state_wd_ && e.wd >= 0) {
        // At -1, the next wait_until has watch_state add the watch again.
        if (e.mask & IN_IGNORED) state_wd_ = -1;
        if (name == var_.name) due_now(var_);
        if (name == disks_.name) due_now(disks_);
        if (name == shares_.name) due_now(shares_);
      }
      // Apart from the chain: a history kept in the state folder shares its watch.
      if (e.wd == parity_wd_ && e.wd >= 0) {
        if (e.mask & IN_IGNORED) parity_wd_ = -1;
        if (name == parity_name_) due_now(parity_);
      }
    }
    // A burst goes to the client as it is read, so the events waiting never pile up.
    if (unread_changed) sink_.client->flush();
  }
  if (look_again) {
    // Done once the descriptor is empty, so one look covers however many events asked for it.
    rescan(false);
    unread_changed = true;
  }
  return unread_changed;
}

void StateWatch::wait_until(const Context& ctx, Clock::time_point deadline, CycleState& state) {
  {
    std::lock_guard lock(mutex_);
    watch_unread();
    watch_state();
  }
  if (fd_ < 0) {
    std::this_thread::sleep_until(deadline);
    return;
  }
  const Part var_part{[](const Metric& m) { return m.group == &array_group; },
                      [](const Family&) { return false; }};
  // The count of faulty disks goes out with the disk family, though var_part covers the rest of
  // the array's group.
  const Part disks_part{[](const Metric& m) { return m.name == "array_faulty_disks"; },
                        [](const Family& f) { return f.name == "disk"; }};
  const Part shares_part{[](const Metric&) { return false; },
                         [](const Family& f) { return f.name == "share"; }};
  const Part parity_part{[](const Metric& m) { return m.group == &parity_group; },
                         [](const Family&) { return false; }};
  const Part count_part{[](const Metric& m) { return m.name == count_metric; },
                        [](const Family&) { return false; }};
  for (;;) {
    auto until = deadline;
    for (const Followed* f : {&var_, &disks_, &shares_, &parity_}) {
      if (f->due && *f->due < until) until = *f->due;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Rounded up: with 0.4 ms left, rounding down would make poll return at once and the loop spin
    // until the time came.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd_, POLLIN, 0};
    // A due time already past gives a negative wait, which poll takes as no limit at all; hence
    // the floor of 0.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(wait, 0)));
    if (ready < 0 && errno != EINTR) {
      std::this_thread::sleep_until(deadline);
      break;
    }
    bool count_changed = false;
    if (ready > 0) {
      std::lock_guard lock(mutex_);
      // Payloads are compared, so one file gone and another arrived in the same batch leave the
      // count unpublished.
      const std::string before = payload(count_);
      if (take_events()) {
        count_changed = payload(count_) != before;
        sink_.client->flush();
      }
    }
    if (count_changed) {
      // Tells unread_count to return the count just found instead of scanning the folder again.
      publishing_change_ = true;
      publish_part(ctx, count_part, state);
      publishing_change_ = false;
    }
    for (Followed* f : {&var_, &disks_, &shares_, &parity_}) {
      if (!f->due || *f->due > Clock::now()) continue;
      // Cleared before publishing. A rewrite during the publication waits in the descriptor and
      // sets a new due time, spaced from the `last` taken here.
      f->due.reset();
      f->last = Clock::now();
      publish_part(ctx,
                   f == &var_      ? var_part
                   : f == &disks_  ? disks_part
                   : f == &shares_ ? shares_part
                                   : parity_part,
                   state);
    }
  }
  // The cycle that follows publishes all of it.
  for (Followed* f : {&var_, &disks_, &shares_, &parity_}) f->due.reset();
}

}  // namespace ombrin::publish
