/*
 * Turns emhttp's state files into readings for the array, its disk slots and its shares. A file is
 * read up to a size limit, parsed into sections, checked for a missing end where it lists disks or
 * shares, and only then turned into readings. The functions that take a StateFile touch no disk;
 * the read_ functions open the files and put the path before the cause of a failure. Section 0 of
 * a parsed file is the unnamed one, so named slots and shares start at index 1, and the checks for
 * a half-written file count on that.
 */
#include "readings/unraid/emhttp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

// Far above what a server of many disks writes; a larger file is not one of these.
constexpr std::size_t largest_state_file = 1 << 20;

// The line for a message, cut short; what it holds is made printable where it is said.
std::string shown(std::string_view line) {
  // The limit counts bytes: a line of 75 gives its first 60 and "...", while one of exactly 60
  // comes back unchanged.
  std::string out(line.substr(0, 60));
  if (line.size() > 60) out += "...";
  return out;
}

// The text between the quotes of `"value"`, or nullopt.
std::optional<std::string_view> quoted(std::string_view s) {
  // The length test keeps a lone quote from passing as both the opening and the closing one, and
  // keeps front() and back() off an empty text. `""` is valid and gives an empty value.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  return s.substr(1, s.size() - 2);
}

// The value of a quoted `inner`, its backslash escapes undone as Unraid's reader undoes them;
// nullopt when its closing quote is itself escaped, as in a line cut off after `\"`.
std::optional<std::string> unescaped(std::string_view inner) {
  // Counts the backslashes at the very end. Two of them are one escaped backslash and leave the
  // closing quote alone; with an odd number, the last one escapes that quote, so the value has no
  // end.
  std::size_t trailing = 0;
  while (trailing < inner.size() && inner[inner.size() - 1 - trailing] == '\\') ++trailing;
  if (trailing % 2 == 1) return std::nullopt;
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // The character after a backslash is kept as it stands, whatever it is: `\"` gives a quote,
    // and `\n` gives the letter n, not a line break.
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out += inner[i];
  }
  return out;
}

// A missing key and a value that is not an integer both give nullopt. Callers that must tell the
// two apart also ask find(), as disk_slots does for fsUsed and spundown.
std::optional<long long> whole(const StateSection& s, std::string_view key) {
  const std::string* v = s.find(key);
  return v != nullptr ? to_integer(*v) : std::nullopt;
}

// The views own nothing: the text behind `s` must outlive the list. Trimming before each field
// means that a blank end adds no empty word.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  while (!(s = trim(s)).empty()) out.push_back(next_field(s));
  return out;
}

// What mdResyncAction names: "check P" a parity check, "check" alone a read check, "recon P Q"
// a parity sync, "recon D5" a data rebuild, "clear" a disk clear.
std::optional<std::string> operation_of(std::string_view action) {
  // An empty or blank action gives nullopt just as an unknown first word does, and this test is
  // what makes w[0] valid below.
  const std::vector<std::string_view> w = words(action);
  if (w.empty()) return std::nullopt;
  // Only the presence of a second word counts here; which word it is makes no difference.
  if (w[0] == "check") return w.size() > 1 ? "parity-check" : "read-check";
  if (w[0] == "recon") {
    // Starts false for "recon" alone, which therefore counts as a data rebuild. One word other
    // than P or Q is enough to clear it: "recon P D5" is a data rebuild too.
    bool parity_only = w.size() > 1;
    for (std::size_t i = 1; i < w.size(); ++i)
      parity_only = parity_only && (w[i] == "P" || w[i] == "Q");
    return parity_only ? "parity-sync" : "data-rebuild";
  }
  if (w[0] == "clear") return "disk-clear";
  return std::nullopt;
}

// A slot with a disk assigned to it, whether or not the disk is there.
bool assigned(const StateSection& s) {
  // Either key is enough. A missing disk has an empty device but may still have its idSb, and it
  // is through that key that it stays counted and listed.
  const std::string* device = s.find("device");
  const std::string* id = s.find("idSb");
  return (device != nullptr && !device->empty()) || (id != nullptr && !id->empty());
}

