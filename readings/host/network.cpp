/*
 * Turns the kernel's running byte counters into transfer rates, and its boot time into ISO text.
 * NetworkTraffic keeps the counters and time of its last good read; each read parses the table
 * anew, drops the interfaces that are not physical, sums how far the others grew and divides by
 * the time between. A failed read forgets that time, so the next good one only sets a new starting
 * point. The boot time functions keep no state.
 */
#include "readings/host/network.hpp"

#include <sys/stat.h>

#include <ctime>

#include "readings/text.hpp"

namespace ombrin::readings {
namespace {

// Enough for a host with hundreds of containers' interfaces; the buffer grows when filled.
constexpr std::size_t first_buffer = 16384;
// 4 MiB, reached from the first size in eight doublings.
constexpr std::size_t largest_buffer = 4 << 20;

}  // namespace

std::optional<std::vector<InterfaceBytes>> parse_net_dev(std::string_view text) {
  std::vector<InterfaceBytes> out;
  bool header = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The name ends at the first colon, and the first counter may follow it without a space, as in
    // "eth0:1500".
    const std::size_t colon = line.find(':');
    // The two header lines hold '|' and no ':'.
    if (colon == std::string_view::npos) {
      if (line.find('|') == std::string_view::npos && !trim(line).empty()) return std::nullopt;
      header = true;
      continue;
    }
    InterfaceBytes i;
    i.name = std::string(trim(line.substr(0, colon)));
    std::string_view rest = line.substr(colon + 1);
    // Eight receive columns come first, starting with the bytes, so the ninth field (index 8) is
    // the bytes sent; the columns after it are not read.
    unsigned long long fields[9];
    for (unsigned long long& f : fields) {
      const auto v = to_unsigned(next_field(rest));
      if (!v) return std::nullopt;
      f = *v;
    }
    if (i.name.empty()) return std::nullopt;
    i.received = fields[0];
    i.sent = fields[8];
    out.push_back(std::move(i));
  }
  // Empty text ends here too, and so is refused rather than taken for a machine without
  // interfaces.
  if (!header) return std::nullopt;
  return out;
}

NetworkTraffic::NetworkTraffic(std::string root) : root_(std::move(root)), buffer_(first_buffer) {}

// Answers from the cache where it can and stamps the entry with the current read number. read()
// must therefore raise reads_ before calling this, or its sweep would misjudge which entries are
// still listed.
bool NetworkTraffic::physical(const std::string& name) {
  const auto it = physical_.find(name);
  if (it != physical_.end()) {
    it->second.seen = reads_;
    return it->second.physical;
  }
  // A name from the kernel never holds '/'; one that did must not lead elsewhere.
  bool is = false;
  if (name.find('/') == std::string::npos && name != "." && name != "..") {
    struct stat st {};
    is = ::lstat((root_ + "/sys/class/net/" + name + "/device").c_str(), &st) == 0;
  }
  physical_.emplace(name, Known{is, reads_});
  return is;
}

Readings NetworkTraffic::read(std::chrono::steady_clock::time_point now) {
  Readings out;
  const auto fail = [&](std::string why) {
    out.error = std::move(why);
    // The old counters may stay in previous_: without a time the next good read gives no rates and
    // replaces them.
    previous_time_.reset();
    return out;
  };
  const std::string path = root_ + "/proc/net/dev";
  std::string error;
  std::optional<std::string_view> text;
  for (;;) {
    text = file_.read(path, buffer_, error);
    if (!text) return fail(error);
    // Text that fills the buffer may have been cut, so it is read again into one twice the size;
    // only a shorter text is known to be whole.
    if (text->size() < buffer_.size()) break;
    if (buffer_.size() >= largest_buffer) return fail(path + ": larger than expected");
    buffer_.resize(buffer_.size() * 2);
  }
  const auto interfaces = parse_net_dev(*text);
  if (!interfaces) return fail(path + ": not in the format of /proc/net/dev");

  unsigned long long received = 0;
  unsigned long long sent = 0;
  bool backwards = false;
  std::map<std::string, InterfaceBytes, std::less<>> current;
  ++reads_;
  for (const InterfaceBytes& i : *interfaces) {
    if (!physical(i.name)) continue;
    const auto before = previous_.find(i.name);
    // An interface that just appeared counts from the next read.
    if (before != previous_.end()) {
      // If a counter fell, the unsigned differences below wrap and the sums mean nothing; the flag
      // makes this read give no rates at all.
      backwards = backwards || i.received < before->second.received || i.sent < before->second.sent;
      received += i.received - before->second.received;
      sent += i.sent - before->second.sent;
    }
    current.emplace(i.name, i);
  }
  // Entries without this read's number belong to interfaces that are gone; a name that comes back
  // later is looked up again.
  std::erase_if(physical_, [this](const auto& k) { return k.second.seen != reads_; });
  // A container on a network of its own sees only its virtual interface: no traffic of the
  // machine's to count, which is no reading rather than 0.
  if (current.empty()) {
    return fail("no physical network interface in " + root_ +
                "/sys/class/net (in a container, give it the host's network)");
  }
  const auto since = previous_time_;
  // The starting point moves on even when no rate can be given, so a counter that was reset costs
  // one reading and the next compares with the new values.
  previous_ = std::move(current);
  previous_time_ = now;
  const double seconds = since ? std::chrono::duration<double>(now - *since).count() : 0.0;
  if (!since || backwards || seconds <= 0) {
    out.values.emplace_back("network_in", Reading::absent());
    out.values.emplace_back("network_out", Reading::absent());
    return out;
  }
  const auto mbits = [seconds](unsigned long long bytes) {
    // 12500000 bytes over 10 seconds are 100 million bits, which gives 10.0 Mbit/s.
    return Reading::of(round_one_decimal(static_cast<double>(bytes) * 8.0 / 1e6 / seconds));
  };
  out.values.emplace_back("network_in", mbits(received));
  out.values.emplace_back("network_out", mbits(sent));
  return out;
}

std::optional<std::string> iso_8601_utc(long long seconds) {
  // 0000-01-01 and 9999-12-31T23:59:59, the years four digits can write.
  if (seconds < -62167219200LL || seconds > 253402300799LL) return std::nullopt;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, unlike gmtime with its shared one, and works in UTC,
  // which is why the offset in the format below can be fixed text.
  if (::gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return std::string(text);
}

Reading boot_time(const std::string& proc_root) {
  const std::string path = proc_root + "/stat";
  // The interrupt lines before btime grow with the processors and devices.
  std::vector<char> buffer(1 << 18);
  std::string error;
  const auto text = read_small_file(path, buffer, error);
  if (!text) return Reading::absent(error);
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("btime ")) continue;
    line.remove_prefix(6);
    const auto seconds = to_integer(trim(line));
    const auto iso = seconds ? iso_8601_utc(*seconds) : std::nullopt;
    // A figure that is no number and one outside the years that can be written end with the same
    // cause.
    if (!iso) return Reading::absent(path + ": btime is not a time");
    return Reading::text(*iso);
  }
  return Reading::absent(path + ": no btime line");
}

}  // namespace ombrin::readings
