/*
 * Reads the last finished parity operation from the end of the history file. ParityHistory::read
 * takes at most the last 64 KiB, parity_readings picks the last whole line, and parse_parity_line
 * splits it at '|' into date, duration, speed, exit code, errors and an optional action. The
 * result is kept with the file's modification time and size, and is given again while both stay
 * the same. A mutex guards that shared state.
 */
#include "readings/unraid/parity_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "readings/host/network.hpp"
#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

// The newest lines are at the end; a history of decades of operations fits many times over.
constexpr long long tail_read = 64 * 1024;

// The order matters: parse_date takes the month's number from its place in this list.
constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The line for a message: cut short, anything but printable ASCII shown as '?' (the history is
// ASCII; anything else there is not Unraid's).
std::string line_for_message(std::string_view line) {
  std::string out;
  for (const char c : line.substr(0, 60)) {
    // Bytes above ASCII become '?' whether char is signed (they are negative) or unsigned (they
    // are above 0x7F).
    out += c >= 0x20 && c < 0x7F ? c : '?';
  }
  if (line.size() > 60) out += "...";
  return out;
}

// Empty fields are kept, so that the later ones stay in their places: "a||b" gives three, and an
// empty line gives one empty field.
std::vector<std::string_view> split(std::string_view line, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = line.find(separator);
    out.push_back(line.substr(0, at));
    if (at == std::string_view::npos) return out;
    line.remove_prefix(at + 1);
  }
}

// The range is checked on the wide number, before the cast to int could change it.
std::optional<int> number_in(std::string_view s, int low, int high) {
  const auto v = to_integer(s);
  if (!v || *v < low || *v > high) return std::nullopt;
  return static_cast<int>(*v);
}

// `[YYYY] Mon D HH:MM:SS`.
bool parse_date(std::string_view text, ParityRecord& r) {
  std::vector<std::string_view> w;
  while (!(text = trim(text)).empty()) w.push_back(next_field(text));
  std::size_t i = 0;
  // Four words mean that a year comes first. With three, r.year is left untouched, and
  // parity_readings takes a year of 0 as "not given". On failure `r` may be partly filled, so the
  // caller must drop it.
  if (w.size() == 4) {
    const auto year = number_in(w[0], 1970, 9999);
    if (!year) return false;
    r.year = *year;
    i = 1;
  } else if (w.size() != 3) {
    return false;
  }
  const auto month = std::find(months.begin(), months.end(), w[i]);
  if (month == months.end()) return false;
  r.month = static_cast<int>(month - months.begin()) + 1;
  const auto day = number_in(w[i + 1], 1, 31);
  const std::vector<std::string_view> t = split(w[i + 2], ':');
  if (!day || t.size() != 3) return false;
  // A second of 60 is allowed, as in a leap second.
  const auto h = number_in(t[0], 0, 23), m = number_in(t[1], 0, 59), s = number_in(t[2], 0, 60);
  if (!h || !m || !s) return false;
  r.day = *day;
  r.hour = *h;
  r.minute = *m;
  r.second = *s;
  return true;
}

// Bytes per second, or a number and its unit as Unraid's web interface writes it ("200.7 MB/s").
std::optional<double> parse_speed(std::string_view s) {
  s = trim(s);
  // A plain integer is in bytes per second and comes back in MB/s: 200700000 gives 200.7. This has
  // to come first, as a bare number has no unit to look up.
  if (const auto bytes = to_integer(s)) {
    if (*bytes < 0) return std::nullopt;
    return static_cast<double>(*bytes) / 1e6;
  }
  const std::size_t blank = s.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto figure = to_real(s.substr(0, blank));
  const std::string_view unit = trim(s.substr(blank + 1));
  if (!figure || *figure < 0) return std::nullopt;
  static constexpr std::pair<std::string_view, double> units[] = {
      {"B/s", 1e-6}, {"KB/s", 1e-3}, {"MB/s", 1.0}, {"GB/s", 1e3}, {"TB/s", 1e6}};
  for (const auto& [name, scale] : units) {
    // The unit must match exactly, case included; the factor brings it to MB/s, so "1.5 GB/s"
    // gives 1500.
    if (unit == name) return *figure * scale;
  }
  return std::nullopt;
}

// Seconds since the epoch of a time of the server's clock; nullopt for a date that does not exist
// (29 February of another year).
std::optional<std::time_t> local_time(const ParityRecord& r, int year) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = r.month - 1;
  tm.tm_mday = r.day;
  tm.tm_hour = r.hour;
  tm.tm_min = r.minute;
  tm.tm_sec = r.second;
  // Lets mktime work out whether summer time was in force on that date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime does not refuse a date that does not exist but moves it on: 29 February 2023 becomes 1
  // March. A changed day or month gives that away.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != r.day || tm.tm_mon != r.month - 1) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

std::optional<ParityRecord> parse_parity_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> f = split(line, '|');
  // Five fields are required; the sixth, the action, is not in every line.
  if (f.size() < 5) return std::nullopt;
  ParityRecord r;
  if (!parse_date(f[0], r)) return std::nullopt;
  const auto duration = to_integer(trim(f[1]));
  const auto exit_code = to_integer(trim(f[3]));
  const auto errors = to_integer(trim(f[4]));
  if (!duration || *duration < 0 || !exit_code || !errors || *errors < 0) return std::nullopt;
  r.duration = *duration;
  // A speed that cannot be read does not spoil the line: it stays empty and is reported as absent.
  r.speed = parse_speed(f[2]);
  r.exit_code = *exit_code;
  r.errors = *errors;
  if (f.size() > 5) r.action = std::string(trim(f[5]));
  return r;
}