// Stands in for a count or size below zero: the reading becomes absent and carries the number in
// its cause, so that no impossible value is passed on.
Reading negative(std::string_view file, std::string_view key, long long value) {
  return Reading::absent(std::string(file) + " gives a negative " + std::string(key) + ": " +
                         std::to_string(value));
}

// The caller must make sure that `whole_amount` is above zero, as nothing here guards the
// division. A part of 1 in 3 gives 33.3.
Reading per_cent(double part, double whole_amount) {
  return Reading::of(round_one_decimal(part / whole_amount * 100.0));
}

}  // namespace

// Searches from the back, so the first match is the line written last. The pointer leads into
// `values` and is no longer valid once that vector changes or the section is gone.
const std::string* StateSection::find(std::string_view key) const {
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Takes one line off the front of `text` per turn and adds it to the newest section. The first bad
// line ends the parse, and what was gathered until then is dropped.
std::optional<StateFile> parse_state_file(std::string_view text, std::string& why,
                                          bool bare_values) {
  StateFile file;
  // The unnamed section exists before any line is read, even for an empty text. Without it,
  // sections.back() below and sections.front() in the callers would have nothing to refer to.
  file.sections.emplace_back();
  std::size_t number = 0;
  while (!text.empty()) {
    // Counted before blank lines are skipped, so the number in a message is the line's real place
    // in the file.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line break, `end` is npos: the line above took all that was left, and the empty
    // text ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) continue;
    // Holds `line` by reference, so the message shows the line as it is when the lambda is called,
    // without its '\r'.
    const auto bad = [&] {
      why = "line " + std::to_string(number) + " ('" + shown(line) + "') is not key=\"value\"";
      return std::nullopt;
    };
    if (line.front() == '[') {
      // Also refuses a line of a single `[`, which makes the subtraction of 2 below valid: the
      // line has at least two characters from here on.
      if (line.back() != ']') return bad();
      std::string_view name = line.substr(1, line.size() - 2);
      // Both `["disk1"]` and `[disk1]` give the name disk1. Backslashes in a name are kept, and a
      // name given twice opens a second section.
      if (const auto inner = quoted(name)) name = *inner;
      file.sections.push_back(StateSection{std::string(name), {}});
      continue;
    }
    // Splits at the first '=', so a value may hold more of them: `a="b=c"` gives the key a and the
    // value b=c.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return bad();
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view raw = trim(line.substr(eq + 1));
    std::optional<std::string> value;
    if (const auto inner = quoted(raw)) {
      value = unescaped(*inner);
    } else if (bare_values && !raw.starts_with('"')) {
      value = std::string(raw);
    }
    if (key.empty() || !value) return bad();
    file.sections.back().values.emplace_back(std::string(key), std::move(*value));
  }
  return file;
}

// Each name is added on every path, as an absent reading where the file gives no usable value, so
// the list has the same names in the same order whatever var.ini holds.
Readings array_readings(const StateFile& var, Reading faulty) {
  Readings out;
  // Only lines before any section header are looked at. The parser makes sure that this section
  // exists; a StateFile built by hand needs one too.
  const StateSection& s = var.sections.front();
  const auto missing = [](std::string_view key) {
    return Reading::absent("var.ini has no whole number for " + std::string(key));
  };

  if (const std::string* state = s.find("mdState"); state != nullptr && !state->empty()) {
    out.values.emplace_back("array_state", Reading::text(*state));
  } else {
    out.values.emplace_back("array_state", Reading::absent("var.ini has no mdState"));
  }
  out.values.emplace_back("array_faulty_disks", std::move(faulty));

  // The position decides the three parity readings: without it all are absent, at zero or below
  // the array is idle and the other resync keys are not consulted, and above zero an operation is
  // under way.
  const auto pos = whole(s, "mdResyncPos");
  const auto size = whole(s, "mdResyncSize");
  const auto dt = whole(s, "mdResyncDt");
  if (!pos) {
    for (const char* name : {"parity_operation", "parity_status", "parity_progress"}) {
      out.values.emplace_back(name, missing("mdResyncPos"));
    }
  } else if (*pos <= 0) {
    out.values.emplace_back("parity_operation", Reading::text("none"));
    out.values.emplace_back("parity_status", Reading::text("idle"));
    out.values.emplace_back("parity_progress", Reading::of(0.0));
  } else {
    const std::string* action = s.find("mdResyncAction");
    // A missing key and an unknown word both end as an absent operation; the message shows '' for
    // the missing key. Status and progress below do not depend on it.
    const auto operation = action != nullptr ? operation_of(*action) : std::nullopt;
    out.values.emplace_back(
        "parity_operation",
        operation ? Reading::text(*operation)
                  : Reading::absent("var.ini names an unknown operation in mdResyncAction: '" +
                                    shown(action != nullptr ? *action : "") + "'"));
    // With a position above zero, an mdResyncDt of zero or less means paused, not idle.
    out.values.emplace_back("parity_status", !dt ? missing("mdResyncDt")
                                                 : Reading::text(*dt > 0 ? "running" : "paused"));
    // Stays as it is when the size is missing, zero or negative, which also keeps zero out of the
    // division. A position of 250 in a size of 1000 gives 25.0; one equal to the size gives 100.0.
    Reading progress = missing("mdResyncSize");
    if (size && *size > 0 && *pos > *size) {
      progress = Reading::absent("var.ini gives an mdResyncPos of " + std::to_string(*pos) +
                                 ", beyond its mdResyncSize of " + std::to_string(*size));
    } else if (size && *size > 0) {
      progress = per_cent(static_cast<double>(*pos), static_cast<double>(*size));
    }
    out.values.emplace_back("parity_progress", std::move(progress));
  }

  // Three outcomes: no whole number and a negative one are absent with different causes, while
  // zero is a proper reading.
  const auto errors = whole(s, "sbSyncErrs");
  out.values.emplace_back("parity_errors", !errors ? missing("sbSyncErrs")
                                           : *errors < 0
                                               ? negative("var.ini", "sbSyncErrs", *errors)
                                               : Reading::of(*errors));

  const std::string* version = s.find("version");
  out.values.emplace_back("unraid_version", version != nullptr && !version->empty()
                                                ? Reading::text(*version)
                                                : Reading::absent("var.ini has no version"));
  // emhttp writes "yes" or "no"; anything else is not taken for either.
  const auto yes_no = [&s](std::string_view key) {
    const std::string* v = s.find(key);
    if (v != nullptr && (*v == "yes" || *v == "no"))
      return Reading::text(*v == "yes" ? "ON" : "OFF");
    return Reading::absent("var.ini has no yes or no for " + std::string(key));
  };
  out.values.emplace_back("mover_active", yes_no("shareMoverActive"));
  out.values.emplace_back("safe_mode", yes_no("safeMode"));
  const auto unmountable = whole(s, "fsNumUnmountable");
  out.values.emplace_back("unmountable_disks",
                          !unmountable       ? missing("fsNumUnmountable")
                          : *unmountable < 0 ? negative("var.ini", "fsNumUnmountable", *unmountable)
                                             : Reading::of(*unmountable));
  return out;
}

Reading faulty_disks(const StateFile& disks) {
  // What the web interface shows as a disk in trouble: disabled or emulated, invalid, not the disk
  // the array expects, or missing.
  static constexpr std::string_view faults[] = {"DISK_DSBL",  "DISK_NP_DSBL",  "DISK_INVALID",
                                                "DISK_WRONG", "DISK_DSBL_NEW", "DISK_NP_MISSING"};
  long long count = 0;
  // The unnamed section is walked too, but it drops out below unless it holds a type and a status
  // of its own.
  for (const StateSection& s : disks.sections) {
    const std::string* type = s.find("type");
    const std::string* status = s.find("status");
    if (type == nullptr || (*type != "Parity" && *type != "Data") || status == nullptr) continue;
    // An unassigned slot is left out even when its status is in the list, so an array without a
    // second parity disk does not count as faulty.
    if (!assigned(s)) continue;
    // The comparison adds 0 or 1, so a slot counts once at most. The match is exact: a status not
    // in the list adds nothing.
    count += std::find(std::begin(faults), std::end(faults), *status) != std::end(faults);
  }
  return Reading::of(count);
}

std::vector<Member> disk_slots(const StateFile& disks) {
  std::vector<Member> out;
  for (const StateSection& s : disks.sections) {
    const std::string* status = s.find("status");
    // DISK_NP is compared as a whole word, so DISK_NP_MISSING and DISK_NP_DSBL pass and their
    // slots are listed when assigned.
    if (status == nullptr || *status == "DISK_NP" || !assigned(s)) continue;
    const std::string* name = s.find("name");
    // The `name` key goes before the section's own name. With neither, as can happen in the
    // unnamed section, the slot is skipped, since a member needs a name.
    Member slot{name != nullptr && !name->empty() ? *name : s.name, {}};
    if (slot.name.empty()) continue;
    const std::string* type = s.find("type");
    // A boot device gets neither temperature nor spinning, but still gets its usage. A slot
    // without a type is treated as an ordinary disk.
    const bool boot = type != nullptr && (*type == "Flash" || *type == "Boot");
    const std::string* device = s.find("device");
    // A disk the array expects and cannot find: nothing to measure, but its status matters most.
    const bool there = device != nullptr && !device->empty();

    if (there && !boot) {
      const std::string* temp = s.find("temp");
      const auto degrees = temp != nullptr ? to_integer(*temp) : std::nullopt;
      // "*": spun down, or no sensor.
      slot.values.emplace_back("temperature", !degrees ? Reading::absent()
                                              : *degrees < 0
                                                  ? negative("disks.ini", "temp", *degrees)
                                                  : Reading::of(*degrees));
    }
    if (there) {
      const auto free = whole(s, "fsFree");
      auto used = whole(s, "fsUsed");
      // Before Unraid 6.10 the file had no fsUsed, and the web interface showed fsSize - fsFree.
      if (!used && s.find("fsUsed") == nullptr) {
        const auto size = whole(s, "fsSize");
        if (size && free && *size >= *free) used = *size - *free;
      }
      // The sum is made in double because two large long long values could overflow, and it must
      // be above zero as it becomes the divisor. 600 used and 400 free give 60.0; when the test
      // fails, usage is left out, not reported as absent.
      if (used && free && *used >= 0 && *free >= 0 && *used + static_cast<double>(*free) > 0) {
        slot.values.emplace_back(
            "usage", per_cent(static_cast<double>(*used), *used + static_cast<double>(*free)));
      }
    }
    // A USB flash device says it rotates.
    if (there && !boot && whole(s, "rotational") == 1) {
      const auto down = whole(s, "spundown");
      const std::string* color = s.find("color");
      if (down) {
        // The number goes before the colour. The colour is used only when the key is missing, so a
        // spundown that is not a number ends as absent below.
        slot.values.emplace_back("spinning", Reading::text(*down == 0 ? "ON" : "OFF"));
      } else if (s.find("spundown") == nullptr && color != nullptr && !color->empty()) {
        // Before Unraid 6.10: a blinking colour is a spun-down disk, as the web interface drew it.
        slot.values.emplace_back(
            "spinning", Reading::text(color->find("blink") == std::string::npos ? "ON" : "OFF"));
      } else {
        slot.values.emplace_back("spinning", Reading::absent("disks.ini has no spundown"));
      }
    }
    // No reading at all where the slot has no such key; an absent one with its cause where the key
    // is there but its value cannot be used.
    if (s.find("numErrors") != nullptr) {
      const auto errors = whole(s, "numErrors");
      slot.values.emplace_back("errors", !errors
                                             ? Reading::absent("disks.ini has no whole number for "
                                                               "numErrors")
                                         : *errors < 0 ? negative("disks.ini", "numErrors", *errors)
                                                       : Reading::of(*errors));
    }
    slot.values.emplace_back("status", Reading::text(*status));
    out.push_back(std::move(slot));
  }
  return out;
}

std::string incomplete_disks_file(const StateFile& disks) {
  // One section is the unnamed one alone, so a file needs two to hold a slot.
  if (disks.sections.size() < 2) return "it holds no disk slot";
  // Only the last slot is checked: a file written from front to back and caught early lacks its
  // end, while the slots before it are whole.
  const StateSection& last = disks.sections.back();
  for (const char* key : {"device", "status"}) {
    // The key must exist, but its value may be empty: a slot without a disk also has an empty
    // device.
    if (last.find(key) == nullptr) {
      return "its last slot '" + shown(last.name) + "' has no " + key +
             ": the file may be cut short";
    }
  }
  return {};
}

Readings read_array(const std::string& dir) {
  Readings r;
  const auto var = read_state_file(dir, "var.ini", r.error);
  if (!var) return r;
  // An empty file parses without error. Without this test it would give a list of absent readings,
  // each with its own cause, instead of one error for the file.
  if (var->sections.size() == 1 && var->sections.front().values.empty()) {
    r.error = dir + "/var.ini: it is empty";
    return r;
  }
  std::string why;
  // Uses its own `why`, not r.error, so trouble with disks.ini costs one reading and leaves those
  // of var.ini standing.
  const auto disks = read_state_file(dir, "disks.ini", why);
  if (disks) why = incomplete_disks_file(*disks);
  // read_state_file fills `why` on each failure, with the path in it; the reason from
  // incomplete_disks_file still needs the path. An empty `why` therefore means that `disks` holds
  // a file and may be dereferenced.
  Reading faulty = !why.empty() ? Reading::absent(disks ? dir + "/disks.ini: " + why : why)
                                : faulty_disks(*disks);
  return array_readings(*var, std::move(faulty));
}

std::optional<std::vector<Member>> read_disk_slots(const std::string& dir, std::string& why) {
  const auto disks = read_state_file(dir, "disks.ini", why);
  if (!disks) return std::nullopt;
  // Refuses the whole list, because a slot missing from a cut-off file would look like a disk that
  // was taken away.
  if (const std::string half = incomplete_disks_file(*disks); !half.empty()) {
    why = dir + "/disks.ini: " + half;
    return std::nullopt;
  }
  return disk_slots(*disks);
}

std::vector<Member> share_members(const StateFile& shares) {
  std::vector<Member> out;
  // The file counts in KiB, and 1048576 of them make a GiB: 1572864 gives 1.5.
  constexpr double kib_per_gib = 1024.0 * 1024.0;
  for (const StateSection& s : shares.sections) {
    const std::string* name = s.find("name");
    Member share{name != nullptr && !name->empty() ? *name : s.name, {}};
    if (share.name.empty()) continue;
    const auto used = whole(s, "used");
    const auto free = whole(s, "free");
    // Leaves the reading out when the share lacks the key, and adds an absent one with its cause
    // when the value is negative or no whole number.
    const auto gib = [&](const char* key, const std::optional<long long>& kib) {
      if (s.find(key) == nullptr) return;
      share.values.emplace_back(
          key, !kib ? Reading::absent("shares.ini has no whole number for " + std::string(key) +
                                      " of share '" + shown(share.name) + "'")
               : *kib < 0
                   ? negative("shares.ini", key, *kib)
                   : Reading::of(round_one_decimal(static_cast<double>(*kib) / kib_per_gib)));
    };
    gib("used", used);
    gib("free", free);
    // Works on the KiB figures, not on the rounded GiB ones, so a small share still gets a correct
    // percentage. Adding in double avoids overflow, and the last test keeps zero out of the
    // division.
    if (used && free && *used >= 0 && *free >= 0 && *used + static_cast<double>(*free) > 0) {
      share.values.emplace_back(
          "usage", per_cent(static_cast<double>(*used), *used + static_cast<double>(*free)));
    }
    out.push_back(std::move(share));
  }
  return out;
}

std::optional<std::vector<Member>> read_shares(const std::string& dir, std::string& why) {
  const auto shares = read_state_file(dir, "shares.ini", why);
  if (!shares) return std::nullopt;
  std::string half;
  if (shares->sections.size() < 2) {
    half = "it holds no share";
  } else {
    const StateSection& last = shares->sections.back();
    // Before Unraid 6.12 no share had `used`: the first share tells which form the file has.
    const bool with_used = shares->sections[1].find("used") != nullptr;
    for (const char* key : {"free", "used"}) {
      // Keeps the first missing key found: once `half` is set, the later key is not looked at.
      if (!half.empty() || last.find(key) != nullptr) continue;
      if (key == std::string_view("used") && !with_used) continue;
      half =
          "its last share '" + shown(last.name) + "' has no " + key + ": the file may be cut short";
    }
  }
  if (!half.empty()) {
    why = dir + "/shares.ini: " + half;
    return std::nullopt;
  }
  return share_members(*shares);
}

namespace {

// The text of the open file `fd` (closed here), at most `limit` bytes.
std::optional<std::string> read_open_file(int fd, const std::string& path, std::size_t limit,
                                          std::string& why) {
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal came before any data did; the same read is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is made before close(), which may itself change errno.
      why = path + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Measures what was really read, so a file that grows meanwhile is stopped too. A text of
    // exactly `limit` bytes is accepted, and the buffer exceeds the limit by one chunk at most.
    if (text.size() > limit) {
      why = path + ": larger than " + std::to_string(limit) + " bytes";
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::string> read_bounded_file(const std::string& path, std::size_t limit,
                                             std::string& why) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO. A symbolic link
  // is followed here, unlike in read_regular_file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // A FIFO or a device in the file's place would read as empty, or never end.
  struct stat st {};
  // A directory is let through on purpose: read() then fails on it and gives the system's own
  // message. When fstat fails, the read decides as well.
  if (::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    why = path + ": not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  return read_open_file(fd, path, limit, why);
}

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit,
                                             std::string& why, bool& refused) {
  // Set first, so that the caller finds a defined value on every way out; a file that is merely
  // missing is not `refused`.
  refused = false;
  struct stat st {};
  // lstat looks at the link itself, where stat would report on its target and a link could pass
  // for a regular file.
  if (::lstat(path.c_str(), &st) != 0) {
    why = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    refused = true;
    why = path + (S_ISLNK(st.st_mode) ? ": a symbolic link" : ": not a regular file");
    return std::nullopt;
  }
  // Replaced since the look: a link is not followed, and nothing else is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    // With O_NOFOLLOW, open reports a link in the last part of the path as ELOOP. Other errors,
    // such as a file removed since the look, are not a refusal.
    refused = errno == ELOOP;
    why = path + ": " + (refused ? std::string("a symbolic link") : std::strerror(errno));
    return std::nullopt;
  }
  // Asks the open descriptor, not the path, since the name may by now stand for another file. What
  // is checked here is exactly what is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    refused = true;
    why = path + ": not a regular file";
    ::close(fd);
    return std::nullopt;
  }
  return read_open_file(fd, path, limit, why);
}

std::optional<StateFile> read_state_file(const std::string& dir, std::string_view name,
                                         std::string& why) {
  const std::string path = dir + "/" + std::string(name);
  const auto text = read_bounded_file(path, largest_state_file, why);
  if (!text) return std::nullopt;
  // Kept apart from `why` because a failed read already names the path, while the parser knows
  // only the line.
  std::string fault;
  auto file = parse_state_file(*text, fault);
  if (!file) why = path + ": " + fault;
  return file;
}

}  // namespace ombrin::readings
