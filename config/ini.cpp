/*
 * Turns INI text into sections of keys and answers lookups with the %(name)s references expanded.
 * load() reads a regular file of limited size and hands the text to parse(), which checks the
 * UTF-8 first and then stores each raw value with its line number. A '%' is left alone until
 * lookup, so a bad reference fails only when a lookup reaches it. get() does that work through
 * find_section(), find_entry() and interpolate(), and get_switch() and find() build on it. Keys
 * are lowered both when stored and when looked up, while section names keep their case.
 */
#include "config/ini.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "config/utf8.hpp"

namespace ombrin::config {
namespace {

// get() starts at depth 1, so ten nested values holding a '%' are accepted and an eleventh throws.
// This is what ends a value that refers to itself.
constexpr int max_interpolation_depth = 10;
// Ten levels that each name the level below many times expand exponentially: a few lines could
// ask for gigabytes, or for billions of references to empty values. Far beyond any real value.
constexpr std::size_t largest_value = 1u << 20;
constexpr std::size_t most_references = 1u << 20;
// Settings fit in a few hundred bytes; anything this large is not a configuration file.
constexpr std::size_t largest_file = 1u << 20;

// White space in the wide sense: ASCII blanks, the information separators, and Unicode's
// spaces and line separators, so that a value pasted from a web page trims as it looks.
bool is_blank(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range stops at 0x200A, so U+200B, the zero-width space, counts as text and is not
      // trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length in bytes of the blank code point starting at s[i], or 0. Input is valid UTF-8 here.
std::size_t blank_at(std::string_view s, std::size_t i) {
  // The decoder reads s[i] without a bounds check, so i must be below s.size().
  std::size_t j = i;
  const auto cp = next_code_point(s, j);
  return cp && is_blank(*cp) ? j - i : 0;
}

// Length in bytes of the blank code point ending just before s[end], or 0.
std::size_t blank_before(std::string_view s, std::size_t end) {
  // end must be at least 1. The loop steps back over continuation bytes to the lead byte: for
  // U+00A0, stored as C2 A0, end 2 gives start 1 and then 0, and the two bytes decoded there match
  // the distance.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return blank_at(s, start) == end - start ? end - start : 0;
}

std::string_view trim_left(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = blank_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_right(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t n = blank_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

// Indentation counted in code points, as a reader of the file sees it.
std::size_t indent_of(std::string_view line) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < line.size()) {
    const std::size_t n = blank_at(line, i);
    if (n == 0) break;
    i += n;
    // A tab counts as one, like a space, so mixed tabs and spaces compare by number of characters
    // and not by width on screen.
    ++count;
  }
  return count;
}

bool is_secret(std::string_view section, std::string_view key_lower) {
  // The section is compared as written, but the key must already be lowered, or a password spelled
  // "Pass" would not be recognised.
  return section == "MQTT" && key_lower == "pass";
}

// First line (1-based) holding an invalid UTF-8 sequence, or 0.
int first_invalid_utf8_line(std::string_view text) {
  int line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      // Counts line ends the way parse() does: the '\r' of a "\r\n" pair is passed over and its
      // '\n' counts, while a lone '\r' counts by itself.
      if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) ++line;
      ++i;
      continue;
    }
    if (!next_code_point(text, i)) return line;
  }
  return 0;
}

}  // namespace

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<bool> parse_boolean_word(std::string_view word) {
  const std::string w = lower_ascii(word);
  if (w == "1" || w == "yes" || w == "true" || w == "on") return true;
  if (w == "0" || w == "no" || w == "false" || w == "off") return false;
  return std::nullopt;
}