Readings parity_readings(std::string_view text, std::time_t modified) {
  Readings out;
  // A last line without its line break is still being written.
  const std::size_t whole = text.rfind('\n');
  text = whole == std::string_view::npos ? std::string_view() : text.substr(0, whole);
  // Strips blank lines from the end, one per turn. With no line break left, rfind gives npos, and
  // npos + 1 wraps to 0, so the test covers the whole text.
  while (!text.empty() && trim(text.substr(text.rfind('\n') + 1)).empty()) {
    const std::size_t at = text.rfind('\n');
    text = at == std::string_view::npos ? std::string_view() : text.substr(0, at);
  }
  static constexpr std::string_view names[] = {"parity_last_finished", "parity_last_duration",
                                               "parity_last_speed",    "parity_last_errors",
                                               "parity_last_result",   "parity_last_action"};
  if (text.empty()) {
    // No finished operation is not an error: the same names are given, all absent.
    for (const std::string_view name : names) out.values.emplace_back(name, Reading::absent());
    return out;
  }
  const std::size_t at = text.rfind('\n');
  const std::string_view line = at == std::string_view::npos ? text : text.substr(at + 1);
  const auto r = parse_parity_line(line);
  if (!r) {
    out.error =
        "its last line ('" + line_for_message(line) + "') is not a finished parity operation";
    return out;
  }

  std::optional<std::time_t> finished;
  if (r->year != 0) {
    finished = local_time(*r, r->year);
  } else {
    std::tm now{};
    ::localtime_r(&modified, &now);
    // Eight years back reach a 29 February.
    for (int year = now.tm_year + 1900; year >= now.tm_year + 1900 - 8 && !finished; --year) {
      const auto t = local_time(*r, year);
      if (t && *t <= modified) finished = t;
    }
  }
  const auto iso = finished ? iso_8601_utc(*finished) : std::nullopt;
  out.values.emplace_back(
      "parity_last_finished",
      iso ? Reading::text(*iso)
          : Reading::absent(r->year != 0 ? "its last line has a date that does not exist"
                                         : "its last line has a date without a year that falls "
                                           "after the file's modification time in every year"));
  out.values.emplace_back("parity_last_duration", Reading::of(r->duration));
  out.values.emplace_back("parity_last_speed",
                          r->speed ? Reading::of(round_one_decimal(*r->speed)) : Reading::absent());
  out.values.emplace_back("parity_last_errors", Reading::of(r->errors));
  if (r->exit_code == 0) {
    out.values.emplace_back("parity_last_result", Reading::text("ok"));
  } else if (r->exit_code == -4) {
    out.values.emplace_back("parity_last_result", Reading::text("cancelled"));
  } else {
    out.values.emplace_back(
        "parity_last_result",
        Reading{std::string("error"),
                "the last parity operation ended with exit code " + std::to_string(r->exit_code)});
  }
  out.values.emplace_back("parity_last_action",
                          r->action.empty() ? Reading::absent() : Reading::text(r->action));
  return out;
}

Readings ParityHistory::read() {
  // Held through the file access too, so that two callers cannot mix their `seen_` and `last_`.
  std::lock_guard lock(mutex_);
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    // Forgets the remembered state, so that a file that comes back is read anew even with the same
    // time and size.
    seen_.reset();
    // Before the first operation ever finishes, there is no history.
    if (error == ENOENT) return parity_readings("", 0);
    return Readings{{}, path_ + ": " + std::strerror(error)};
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    seen_.reset();
    return Readings{{}, path_ + ": not a regular file"};
  }
  const auto key = std::make_pair(st.st_mtim, static_cast<long long>(st.st_size));
  // Both parts of the time and the size must match. An unchanged file gives the kept result again,
  // an error about its last line included.
  if (seen_ && seen_->first.tv_sec == key.first.tv_sec &&
      seen_->first.tv_nsec == key.first.tv_nsec && seen_->second == key.second) {
    ::close(fd);
    return last_;
  }
  // A file of 100000 bytes is read from 34464 on, a smaller one from 0.
  const long long from = std::max(0LL, key.second - tail_read);
  std::string text(static_cast<std::size_t>(key.second - from), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got,
                              static_cast<off_t>(from + static_cast<long long>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      seen_.reset();
      return Readings{{}, path_ + ": " + std::strerror(error)};
    }
    // The file became shorter since fstat; the resize below drops the unfilled rest of the buffer.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  std::string_view view(text);
  // Read from the middle of the file: its first line may be a part of one.
  if (from > 0) view.remove_prefix(std::min(view.size(), view.find('\n') + 1));
  last_ = parity_readings(view, st.st_mtim.tv_sec);
  if (!last_.error.empty()) last_.error = path_ + ": " + last_.error;
  // Set only once `last_` holds the new result, so the key always belongs to what is kept.
  seen_ = key;
  return last_;
}

}  // namespace ombrin::readings
