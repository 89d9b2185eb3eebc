#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrin::readings {

// Where Unraid keeps its notifications: `unread/` holds one file per notification not yet marked
// read, `archive/` those kept after.
inline constexpr std::string_view notifications_default_dir = "/tmp/notifications";

// A notification file is a few lines; anything larger is not one.
inline constexpr std::size_t largest_notification = 64 * 1024;

// One of Unraid's notifications as its file gives it.
struct Notification {
  long long timestamp = 0;  // seconds since 1970, UTC
  std::string event, subject, description, importance, link;
};

// Parses a notification file: `key=value` lines, quoted (Unraid 7.2.1 and later, with backslash
// escapes) or bare (before). nullopt with the cause in `why` for a file that is not whole yet:
// its last line without its newline, or no importance; or that is not a notification (no
// timestamp). A description or link that is missing is empty.
std::optional<Notification> parse_notification(std::string_view text, std::string& why);

// Reads and parses the notification at `path`, bounded to largest_notification. A symbolic link,
// or anything but a regular file, is not opened: nullopt, and `refused` set where given.
std::optional<Notification> read_notification(const std::string& path, std::string& why,
                                              bool* refused = nullptr);

// Whether `name` is a notification's file name.
bool is_notification_file(std::string_view name);

// The notification files of `dir`, sorted; nullopt with the cause in `why` when the folder cannot
// be read.
std::optional<std::vector<std::string>> notification_files(const std::string& dir,
                                                           std::string& why);

}  // namespace ombrin::readings