std::optional<long long> parse_whole_number(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  long long value = 0;
  bool previous_was_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1", "1__0" and "1_"
      // are refused.
      if (!previous_was_digit || i + 1 >= text.size()) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, because signed overflow is undefined: at or below this bound,
    // value * 10 plus a digit of up to 9 still fits.
    if (value > (std::numeric_limits<long long>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
    previous_was_digit = true;
  }
  if (!previous_was_digit) return std::nullopt;
  return negative ? -value : value;
}

Config Config::load(const std::filesystem::path& path) {
  // Failures to open or read are returned as an empty configuration carrying the reason, but a
  // file that is too large throws at once.
  Config empty;
  empty.file_name_ = path.filename().string();
  const std::string shown = path.string();

  // O_NONBLOCK: a FIFO in place of the file must not hold start-up for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    empty.empty_because_ = errno == ENOENT
                               ? shown + " was not found in the working directory"
                               : shown + " could not be opened: " + std::strerror(errno);
    return empty;
  }
  // Asks about the open descriptor and not the path, so the file examined is the one read below
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    empty.empty_because_ =
        shown + (S_ISDIR(st.st_mode) ? " is a directory, not a file" : " is not a regular file");
    return empty;
  }
  if (static_cast<std::size_t>(st.st_size) > largest_file) {
    ::close(fd);
    throw ConfigError(shown + " is " + std::to_string(st.st_size) +
                      " bytes long; a configuration file is at most " +
                      std::to_string(largest_file >> 20) + " MiB");
  }
  std::string text;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close() may overwrite errno.
      const int err = errno;
      ::close(fd);
      empty.empty_because_ = shown + " could not be read: " + std::strerror(err);
      return empty;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked again while reading, because a file can grow after fstat() or report a size smaller
    // than its content.
    if (text.size() > largest_file) {
      ::close(fd);
      throw ConfigError(shown + " is longer than " + std::to_string(largest_file >> 20) +
                        " MiB; not a configuration file");
    }
  }
  ::close(fd);
  return parse(text, empty.file_name_);
}

Config Config::parse(std::string_view text, std::string file_name) {
  Config config;
  config.file_name_ = std::move(file_name);
  const auto fail = [&](int line, const std::string& what) {
    throw ConfigError(config.file_name_ + ", line " + std::to_string(line) + ": " + what);
  };

  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Must come before any trimming or splitting, since the blank helpers count on whole, valid
  // sequences.
  if (const int bad = first_invalid_utf8_line(text)) fail(bad, "not valid UTF-8 text");

  Section* current = nullptr;
  std::string current_name;
  Entry* entry = nullptr;  // the entry that indented lines continue
  std::vector<std::string> pieces;
  std::size_t entry_indent = 0;
  // Stores the collected lines in the entry they belong to. It has to run before another header or
  // entry begins, or its pieces would run into the next value.
  const auto finish_entry = [&] {
    if (entry == nullptr) return;
    std::string joined;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) joined += '\n';
      joined += pieces[k];
    }
    // Only the right end is trimmed, which drops blank lines collected after the value. "key ="
    // followed by indented "a" and "b" collects "", "a" and "b" and gives "\na\nb", with the
    // leading line break kept.
    entry->value = std::string(trim_right(joined));
    entry = nullptr;
    pieces.clear();
  };

  int line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_no;
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    if (pos < text.size())
      pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;

    const std::string_view stripped = trim(line);
    // Only a line's first character after blanks makes it a comment: in "port = 1883 # x" the
    // value is "1883 # x".
    const bool comment = stripped.starts_with('#') || stripped.starts_with(';');
    if (stripped.empty() || comment) {
      // Blank lines belong to a value that continues past them; comment lines do not.
      if (!comment && entry != nullptr) pieces.emplace_back();
      continue;
    }
    const std::size_t indent = indent_of(line);
    // Depth alone decides, so a deeper line that looks like "[x]" or "a = b" still continues the
    // value. After a header entry is null, so the first key may be indented freely.
    if (entry != nullptr && indent > entry_indent) {
      pieces.emplace_back(stripped);
      continue;
    }
    finish_entry();
    entry_indent = indent;

    if (stripped.front() == '[') {
      const std::size_t close = stripped.find(']', 1);
      // "[]" and a '[' without its ']' are not headers and are tried as entries below. Text after
      // the first ']' is ignored.
      if (close != std::string_view::npos && close > 1) {
        const std::string name(stripped.substr(1, close - 1));
        if (name == "DEFAULT") {
          // [DEFAULT] may appear several times and its keys gather in one place, whereas any other
          // repeated section is refused.
          current = &config.defaults_;
        } else {
          if (config.sections_.contains(name))
            fail(line_no, "section [" + name + "] appears twice");
          current = &config.sections_[name];
        }
        current_name = name;
        continue;
      }
    }
    if (current == nullptr) {
      fail(line_no, "an entry before the first [section] header");
    }
    // The first of either sign splits the line, so "url: a=b" has the key "url" and the value
    // "a=b".
    const std::size_t delimiter = stripped.find_first_of("=:");
    if (delimiter == std::string_view::npos) {
      fail(line_no, "neither a [section] header, a comment nor a 'key = value' entry");
    }
    const std::string key = lower_ascii(trim_right(stripped.substr(0, delimiter)));
    if (key.empty()) fail(line_no, "an entry without a key");
    // Looks in this section only, so a key may also stand in [DEFAULT], which find_entry() then
    // overrides.
    if (current->contains(key)) {
      fail(line_no, "key '" + key + "' appears twice in section [" + current_name + "]");
    }
    // A std::map does not move its elements on insertion, so this pointer and current stay valid
    // while more keys and sections are added.
    entry = &(*current)[key];
    entry->line = line_no;
    pieces.emplace_back(trim(stripped.substr(delimiter + 1)));
  }
  // The last entry has no following line to close it.
  finish_entry();
  return config;
}

