/*
 * Asks a Docker engine over HTTP, through a Unix socket or TCP, how many containers it lists and
 * how much memory they use. The environment becomes a DockerEndpoint, DockerClient turns that and
 * a path into one GET, and two SAX readers pick the few needed fields out of the JSON while it is
 * scanned. The readings at the end join these steps: an unexpected status or an unusable body
 * becomes an absent Reading with its cause, while malformed settings throw DockerError before any
 * request is made. A client keeps one curl handle and uses it for request after request.
 */
#include "readings/docker_engine.hpp"

#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace ombrin::readings {
namespace {

// The engine's answers are small; this keeps a misbehaving peer from filling memory.
constexpr std::size_t largest_body = 16u << 20;

using Json = nlohmann::json;

// Shared plumbing of the SAX readers below: every callback that carries no meaning for them.
struct SaxBase {
  // Arrays and objects open around the current token. ListReader maintains it; MemoryReader goes
  // by the length of its path instead.
  int depth = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  // Returning false ends the parse, so a malformed body comes back as a false result and not as an
  // exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

// Counts the top-level array's elements and picks each element's "Id", without building a tree:
// the listing of a hundred containers stays a few kilobytes of work.
struct ListReader : SaxBase {
  // Stays false for a body that is a lone scalar, which parses without error but is no listing.
  bool top_is_array = false;
  bool next_is_id = false;
  ContainerList list;

