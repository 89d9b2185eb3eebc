/*
 * Reads the states of the ZFS pools and the figures of the ARC cache from the module's kstat
 * folder. read_zfs_pools makes one Member for each subfolder whose state file can be read.
 * ArcStats::read parses its table with parse_kstat, reports the size as it stands and works out
 * the hit ratio from the growth of two counters since the previous read, which previous_ holds
 * under mutex_. For both, a module folder that does not exist is no fault.
 */
#include "readings/host/zfs.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "readings/text.hpp"
#include "readings/unraid/emhttp.hpp"

namespace ombrin::readings {
namespace {

std::string kstat_dir(const std::string& proc_root) { return proc_root + "/spl/kstat/zfs"; }

}  // namespace

std::optional<std::map<std::string, unsigned long long, std::less<>>> parse_kstat(
    std::string_view text) {
  // The module writes the whole table in one read; without its last line break it was cut.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  std::map<std::string, unsigned long long, std::less<>> out;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The text is known to end in a line break, so end is never npos here and the addition cannot
    // wrap.
    text.remove_prefix(end + 1);
    const std::vector<std::string_view> f = fields_of(line);
    ++number;
    if (number == 1) {
      // kid, type, flags, ndata, data size, creation time, snapshot time
      if (f.size() < 2 || !to_unsigned(f[0]) || !to_unsigned(f[1])) return std::nullopt;
      continue;
    }
    if (number == 2) {
      if (f.size() != 3 || f[0] != "name" || f[1] != "type" || f[2] != "data") return std::nullopt;
      continue;
    }
    if (f.empty()) continue;
    // One malformed row refuses the whole table, as the rest can then not be relied on either.
    if (f.size() != 3 || !to_unsigned(f[1])) return std::nullopt;
    // Types 3 and 4 are the signed and unsigned 64-bit figures; a negative one is no count.
    if (const auto v = to_unsigned(f[2])) out.emplace(std::string(f[0]), *v);
  }
  // Both heading lines must have been seen; a table with no rows after them is valid and gives an
  // empty map.
  if (number < 2) return std::nullopt;
  return out;
}

std::optional<std::vector<Member>> read_zfs_pools(const std::string& proc_root, std::string& why) {
  const std::string dir = kstat_dir(proc_root);
  // Closes the directory on every way out, and does nothing when opendir failed.
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  std::vector<Member> out;
  if (!d) {
    // No ZFS module loaded: no pools, which is no fault.
    if (errno == ENOENT) return out;
    why = dir + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name = e->d_name;
    // Some filesystems do not fill in the type, so an unknown one is kept; an entry that is no
    // pool folder drops out below when its state cannot be read.
    if (name == "." || name == ".." || (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN)) continue;
    names.emplace_back(name);
  }
  // readdir promises no order; sorting keeps the pools in the same order from one read to the
  // next.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string error;
    // Not waited on should something other than the kernel's file stand there.
    const auto text = read_bounded_file(dir + "/" + name + "/state", 64, error);
    // Another folder of the module, or a pool that went while it was listed.
    if (!text) continue;
    const std::string_view state = trim(*text);
    Member pool{name, {}};
    const bool known = std::find(std::begin(zfs_pool_states), std::end(zfs_pool_states), state) !=
                       std::end(zfs_pool_states);
    std::string shown;
    // The cause quotes at most 20 characters, with anything but printable ASCII shown as '?', so
    // odd content cannot garble the message.
    for (const char c : state.substr(0, 20)) shown += c >= 0x20 && c < 0x7F ? c : '?';
    pool.values.emplace_back("health", known ? Reading::text(std::string(state))
                                             : Reading::absent(dir + "/" + name + "/state: '" +
                                                               shown + "' is not a pool state"));
    // Anything but ONLINE counts as a problem, including a state that is not recognised and whose
    // health is therefore absent.
    pool.values.emplace_back("problem", Reading::text(state == "ONLINE" ? "OFF" : "ON"));
    out.push_back(std::move(pool));
  }
  return out;
}

Readings ArcStats::read() {
  const std::string path = kstat_dir(root_) + "/arcstats";
  std::string error;
  // Held for the whole read, so that two callers cannot mix their counters in previous_.
  std::lock_guard lock(mutex_);
  Readings out;
  // About 150 lines of 50 characters.
  const auto text = read_bounded_file(path, 64 * 1024, error);
  if (!text) {
    // After a failed read the next ratio has no starting point, rather than one that spans the
    // gap.
    previous_.reset();
    // Only a missing folder means that there is no module; when the folder is there, or cannot be
    // looked at, the read error is reported.
    if (::access(kstat_dir(root_).c_str(), F_OK) != 0 && errno == ENOENT) {
      out.values.emplace_back("arc_size", Reading::absent());
      out.values.emplace_back("arc_hit_ratio", Reading::absent());
    } else {
      out.error = error;
    }
    return out;
  }
  const auto table = parse_kstat(*text);
  const auto figure = [&](std::string_view name) -> std::optional<unsigned long long> {
    if (!table) return std::nullopt;
    const auto it = table->find(name);
    return it != table->end() ? std::optional(it->second) : std::nullopt;
  };
  const auto size = figure("size");
  const auto hits = figure("hits");
  const auto misses = figure("misses");
  if (!size || !hits || !misses) {
    previous_.reset();
    out.error = path + (table ? ": no size, hits or misses" : ": not a kstat table");
    return out;
  }
  out.values.emplace_back("arc_size",
                          Reading::of(round_one_decimal(static_cast<double>(*size) / 1048576.0)));
  Reading ratio = Reading::absent();
  // Counters below the previous ones have started again, so this read gives no ratio and only sets
  // the new starting point.
  if (previous_ && *hits >= previous_->first && *misses >= previous_->second) {
    const double h = static_cast<double>(*hits - previous_->first);
    const double m = static_cast<double>(*misses - previous_->second);
    // Without a single access since the last read there is no ratio, which also avoids dividing
    // zero by zero. 90 more hits and 10 more misses give 90.0.
    if (h + m > 0) ratio = Reading::of(round_one_decimal(h / (h + m) * 100.0));
  }
  out.values.emplace_back("arc_hit_ratio", std::move(ratio));
  previous_ = std::make_pair(*hits, *misses);
  return out;
}

}  // namespace ombrin::readings