const Config::Section* Config::find_section(std::string_view section) const {
  if (section == "DEFAULT") return &defaults_;
  const auto it = sections_.find(section);
  return it == sections_.end() ? nullptr : &it->second;
}

const Config::Entry* Config::find_entry(const Section& section, std::string_view key_lower) const {
  // The section's own entry wins over [DEFAULT], even when its value is empty.
  if (const auto it = section.find(key_lower); it != section.end()) return &it->second;
  if (const auto it = defaults_.find(key_lower); it != defaults_.end()) return &it->second;
  return nullptr;
}

std::string Config::where(std::string_view section, std::string_view key, int line) const {
  std::string out = file_name_;
  if (line > 0) out += ", line " + std::to_string(line);
  out += ": section [" + std::string(section) + "], key '" + std::string(key) + "'";
  return out;
}

void Config::throw_too_large(std::string_view section, std::string_view key, int line) const {
  throw ConfigError(where(section, key, line) + ": %(...)s references expand to more than " +
                    std::to_string(largest_value >> 20) + " MiB or " +
                    std::to_string(most_references) + " references");
}

void Config::throw_missing_section(std::string_view section) const {
  std::string message = file_name_ + ": section [" + std::string(section) + "] is missing";
  if (!empty_because_.empty()) message += " (" + empty_because_ + ")";
  throw ConfigError(message);
}

std::string Config::get(std::string_view section, std::string_view key) const {
  const Section* s = find_section(section);
  if (s == nullptr) throw_missing_section(section);
  const std::string key_lower = lower_ascii(key);
  const Entry* e = find_entry(*s, key_lower);
  if (e == nullptr) throw ConfigError(where(section, key_lower, 0) + " is missing");
  std::string out;
  std::size_t references = 0;
  interpolate(*s, section, key_lower, *e, e->value, 1, references, out);
  // interpolate() checks the size only on meeting a reference, so text appended after the last
  // one, or a long value without any, is caught here.
  if (out.size() > largest_value) {
    throw_too_large(section, key_lower, e->line);
  }
  return out;
}

