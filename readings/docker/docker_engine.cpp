/*
 * Turns the Docker engine's HTTP API and the kernel's control groups into readings: how many
 * containers there are, their memory together, and state, processor share and memory for each. A
 * listing is fetched and parsed first, and the count, the total and the members are computed from
 * it. Memory comes from the control groups, with the engine's slower statistics as the fallback
 * for the total only. ContainerReadings keeps the listing and the memory figures for a cycle, so
 * that its readings agree and the engine is asked once, and keeps processor times between calls,
 * since a share needs two samples.
 */
#include "readings/docker/docker_engine.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "readings/docker/cgroup_cpu.hpp"
#include "readings/docker/cgroup_memory.hpp"

namespace ombrin::readings {
namespace {

using Json = nlohmann::json;

// Shared plumbing of the SAX readers below: every callback that carries no meaning for them.
struct SaxBase {
  // How many arrays and objects are open. ListReader keeps it up to date; MemoryReader goes by the
  // length of its path instead.
  int depth = 0;
  // These callbacks are hidden by a reader's own, not overridden: sax_parse() is a template over
  // the reader's type, so the derived one is called without being virtual.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // Returning false makes sax_parse() return false, which the parse functions turn into nullopt.
    return false;
  }
};

// Counts the top-level array's elements and picks each element's "Id", "State" and first of
// "Names", without building a tree: the listing of a hundred containers stays a few kilobytes of
// work.
struct ListReader : SaxBase {
  enum class Next { other, id, state, names };
  bool top_is_array = false;
  // Which field the next value at depth 2 belongs to; set by key() and reset by value_seen().
  Next next = Next::other;
  bool in_names = false;  // inside the element's "Names" array
  ContainerEntry entry;
  bool has_id = false;
  ContainerList list;

  // Runs for each value before depth is raised for an array or object. In [{"Id":"ab"}] the object
  // arrives at depth 1 and makes count 1, then the string arrives at depth 2 and clears `next`
  // once it has been stored.
  bool value_seen() {
    if (depth == 1) ++list.count;
    if (depth == 2) next = Next::other;
    return true;
  }
  bool null() { return value_seen(); }
  bool boolean(bool) { return value_seen(); }
  bool number_integer(Json::number_integer_t) { return value_seen(); }
  bool number_unsigned(Json::number_unsigned_t) { return value_seen(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value_seen(); }
  bool string(Json::string_t& s) {
    if (depth == 2 && next == Next::id) {
      // The id is copied first and moved second; the other way round the entry would get an
      // emptied string.
      entry.id = s;
      list.ids.push_back(std::move(s));
      has_id = true;
    } else if (depth == 2 && next == Next::state) {
      entry.state = std::move(s);
    } else if (depth == 3 && in_names && entry.name.empty()) {
      // Only the first non-empty name is kept, without its leading slash: "/web" becomes "web".
      entry.name = s.starts_with('/') ? s.substr(1) : std::move(s);
    }
    return value_seen();
  }
  bool binary(Json::binary_t&) { return value_seen(); }
  bool start_object(std::size_t) {
    if (depth == 0) return false;  // the listing is an array
    if (depth == 1) {
      // The previous entry was moved into the list or lacked an id; either way nothing of it may
      // leak into this element.
      entry = ContainerEntry{};
      has_id = false;
    }
    value_seen();
    ++depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth == 0) top_is_array = true;
    // Must come before value_seen(), which resets `next` at this depth.
    in_names = depth == 2 && next == Next::names;
    value_seen();
    ++depth;
    return true;
  }
  bool end_object() {
    --depth;
    // An element without an id is left out of `entries` though `count` includes it, so the two can
    // differ.
    if (depth == 1 && has_id) list.entries.push_back(std::move(entry));
    return true;
  }
  bool end_array() {
    --depth;
    if (depth == 2) in_names = false;
    return true;
  }
  bool key(Json::string_t& k) {
    if (depth == 2) {
      next = k == "Id"      ? Next::id
             : k == "State" ? Next::state
             : k == "Names" ? Next::names
                            : Next::other;
    }
    return true;
  }
};

// Follows the path of keys to memory_stats.usage and memory_stats.stats.{inactive_file,
// total_inactive_file}.
struct MemoryReader : SaxBase {
  // The top object has no key and puts an empty string first, so the names that matter start at
  // index 1: for memory_stats.stats.inactive_file the path is "", "memory_stats", "stats" and
  // pending_key is "inactive_file".
  std::vector<std::string> path;  // key of each open object level
  std::string pending_key;
  std::optional<double> usage, inactive_v2, inactive_v1;
  bool top_is_object = false;