  // Runs as each value begins, before a container raises depth, so that a value at depth 1 is a
  // direct element of the listing. In [{"Id":"ab","Ports":[1]}] the object is seen at depth 1 and
  // counted; "ab" and the inner array are seen at depth 2 and the 1 at depth 3, and are not.
  // Clearing the flag here keeps an "Id" that is not a string from marking a later string as an
  // id.
  bool value_seen() {
    if (depth == 1) ++list.count;
    next_is_id = false;
    return true;
  }
  // These hide the base's callbacks by name. The parser is a template over the reader's type, so
  // nothing has to be virtual.
  bool null() { return value_seen(); }
  bool boolean(bool) { return value_seen(); }
  bool number_integer(Json::number_integer_t) { return value_seen(); }
  bool number_unsigned(Json::number_unsigned_t) { return value_seen(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value_seen(); }
  bool string(Json::string_t& s) {
    if (depth == 2 && next_is_id) list.ids.push_back(std::move(s));
    return value_seen();
  }
  bool binary(Json::binary_t&) { return value_seen(); }
  bool start_object(std::size_t) {
    if (depth == 0) return false;  // the listing is an array
    value_seen();
    ++depth;
    return true;
  }
  // The value must be noted before depth goes up; the other way round, the outer array would count
  // itself as an element.
  bool start_array(std::size_t) {
    if (depth == 0) top_is_array = true;
    value_seen();
    ++depth;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool key(Json::string_t& k) {
    // Depth 2 is directly inside an element's object, so an "Id" nested deeper is ignored.
    next_is_id = depth == 2 && k == "Id";
    return true;
  }
};

// Follows the path of keys to memory_stats.usage and memory_stats.stats.{inactive_file,
// total_inactive_file}.
struct MemoryReader : SaxBase {
  // The outermost object has no key, so the first entry is empty: inside memory_stats.stats the
  // path is {"", "memory_stats", "stats"}, of length 3.
  std::vector<std::string> path;  // key of each open object level
  std::string pending_key;
  std::optional<double> usage, inactive_v2, inactive_v1;
  bool top_is_object = false;

  // The exact path lengths tie each figure to one place in the document, so a "usage" under
  // another object or further down does not match.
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
    // The path is empty only for the outermost value. A top-level array pushes its own entry
    // first, so [{}] leaves this false.
    if (path.empty()) top_is_object = true;
    path.push_back(std::move(pending_key));
    // A moved-from string has no specified content, so it is emptied explicitly.
    pending_key.clear();
    return true;
  }
  bool end_object() {
    path.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    // The unnamed entry keeps the path as long as the nesting is deep and gives end_array
    // something to pop.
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

// curl calls this once per chunk received and takes any return value other than the chunk's size
// as an error. A body of exactly largest_body bytes still passes.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& body = *static_cast<std::string*>(out);
  const std::size_t n = size * count;
  if (body.size() + n > largest_body) return 0;  // makes curl fail the transfer
  body.append(data, n);
  return n;
}

std::string http_failure(const HttpAnswer& answer, std::string_view path) {
  if (!answer.error.empty()) return answer.error;
  return "GET " + std::string(path) + " answered HTTP " + std::to_string(answer.status);
}

}  // namespace

// Works through the variables in order and throws at the first malformed one. The TLS choice comes
// before the address is parsed because it decides the scheme and the default port.
DockerEndpoint docker_endpoint_from(
    const std::function<std::optional<std::string>(const char*)>& env) {
  DockerEndpoint e;
  // A variable set to nothing counts as unset, so the defaults below apply to both.
  const auto non_empty = [&](const char* name) {
    auto v = env(name);
    return v && !v->empty() ? v : std::nullopt;
  };
  const std::string host = non_empty("DOCKER_HOST").value_or("unix:///var/run/docker.sock");
  // Only presence counts: a value of "0" turns verification on too.
  e.tls_verify = non_empty("DOCKER_TLS_VERIFY").has_value();
  const auto bad = [&](const std::string& why) -> DockerError {
    return DockerError("DOCKER_HOST '" + host + "': " + why);
  };
  if (host.starts_with("unix://")) {
    e.unix_socket = host.substr(7);
    if (!e.unix_socket.starts_with('/')) throw bad("a unix:// address needs an absolute path");
    // The host name merely completes the URL; the connection goes to the socket.
    e.base_url = "http://localhost";
  } else if (host.starts_with("tcp://")) {
    std::string rest = host.substr(6);
    // Trailing slashes are dropped, so "box:2375/" becomes "box:2375", while "box/x" is refused.
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
      if (rest.find_first_not_of('/', slash) != std::string::npos) {
        throw bad("a tcp:// address takes no path");
      }
      rest.resize(slash);
    }
    std::string name = rest;
    std::string port = e.tls_verify ? "2376" : "2375";
    const auto colon = rest.rfind(':');
    // A ']' after the last colon means that the colon belongs to an IPv6 address: "[::1]" keeps
    // the default port, while "[::1]:2375" splits into "[::1]" and "2375".
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
      name = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
    if (name.empty()) throw bad("a tcp:// address needs a host");
    // The length and digit checks come first so that std::stoi sees 99999 at most and can neither
    // throw nor overflow.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
      throw bad("the port must be a number from 1 to 65535");
    }
    e.base_url = (e.tls_verify ? "https://" : "http://") + name + ":" + port;
  } else {
    throw bad("only unix:///path and tcp://host:port addresses are supported");
  }
  if (e.tls_verify) {
    std::string dir;
    if (auto p = non_empty("DOCKER_CERT_PATH")) {
      dir = *p;
    } else {
      dir = non_empty("HOME").value_or("") + "/.docker";
    }
    e.ca_file = dir + "/ca.pem";
    e.cert_file = dir + "/cert.pem";
    e.key_file = dir + "/key.pem";
  }
  if (auto version = non_empty("DOCKER_API_VERSION")) {
    const std::string& v = *version;
    // "1.43" passes; "143", ".43" and "1." do not. front() and back() are valid because non_empty
    // never yields an empty string.
    const bool well_formed = v.find_first_not_of("0123456789.") == std::string::npos &&
                             v.find('.') != std::string::npos && v.front() != '.' &&
                             v.back() != '.';
    if (!well_formed) {
      throw DockerError("DOCKER_API_VERSION '" + v + "' is not a version such as 1.43");
    }
    e.api_prefix = "/v" + v;
  }
  e.shown = host;
  return e;
}

DockerEndpoint docker_endpoint_from_environment() {
  return docker_endpoint_from([](const char* name) -> std::optional<std::string> {
    // getenv returns null for an unset variable, from which a std::string must not be built.
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
}

DockerClient::DockerClient(DockerEndpoint endpoint, std::chrono::milliseconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

DockerClient::~DockerClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Only a failed set-up or transfer fills `error`; an HTTP status such as 404 is a completed answer
// that the caller judges. The handle is created at the first call and shared by later ones, so
// calls on one client must not overlap.
HttpAnswer DockerClient::get(std::string_view path) {
  HttpAnswer answer;
  if (curl_ == nullptr) {
    // Static, so that all clients share one global initialisation.
    static std::once_flag global_init;
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    if (curl_ == nullptr) {
      answer.error = "cannot set up the HTTP client";
      return answer;
    }
  }
  CURL* curl = static_cast<CURL*>(curl_);
  // Clears the previous request's options, including its pointer to that call's body, but keeps
  // open connections for reuse.
  curl_easy_reset(curl);
  const std::string url = endpoint_.base_url + endpoint_.api_prefix + std::string(path);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (!endpoint_.unix_socket.empty()) {
    curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, endpoint_.unix_socket.c_str());
  }
  if (endpoint_.tls_verify) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint_.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLCERT, endpoint_.cert_file.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, endpoint_.key_file.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    answer.error = "Docker engine at " + endpoint_.shown + ": " + curl_easy_strerror(rc);
    // A transfer can fail halfway; the part already received is dropped.
    answer.body.clear();
    return answer;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::optional<ContainerList> parse_container_list(std::string_view body) {
  ListReader reader;
  if (!Json::sax_parse(body, &reader) || !reader.top_is_array) return std::nullopt;
  return std::move(reader.list);
}

std::optional<double> parse_container_memory(std::string_view body) {
  MemoryReader reader;
  if (!Json::sax_parse(body, &reader) || !reader.top_is_object) return std::nullopt;
  if (!reader.usage) return 0.0;
  // Under cgroup v1 both keys are present and total_inactive_file is the one that counts.
  if (reader.inactive_v1 && *reader.inactive_v1 < *reader.usage) {
    return *reader.usage - *reader.inactive_v1;
  }
  // With usage 1000 and inactive 300 the result is 700. A cache figure not below the usage is
  // ignored, so the result is the plain usage and never negative. A v1 figure that fails this test
  // above also ends up here.
  const double inactive = reader.inactive_v2.value_or(0.0);
  return inactive < *reader.usage ? *reader.usage - inactive : *reader.usage;
}

Reading container_count(DockerClient& client) {
  const std::string path = "/containers/json";
  const HttpAnswer answer = client.get(path);
  if (answer.status != 200) return Reading::absent(http_failure(answer, path));
  const auto list = parse_container_list(answer.body);
  if (!list) return Reading::absent("GET " + path + " answered something other than a JSON array");
  return Reading::of(static_cast<long long>(list->count));
}

// Sends one request for the listing, then one per container in turn, each under its own timeout,
// so a slow engine can hold the caller for many timeouts. Any failure other than a container
// having ended makes the whole reading absent, never a partial sum. An empty listing gives 0.
Reading containers_memory_mib(DockerClient& client) {
  const std::string list_path = "/containers/json";
  const HttpAnswer listing = client.get(list_path);
  if (listing.status != 200) return Reading::absent(http_failure(listing, list_path));
  const auto list = parse_container_list(listing.body);
  if (!list) {
    return Reading::absent("GET " + list_path + " answered something other than a JSON array");
  }
  double bytes = 0;
  for (const std::string& id : list->ids) {
    // The id goes into a URL path: take only what an engine id can be.
    if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return Reading::absent("GET " + list_path + " listed a container id that is not hexadecimal");
    }
    // Without stream=false the engine would keep sending samples and the transfer would not end by
    // itself.
    const std::string path = "/containers/" + id + "/stats?stream=false&one-shot=true";
    const HttpAnswer stats = client.get(path);
    if (stats.status == 404 || stats.status == 409) continue;  // ended since the listing
    if (stats.status != 200) return Reading::absent(http_failure(stats, path));
    const auto used = parse_container_memory(stats.body);
    if (!used) return Reading::absent("GET " + path + " answered something other than JSON");
    bytes += *used;
  }
  // Scaling by ten around the rounding keeps one decimal: 1300000 bytes are about 1.24 MiB, 12.4
  // rounds to 12, and the result is 1.2.
  return Reading::of(std::round(bytes / (1024.0 * 1024.0) * 10.0) / 10.0);
}

}  // namespace ombrin::readings