// Appends rest to out, expanding as it goes: with a = x, "50%% of %(a)s" becomes "50% of x".
// section, key and origin stay those of the value asked for at every depth, so errors name that
// key even when the bad '%' is in a value it refers to. references is shared by the whole
// expansion.
void Config::interpolate(const Section& section, std::string_view section_name,
                         std::string_view key, const Entry& origin, std::string_view rest,
                         int depth, std::size_t& references, std::string& out) const {
  if (depth > max_interpolation_depth) {
    throw ConfigError(
        where(section_name, key, origin.line) + ": %(...)s references nest more than " +
        std::to_string(max_interpolation_depth) + " levels deep (does a value refer to itself?)");
  }
  while (!rest.empty()) {
    const std::size_t p = rest.find('%');
    if (p == std::string_view::npos) {
      out += rest;
      return;
    }
    out += rest.substr(0, p);
    rest.remove_prefix(p);
    const char next = rest.size() > 1 ? rest[1] : '\0';
    if (next == '%') {
      out += '%';
      rest.remove_prefix(2);
      continue;
    }
    const std::size_t close = next == '(' ? rest.find(')', 2) : std::string_view::npos;
    // Refuses a missing ')', the empty name "%()s" and a ')' not followed by 's'. In "%(a)s" close
    // is 3, so the name is the one character at 2 and five bytes are consumed.
    if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
        rest[close + 1] != 's') {
      throw ConfigError(where(section_name, key, origin.line) +
                        ": a '%' must be followed by '%' (a literal percent sign, written %%) "
                        "or by a (name)s reference");
    }
    const std::string ref = lower_ascii(rest.substr(2, close - 2));
    rest.remove_prefix(close + 2);
    if (++references > most_references || out.size() > largest_value) {
      throw_too_large(section_name, key, origin.line);
    }
    // Searches from the section asked for, even for a value that came from [DEFAULT]: a default of
    // "%(dir)s/x" uses the section's own dir if it has one.
    const Entry* target = find_entry(section, ref);
    if (target == nullptr) {
      throw ConfigError(
          where(section_name, key, origin.line) + ": refers to " +
          (is_secret(section_name, key) ? std::string("a key") : "key '" + ref + "'") +
          " that exists neither in the section nor in [DEFAULT]");
    }
    // A value without '%' is copied directly and uses no level of depth, so it may end a chain
    // that is already ten deep.
    if (target->value.find('%') != std::string::npos) {
      interpolate(section, section_name, key, origin, target->value, depth + 1, references, out);
    } else {
      out += target->value;
    }
  }
}

bool Config::get_switch(std::string_view section, std::string_view key) const {
  const Section* s = find_section(section);
  if (s == nullptr) throw_missing_section(section);
  // A key found in [DEFAULT] counts as present. A key present with an empty value is not off: it
  // is no boolean word and is rejected below.
  if (find_entry(*s, lower_ascii(key)) == nullptr) return false;
  const std::string value = get(section, key);
  if (const auto on = parse_boolean_word(value)) return *on;
  reject(section, key, value,
         "is not a switch; write one of " + std::string(accepted_boolean_words));
}

std::optional<std::string> Config::find(std::string_view section, std::string_view key) const {
  const Section* s = find_section(section);
  // A missing section is no error here, unlike in get(), so a configuration left empty by load()
  // gives nullopt without telling why.
  if (s == nullptr || find_entry(*s, lower_ascii(key)) == nullptr) return std::nullopt;
  return get(section, key);
}

void Config::reject(std::string_view section, std::string_view key, const std::string& value,
                    std::string_view accepted) const {
  const std::string key_lower = lower_ascii(key);
  // Looks the entry up again only to name its line; a missing section or key still gives a
  // message, without a line.
  const Section* s = find_section(section);
  const Entry* e = s != nullptr ? find_entry(*s, key_lower) : nullptr;
  throw ConfigError(where(section, key_lower, e != nullptr ? e->line : 0) + ": '" +
                    (is_secret(section, key_lower) ? std::string("…") : value) + "' " +
                    std::string(accepted));
}

}  // namespace ombrin::config
