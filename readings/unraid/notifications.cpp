/*
 * Lists the notification files of a folder and turns each into a Notification. A path goes through
 * read_regular_file, which bounds its size and refuses links, and the text then goes to
 * parse_notification, which shares its line format with the state files. A file that is not whole
 * gives no notification, only a cause.
 */
#include "readings/unraid/notifications.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readings/text.hpp"
#include "readings/unraid/emhttp.hpp"

namespace ombrin::readings {

std::optional<Notification> parse_notification(std::string_view text, std::string& why) {
  // Unraid writes the whole file at once, every line ended; a reader that comes in between sees
  // a last line without its end.
  if (!text.empty() && text.back() != '\n') {
    why = "its last line is not ended (still being written?)";
    return std::nullopt;
  }
  // Bare values are allowed here, so a cut-off one would parse; the line-end test above has to
  // come first.
  const auto file = parse_state_file(text, why, true);
  if (!file) return std::nullopt;
  // Keys below a section header, if there are any, are not looked at.
  const StateSection& s = file->sections.front();
  const std::string* timestamp = s.find("timestamp");
  const auto seconds = timestamp != nullptr ? to_integer(*timestamp) : std::nullopt;
  if (!seconds) {
    why = "no timestamp";
    return std::nullopt;
  }
  const std::string* importance = s.find("importance");
  if (importance == nullptr) {
    why = "no importance (still being written?)";
    return std::nullopt;
  }
  Notification n;
  n.timestamp = *seconds;
  n.importance = *importance;
  // A missing key leaves the field empty and is no error.
  const auto take = [&s](std::string_view key, std::string& into) {
    if (const std::string* v = s.find(key)) into = *v;
  };
  take("event", n.event);
  take("subject", n.subject);
  take("description", n.description);
  take("link", n.link);
  return n;
}

std::optional<Notification> read_notification(const std::string& path, std::string& why,
                                              bool* refused) {
  bool not_regular = false;
  const auto text = read_regular_file(path, largest_notification, why, not_regular);
  // Set before the return below, so the caller learns of a refusal along with the failure.
  if (refused != nullptr) *refused = not_regular;
  if (!text) return std::nullopt;
  std::string fault;
  auto n = parse_notification(*text, fault);
  if (!n) why = path + ": " + fault;
  return n;
}

bool is_notification_file(std::string_view name) {
  // The suffix alone has 7 characters, so something must stand before it.
  return name.size() > 7 && name.ends_with(".notify") && !name.starts_with('.');
}

std::optional<std::vector<std::string>> notification_files(const std::string& dir,
                                                           std::string& why) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    why = dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (is_notification_file(e->d_name)) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ombrin::readings
