#include "readings/unraid/smart.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "readings/text.hpp"
#include "readings/unraid/emhttp.hpp"

namespace ombrin::readings {
namespace {

// smartctl's output for one disk is a few kilobytes; `-x` of a large drive stays below this.
constexpr std::size_t largest_smart_file = 256 * 1024;

// The first whole number of a raw value such as `26 (Min/Max 9/28)`, `1819h+16m+52s` or
// `1,562`: its digits, thousands separators skipped.
std::optional<unsigned long long> first_whole_number(std::string_view s) {
  s = trim(s);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  unsigned long long v = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ',' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') continue;
    if (c < '0' || c > '9') break;
    if (v > (~0ULL - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An attribute that counts the drive's wear in its normalised value, which falls from 100 as the
// rated life is used: Wear_Leveling_Count, Media_Wearout_Indicator, Percent_Lifetime_Remain,
// SSD_Life_Left... Names that also speak of what was written or read count data, not wear.
bool names_wear(std::string_view name) {
  const std::string n = lower(name);
  if (n.find("wear") == std::string::npos && n.find("life") == std::string::npos) return false;
  for (const char* other : {"writ", "read", "delta", "range", "curve"}) {
    if (n.find(other) != std::string::npos) return false;
  }
  return true;
}

struct Found {
  std::optional<unsigned long long> reallocated, pending, uncorrectable, crc, hours, media;
  std::optional<long long> wear;
  std::optional<unsigned long long> critical;
};

constexpr unsigned long long low_32_bits = 0xFFFFFFFFULL;

// The attribute table, from the line after its header to the blank line that ends it; false when
// the text ends first or a row is not whole.
bool read_ata_table(std::string_view& text, const std::vector<std::string_view>& header,
                    Found& found) {
  const auto at = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t value_at = at("VALUE");
  const std::size_t raw_at = at("RAW_VALUE");
  if (raw_at >= header.size() || value_at >= raw_at || at("ATTRIBUTE_NAME") != 1) return false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;  // a line cut short
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (trim(line).empty()) return true;
    const std::vector<std::string_view> f = fields_of(line);
    if (f.size() <= raw_at) return false;
    const auto id = to_integer(f[0]);
    if (!id || *id < 1 || *id > 255) return false;
    // The raw value is the rest of the line, which may hold blanks: `31 (0 22 0 0 0)`.
    const auto raw =
        first_whole_number(line.substr(static_cast<std::size_t>(f[raw_at].data() - line.data())));
    const auto count = raw ? std::optional(*raw & low_32_bits) : std::nullopt;
    switch (*id) {
      case 5:
        found.reallocated = count;
        break;
      case 9:
        found.hours = count;
        break;
      case 197:
        found.pending = count;
        break;
      case 198:
        found.uncorrectable = count;
        break;
      case 199:
        found.crc = count;
        break;
      default:
        break;
    }
    if (!found.wear && names_wear(f[1])) {
      const auto value = to_integer(f[value_at]);
      if (value && *value >= 0 && *value <= 100) found.wear = 100 - *value;
    }
  }
  return false;
}

// The NVMe health log's `Name:   value` lines up to the blank line that ends them.
bool read_nvme_log(std::string_view& text, Found& found) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (trim(line).empty()) return true;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name == "Critical Warning") {
      unsigned long long bits = 0;
      if (!value.starts_with("0x") || value.size() < 3) return false;
      for (const char c : value.substr(2)) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0 || bits > 0xFFFF) return false;
        bits = bits * 16 + static_cast<unsigned>(digit);
      }
      found.critical = bits;
    } else if (name == "Power On Hours") {
      found.hours = first_whole_number(value);
    } else if (name == "Percentage Used") {
      if (const auto used = first_whole_number(value); used && *used <= 255) {
        found.wear = static_cast<long long>(*used);
      }
    } else if (name == "Media and Data Integrity Errors") {
      found.media = first_whole_number(value);
    }
  }
  return false;
}

Reading count_reading(unsigned long long v) {
  if (v > static_cast<unsigned long long>(INT64_MAX)) {
    return Reading::absent("the count " + std::to_string(v) + " is too large");
  }
  return Reading::of(static_cast<long long>(v));
}

}  // namespace

std::optional<NamedReadings> parse_smart(std::string_view text) {
  Found found;
  bool table = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::vector<std::string_view> f = fields_of(line);
    if (!f.empty() && f[0] == "ID#") {
      if (end == std::string_view::npos || !read_ata_table(text, f, found)) return std::nullopt;
      table = true;
      // The table is all there is to read: what follows in a `-a` output (the self-test and
      // selective logs) has lines that begin with numbers too.
      break;
    }
    if (trim(line).starts_with("SMART/Health Information (NVMe Log 0x02")) {
      if (end == std::string_view::npos || !read_nvme_log(text, found)) return std::nullopt;
      table = true;
      break;
    }
  }
  if (!table) return std::nullopt;

  NamedReadings out;
  const auto put = [&out](std::string_view name, const std::optional<unsigned long long>& v) {
    if (v) out.emplace_back(name, count_reading(*v));
  };
  put("reallocated_sectors", found.reallocated);
  put("pending_sectors", found.pending);
  put("offline_uncorrectable", found.uncorrectable);
  put("crc_errors", found.crc);
  put("power_on_hours", found.hours);
  if (found.wear) out.emplace_back("wear", Reading::of(*found.wear));
  put("media_errors", found.media);
  const auto above_0 = [](const std::optional<unsigned long long>& v) { return v && *v > 0; };
  const bool problem = above_0(found.reallocated) || above_0(found.pending) ||
                       above_0(found.uncorrectable) || above_0(found.media) ||
                       above_0(found.critical);
  out.emplace_back("smart_problem", Reading::text(problem ? "ON" : "OFF"));
  return out;
}

void SmartCache::add_to(Member& member) {
  // A slot's name stands in a path: one that could leave the folder is not looked up.
  if (member.name.empty() || member.name.find('/') != std::string::npos || member.name == "." ||
      member.name == "..") {
    return;
  }
  std::string why;
  const auto text = read_bounded_file(dir_ + "/smart/" + member.name, largest_smart_file, why);
  std::lock_guard lock(mutex_);
  if (!text) {
    // Never read since boot (or gone with its disk): no readings, and nothing to say.
    last_.erase(member.name);
    return;
  }
  if (auto readings = parse_smart(*text)) {
    last_.insert_or_assign(member.name, std::move(*readings));
  }
  const auto kept = last_.find(member.name);
  if (kept == last_.end()) return;
  member.values.insert(member.values.end(), kept->second.begin(), kept->second.end());
}

}  // namespace ombrin::readings
