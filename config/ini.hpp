#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrin::config {

// Any fault of the file or of a lookup; the message names the file and, where there is one, the
// line, section and key. It never carries the value of a secret key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parsed configuration. Immutable once built, so threads may look values up without locks.
class Config {
 public:
  // Reads `path` as UTF-8 (a byte-order mark is accepted). A file that is missing or cannot be
  // opened gives an empty configuration, whose first lookup fails and says why it is empty.
  static Config load(const std::filesystem::path& path);
  static Config parse(std::string_view text, std::string file_name = "config.ini");

  // Text lookup: the value after %-substitution. Throws ConfigError for a missing section or key
  // and for a bad "%".
  std::string get(std::string_view section, std::string_view key) const;
  // Switch lookup: an absent key is off; a missing section or a word that is not one of the eight
  // boolean words throws.
  bool get_switch(std::string_view section, std::string_view key) const;

  // Text lookup of an optional key: nullopt when its section or the key is absent. Throws
  // ConfigError for a bad "%" like get().
  std::optional<std::string> find(std::string_view section, std::string_view key) const;
  // Throws ConfigError naming the file, line, section, key and `value`, and saying what the key
  // accepts: for a value that a key's own rules refuse.
  [[noreturn]] void reject(std::string_view section, std::string_view key, const std::string& value,
                           std::string_view accepted) const;

  const std::string& file_name() const { return file_name_; }

 private:
  struct Entry {
    std::string value;
    int line = 0;
  };
  using Section = std::map<std::string, Entry, std::less<>>;

  const Section* find_section(std::string_view section) const;
  const Entry* find_entry(const Section& section, std::string_view key_lower) const;
  void interpolate(const Section& section, std::string_view section_name, std::string_view key,
                   const Entry& origin, std::string_view rest, int depth, std::size_t& references,
                   std::string& out) const;
  [[noreturn]] void throw_missing_section(std::string_view section) const;
  [[noreturn]] void throw_too_large(std::string_view section, std::string_view key, int line) const;
  std::string where(std::string_view section, std::string_view key, int line) const;

  std::string file_name_;
  std::string empty_because_;  // set when the file could not be read at all
  std::map<std::string, Section, std::less<>> sections_;
  Section defaults_;
};

// `s` with the ASCII capitals made small, every other byte as it is: how keys and words are
// compared.
std::string lower_ascii(std::string_view s);

// "1", "yes", "true", "on" / "0", "no", "false", "off", in any letter case.
std::optional<bool> parse_boolean_word(std::string_view word);

// An optionally signed decimal integer; leading zeros and single underscores between digits are
// allowed. Empty when the text has any other form or does not fit.
std::optional<long long> parse_whole_number(std::string_view text);

inline constexpr std::string_view accepted_boolean_words = "1, yes, true, on, 0, no, false, off";

}  // namespace ombrin::config