  bool number(double v) {
    if (path.size() == 2 && path[1] == "memory_stats" && pending_key == "usage") usage = v;
    if (path.size() == 3 && path[1] == "memory_stats" && path[2] == "stats") {
      if (pending_key == "inactive_file") inactive_v2 = v;
      if (pending_key == "total_inactive_file") inactive_v1 = v;
    }
    pending_key.clear();
    return true;
  }
  bool number_integer(Json::number_integer_t v) { return number(static_cast<double>(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return number(static_cast<double>(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return number(v); }
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool string(Json::string_t&) { return scalar(); }
  bool binary(Json::binary_t&) { return scalar(); }
  bool scalar() {
    pending_key.clear();
    return true;
  }
  bool start_object(std::size_t) {
    // The path is empty only at the top level. A top-level array pushes its own level first, so an
    // object inside it does not set this.
    if (path.empty()) top_is_object = true;
    path.push_back(std::move(pending_key));
    pending_key.clear();
    return true;
  }
  bool end_object() {
    path.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    path.push_back({});  // arrays hold nothing that is read here
    pending_key.clear();
    return true;
  }
  bool end_array() {
    path.pop_back();
    return true;
  }
  bool key(Json::string_t& k) {
    pending_key = std::move(k);
    return true;
  }
};

// What an engine id can be; it goes into paths and URLs.
bool hexadecimal(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// An error text from the HTTP layer goes before the status, which says nothing useful when no
// answer came.
std::string http_failure(const HttpAnswer& answer, std::string_view path) {
  if (!answer.error.empty()) return answer.error;
  return "GET " + std::string(path) + " answered HTTP " + std::to_string(answer.status);
}

}  // namespace

// Builds the endpoint from the variables that `env` looks up, taking an empty one as unset. TLS is
// settled first because it decides the default port, 2376 or 2375. An address, port or version
// that cannot be used throws DockerError.
DockerEndpoint docker_endpoint_from(
    const std::function<std::optional<std::string>(const char*)>& env) {
  DockerEndpoint e;
  const auto non_empty = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty() ? v : std::nullopt;
  };
  const std::string host = non_empty("DOCKER_HOST").value_or("unix:///var/run/docker.sock");
  const auto bad = [&](const std::string& why) -> DockerError {
    return DockerError("DOCKER_HOST '" + host + "': " + why);
  };
  HttpEndpoint& h = e.http;
  // The presence of a value counts, not what it says: "0" turns TLS on as well.
  h.tls = non_empty("DOCKER_TLS_VERIFY").has_value();
  if (host.starts_with("unix://")) {
    h.unix_socket = host.substr(7);
    if (!h.unix_socket.starts_with('/')) throw bad("a unix:// address needs an absolute path");
  } else if (host.starts_with("tcp://")) {
    std::string rest = host.substr(6);
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
      if (rest.find_first_not_of('/', slash) != std::string::npos) {
        throw bad("a tcp:// address takes no path");
      }
      rest.resize(slash);
    }
    std::string name = rest;
    std::string port = h.tls ? "2376" : "2375";
    const auto colon = rest.rfind(':');
    // A colon with a bracket after it lies inside an IPv6 address. "[::1]:2375" splits into
    // "[::1]" and "2375", while "[::1]" stays whole and gets the default port.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
      name = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (name.empty()) throw bad("a tcp:// address needs a host");
    // The order matters: at most five characters, all digits, are let through to std::stoi(), so
    // it can neither throw nor overflow.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
      throw bad("the port must be a number from 1 to 65535");
    }
    // getaddrinfo wants an IPv6 address without its brackets.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    h.host = name;
    h.port = port;
  } else {
    throw bad("only unix:///path and tcp://host:port addresses are supported");
  }
  if (h.tls) {
    std::string dir;
    if (auto p = non_empty("DOCKER_CERT_PATH")) {
      dir = *p;
    } else {
      dir = non_empty("HOME").value_or("") + "/.docker";
    }
    h.ca_file = dir + "/ca.pem";
    h.cert_file = dir + "/cert.pem";
    h.key_file = dir + "/key.pem";
  }
  if (auto version = non_empty("DOCKER_API_VERSION")) {
    const std::string& v = *version;
    // The version becomes part of each request path, so only digits and inner dots are let in:
    // "1.43" gives "/v1.43", while "1", ".43" and "1." are refused. `v` is not empty here, so
    // front() and back() are valid.
    const bool well_formed = v.find_first_not_of("0123456789.") == std::string::npos &&
                             v.find('.') != std::string::npos && v.front() != '.' &&
                             v.back() != '.';
    if (!well_formed) {
      throw DockerError("DOCKER_API_VERSION '" + v + "' is not a version such as 1.43");
    }
    e.api_prefix = "/v" + v;
  }
  h.shown = "Docker engine at " + host;
  return e;
}

DockerEndpoint docker_endpoint_from_environment() {
  return docker_endpoint_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

DockerClient::DockerClient(DockerEndpoint endpoint, std::chrono::milliseconds timeout)
    : api_prefix_(std::move(endpoint.api_prefix)), http_(std::move(endpoint.http), timeout) {}

// The targets keep the order of `paths`; memory_of() relies on answer i belonging to path i.
std::vector<HttpAnswer> DockerClient::get_all(const std::vector<std::string>& paths) {
  std::vector<std::string> targets;
  targets.reserve(paths.size());
  for (const std::string& p : paths) targets.push_back(api_prefix_ + p);
  return http_.get_all(targets);
}

HttpAnswer DockerClient::post(std::string_view path) {
  return http_.request("POST", api_prefix_ + std::string(path));
}

std::unique_ptr<HttpStream> DockerClient::open_stream(std::string_view path, HttpAnswer& refusal) {
  return http_.open_stream(api_prefix_ + std::string(path), refusal);
}

HttpAnswer DockerClient::get(std::string_view path) {
  return std::move(get_all({std::string(path)}).front());
}

std::optional<ContainerList> parse_container_list(std::string_view body) {
  ListReader reader;
  // sax_parse() also fails when a callback returns false, as start_object() does for a top-level
  // object. What was gathered up to a failure is thrown away.
  if (!Json::sax_parse(body, &reader) || !reader.top_is_array) return std::nullopt;
  return std::move(reader.list);
}

std::optional<double> parse_container_memory(std::string_view body) {
  MemoryReader reader;
  if (!Json::sax_parse(body, &reader) || !reader.top_is_object) return std::nullopt;
  // A valid object without a usage figure counts as 0 bytes; nullopt is kept for a body that is
  // not a JSON object.
  if (!reader.usage) return 0.0;
  return memory_in_use(*reader.usage, reader.inactive_v1, reader.inactive_v2);
}

ContainerListing list_containers(DockerClient& client, bool all) {
  const std::string path = all ? "/containers/json?all=1" : "/containers/json";
  ContainerListing listing;
  // Kept with the result because counted_ids() and count_of() must know whether stopped containers
  // may be in the list.
  listing.all = all;
  const HttpAnswer answer = client.get(path);
  if (answer.status != 200) {
    listing.error = http_failure(answer, path);
  } else if (!(listing.list = parse_container_list(answer.body))) {
    listing.error = "GET " + path + " answered something other than a JSON array";
  }
  return listing;
}

bool listed_by_default(std::string_view state) {
  return state == "running" || state == "paused" || state == "restarting";
}

// Gives the same choice of containers for both kinds of listing: one made with all=1 is narrowed
// by state to what the engine would have listed by itself.
std::vector<std::string> counted_ids(const ContainerListing& listing) {
  if (!listing.list) return {};
  if (!listing.all) return listing.list->ids;
  std::vector<std::string> ids;
  for (const ContainerEntry& e : listing.list->entries) {
    if (listed_by_default(e.state)) ids.push_back(e.id);
  }
  return ids;
}

Reading count_of(const ContainerListing& listing) {
  if (!listing.list) return Reading::absent(listing.error);
  if (listing.all) return Reading::of(static_cast<long long>(counted_ids(listing).size()));
  return Reading::of(static_cast<long long>(listing.list->count));
}

// Adds up the memory of the counted containers, from the control groups first and from the engine
// for those that have no readable group. One that ended meanwhile is skipped, but another failure
// makes the whole reading absent rather than a total that is too low. `each`, when given, receives
// only the control group figures.
Reading memory_of(DockerClient& client, const ContainerListing& listing, const std::string& cgroups,
                  std::map<std::string, double>* each) {
  if (!listing.list) return Reading::absent(listing.error);
  double bytes = 0;
  std::vector<std::string> paths;
  for (const std::string& id : counted_ids(listing)) {
    // The id goes into a path and a URL: take only what an engine id can be.
    if (!hexadecimal(id)) {
      return Reading::absent("GET /containers/json listed a container id that is not hexadecimal");
    }
    if (const auto used = cgroup_container_memory(cgroups, id)) {
      bytes += *used;
      if (each != nullptr) each->emplace(id, *used);
    } else {
      paths.push_back("/containers/" + id + "/stats?stream=false&one-shot=true");
    }
  }
  // Containers whose group could not be read: the engine samples them for us.
  const std::vector<HttpAnswer> answers =
      paths.empty() ? std::vector<HttpAnswer>{} : client.get_all(paths);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const HttpAnswer& stats = answers[i];
    if (stats.status == 404 || stats.status == 409) continue;  // ended since the listing
    if (stats.status != 200) return Reading::absent(http_failure(stats, paths[i]));
    const auto used = parse_container_memory(stats.body);
    if (!used) return Reading::absent("GET " + paths[i] + " answered something other than JSON");
    bytes += *used;
  }
  // Bytes to MiB with one decimal: 1,600,000 bytes are 1.526 MiB, times 10 and rounded is 15, so
  // 1.5.
  return Reading::of(std::round(bytes / (1024.0 * 1024.0) * 10.0) / 10.0);
}

Reading container_count(DockerClient& client) { return count_of(list_containers(client)); }

Reading containers_memory_mib(DockerClient& client, const std::string& cgroups) {
  return memory_of(client, list_containers(client), cgroups, nullptr);
}

// Makes one member for each named container. The share is the processor time gained since the
// sample in `cpu_before`: from 4,000,000 us at 100 s to 10,000,000 us at 160 s on 2 cores is 6 /
// 60 / 2 * 100 = 5.0. A container seen for the first time has no earlier sample, so its share is
// absent without a fault.
std::vector<Member> container_members(
    const ContainerList& list, const std::string& cgroups,
    std::map<std::string, std::pair<unsigned long long, double>>& cpu_before, double now_seconds,
    unsigned cores, const std::map<std::string, double>& memory_read) {
  std::vector<Member> members;
  std::map<std::string, std::pair<unsigned long long, double>> cpu_now;
  for (const ContainerEntry& e : list.entries) {
    if (e.name.empty()) continue;
    Member m{e.name,
             {{"state", e.state.empty() ? Reading::absent("the engine gave no state")
                                        : Reading::text(e.state)}}};
    // Not running: empty, without a fault, so that the entities keep their history.
    Reading cpu = Reading::absent();
    Reading memory = Reading::absent();
    const bool running = e.state == "running";
    // A paused container's processes are frozen, not gone: it holds its memory.
    if ((running || e.state == "paused") && hexadecimal(e.id)) {
      memory =
          Reading::absent("the control group of container " + e.name + " gives no memory figure");
      const auto read = memory_read.find(e.id);
      // A figure already read for the total is used again, which saves the file reads and keeps
      // the member in step with the total.
      const auto bytes = read != memory_read.end() ? std::optional<double>(read->second)
                                                   : cgroup_container_memory(cgroups, e.id);
      if (bytes) memory = Reading::of(std::round(*bytes / (1024.0 * 1024.0) * 10.0) / 10.0);
    }
    if (running && hexadecimal(e.id)) {
      if (const auto used = cgroup_container_cpu_usec(cgroups, e.id)) {
        // Stored even when no share can be given now, so that the next call has something to
        // compare with.
        cpu_now.emplace(e.id, std::make_pair(*used, now_seconds));
        const auto before = cpu_before.find(e.id);
        // A smaller figure means that the counter started again, as when a container is restarted;
        // the unsigned subtraction would wrap to a huge number.
        if (before != cpu_before.end() && *used >= before->second.first) {
          if (const auto share = share_of_machine(*used - before->second.first,
                                                  now_seconds - before->second.second, cores)) {
            cpu = Reading::of(*share);
          }
        }
      } else {
        cpu = Reading::absent("the control group of container " + e.name +
                              " gives no processor time");
      }
    }
    m.values.emplace_back("cpu", std::move(cpu));
    m.values.emplace_back("memory", std::move(memory));
    members.push_back(std::move(m));
  }
  // Replaced rather than merged, so containers that are gone or not running drop out and the map
  // does not grow.
  cpu_before = std::move(cpu_now);
  return members;
}

// Builds the request that asks the engine for the one container of this name. "web.1" becomes the
// pattern ^/web\.1$, which goes into a JSON filter that is then percent-encoded.
std::string container_named_path(std::string_view name) {
  // The engine takes each filter value as a regular expression over "/<name>".
  std::string pattern = "^/";
  for (const char c : name) {
    // Without the backslash a dot in a name would match any character, and the anchors alone would
    // not keep "webx1" out.
    if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += '$';
  const std::string filter = Json{{"name", Json::array({pattern})}}.dump();
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string path = "/containers/json?all=1&filters=";
  for (const char c : filter) {
    // Unsigned, because std::isalnum() is undefined for negative values and the shift below must
    // give an index from 0 to 15: '{' is 0x7B and becomes %7B.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      path += c;
    } else {
      path += '%';
      path += hex[b >> 4];
      path += hex[b & 0xF];
    }
  }
  return path;
}

// Checks the names again by exact comparison instead of relying on the filter. An empty id with an
// empty error means that no container has the name.
ContainerFound parse_container_named(std::string_view body, std::string_view name) {
  ContainerFound found;
  // With exceptions off, malformed text gives a discarded value, which is not an array and takes
  // the error branch below.
  const Json list = Json::parse(body, nullptr, false);
  if (!list.is_array()) {
    found.error = "the engine's listing of containers is not a JSON array";
    return found;
  }
  const std::string wanted = "/" + std::string(name);
  int matches = 0;
  for (const Json& c : list) {
    // end() stands for "no names" when the element is not an object, so one test covers both
    // cases.
    const auto names = c.is_object() ? c.find("Names") : c.end();
    if (names == c.end() || !names->is_array()) continue;
    // Only the container's own name can be "/<name>": a name it has through a link has two parts.
    const bool named = std::any_of(names->begin(), names->end(), [&](const Json& n) {
      return n.is_string() && n.get_ref<const std::string&>() == wanted;
    });
    if (!named) continue;
    ++matches;
    const auto id = c.find("Id");
    // A missing id or one that is not a string becomes empty and is caught by the length check
    // after the loop.
    found.id = id != c.end() && id->is_string() ? id->get<std::string>() : std::string();
  }
  if (matches > 1) {
    // The whole result is replaced, so no id is returned next to an error.
    found = {{}, "the engine lists more than one container named so"};
  } else if (matches == 1 && (found.id.size() != 64 || !hexadecimal(found.id))) {
    found = {{}, "the engine lists the container without its full id"};
  }
  return found;
}

ContainerFound find_container(DockerClient& client, std::string_view name) {
  const std::string path = container_named_path(name);
  const HttpAnswer answer = client.get(path);
  if (answer.status != 200) {
    return {{},
            !answer.error.empty()
                ? answer.error
                : "GET /containers/json answered HTTP " + std::to_string(answer.status)};
  }
  return parse_container_named(answer.body, name);
}

ContainerReadings::ContainerReadings(DockerClient& client, std::string cgroups,
                                     bool every_container)
    : client_(client), cgroups_(std::move(cgroups)), all_(every_container) {}

// Starts a cycle in which count(), memory_mib() and members() share one listing. The memory
// figures go too, so that members() does not repeat those of the cycle before.
void ContainerReadings::begin_cycle() {
  in_cycle_ = true;
  kept_.reset();
  memory_read_.clear();
}

const ContainerListing& ContainerReadings::listing(bool fresh) {
  // A failed listing is kept as well: within a cycle the readings then report the same error
  // without asking the engine again. The reference returned holds only until the listing is
  // replaced or reset.
  if (fresh || !kept_) kept_ = list_containers(client_, all_);
  return *kept_;
}

Reading ContainerReadings::count() { return count_of(listing(!in_cycle_)); }

Reading ContainerReadings::memory_mib() {
  // Takes a kept listing even outside a cycle, so a count() just before and this total describe
  // the same containers. It is then dropped, after use, so that the next call asks afresh.
  const Reading r = memory_of(client_, listing(false), cgroups_, &memory_read_);
  if (!in_cycle_) kept_.reset();
  return r;
}

std::optional<std::vector<Member>> ContainerReadings::members(std::string& error) {
  const ContainerListing& l = listing(!in_cycle_);
  // Returning here leaves cpu_before_ as it was, so the next share that succeeds covers the longer
  // interval.
  if (!l.list) {
    error = l.error;
    return std::nullopt;
  }
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // The time is monotonic, so setting the system clock does not distort the interval between
  // samples. When the number of processors is unknown, 1 is taken, since 0 would give no share at
  // all.
  return container_members(*l.list, cgroups_, cpu_before_,
                           static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9,
                           cores > 0 ? static_cast<unsigned>(cores) : 1u, memory_read_);
}

}  // namespace ombrin::readings
