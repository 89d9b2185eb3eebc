#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "readings/docker/cgroup_memory.hpp"
#include "readings/http.hpp"
#include "readings/reading.hpp"

namespace ombrin::readings {

class DockerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the engine listens, as the Docker client's environment describes it.
struct DockerEndpoint {
  HttpEndpoint http;
  std::string api_prefix;  // "/v1.43" when DOCKER_API_VERSION pins one, else empty
};

// DOCKER_HOST (unix:///path or tcp://host[:port]; default unix:///var/run/docker.sock),
// DOCKER_TLS_VERIFY, DOCKER_CERT_PATH (default ~/.docker) and DOCKER_API_VERSION, read through
// `env`. Throws DockerError for a malformed value.
DockerEndpoint docker_endpoint_from(
    const std::function<std::optional<std::string>(const char*)>& env);
DockerEndpoint docker_endpoint_from_environment();

// Client of the Docker Engine API. Creating it does not contact the engine.
class DockerClient {
 public:
  explicit DockerClient(DockerEndpoint endpoint,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  // GET of `path` (beginning with "/"), under the timeout.
  HttpAnswer get(std::string_view path);
  // GETs of every path, sent together (see HttpClient::get_all).
  std::vector<HttpAnswer> get_all(const std::vector<std::string>& paths);
  // POST of `path`, with no body.
  HttpAnswer post(std::string_view path);
  // GET of `path` held open for a body that keeps coming (see HttpClient::open_stream).
  std::unique_ptr<HttpStream> open_stream(std::string_view path, HttpAnswer& refusal);

 private:
  std::string api_prefix_;
  HttpClient http_;
};

// One container of a listing: its id, its name without the leading '/' (the first of "Names"),
// and its state as the engine names it ("running", "exited", "paused", "restarting", "created",
// "dead"); a name or state the listing lacks is empty.
struct ContainerEntry {
  std::string id;
  std::string name;
  std::string state;
};

// The containers of a GET /containers/json answer (with ?all=1, stopped ones too); nullopt unless
// the body is a JSON array. Entries without a string "Id" still count.
struct ContainerList {
  std::size_t count = 0;
  std::vector<std::string> ids;
  std::vector<ContainerEntry> entries;  // those with an id
};
std::optional<ContainerList> parse_container_list(std::string_view body);

// Memory in use, in bytes, from a GET /containers/{id}/stats answer: usage less the inactive file
// cache (inactive_file under cgroup v2, total_inactive_file under v1), as `docker stats` counts
// it. nullopt when the body is not JSON; 0 when it holds no memory figures (a stopped container).
std::optional<double> parse_container_memory(std::string_view body);

// GET /containers/json: the running containers, or with `all` every container; or why there is
// no listing.
struct ContainerListing {
  std::optional<ContainerList> list;
  std::string error;
  bool all = false;
};
ContainerListing list_containers(DockerClient& client, bool all = false);

// Whether the engine's listing with no option holds a container in `state`: it lists the
// containers that run, and a paused or restarting one runs for it.
bool listed_by_default(std::string_view state);

// The ids of the containers that the engine's listing with no option gives: of a listing with
// ?all=1, those running, paused or restarting.
std::vector<std::string> counted_ids(const ContainerListing& listing);

// The number of containers that the engine's listing with no option gives, from either listing.
Reading count_of(const ContainerListing& listing);
// Sum of the counted containers' memory in MiB, rounded to one decimal. Each container's figure
// comes from its control group under `cgroups` when that can be read (cgroup_memory.hpp), else
// from the engine's one-shot statistics; both give the same figure. A container that ends
// between the listing and its statistics is left out.
// With `each`, the figure of each container read from its group goes there by id.
Reading memory_of(DockerClient& client, const ContainerListing& listing, const std::string& cgroups,
                  std::map<std::string, double>* each = nullptr);

// The same, each from a listing of its own.
Reading container_count(DockerClient& client);
Reading containers_memory_mib(DockerClient& client,
                              const std::string& cgroups = std::string(cgroup_root));

// The readings of one container: "state", the engine's word; "cpu", while it runs, its share of
// the whole machine in % since the last reading (absent at the first); "memory", while it runs or
// is paused, in MiB; both from its control group (the memory from `memory_read` where this cycle
// read it already). Otherwise they are absent without a fault, so that their entities stay.
// `cpu_before` holds each running container's processor time and when it was read, for the next.
std::vector<Member> container_members(
    const ContainerList& list, const std::string& cgroups,
    std::map<std::string, std::pair<unsigned long long, double>>& cpu_before, double now_seconds,
    unsigned cores, const std::map<std::string, double>& memory_read = {});

// The container whose name is exactly `name` (without the leading '/') now, as
// GET /containers/json?all=1 filtered by that name lists it: its full id; `id` empty when no
// container has that name; `error` set when the engine could not be asked or gave no full id.
// The engine is never handed the bare name, which it would also take as an id or an id's prefix.
struct ContainerFound {
  std::string id;
  std::string error;
};
ContainerFound find_container(DockerClient& client, std::string_view name);
// The path of that listing, the filter encoded for the query.
std::string container_named_path(std::string_view name);
// The container named exactly `name` in the body of that listing.
ContainerFound parse_container_named(std::string_view body, std::string_view name);

// The container readings of the two-minute cycle. begin_cycle() starts a cycle; the first reading
// of the cycle lists the containers, and the others use that listing, so the engine is asked for
// one listing a cycle. Without begin_cycle(), count() lists afresh and memory_mib() uses the
// listing of the count() before it, once. One thread only.
class ContainerReadings {
 public:
  // With `every_container`, the listing holds stopped containers too, for members().
  explicit ContainerReadings(DockerClient& client, std::string cgroups = std::string(cgroup_root),
                             bool every_container = false);
  void begin_cycle();
  Reading count();
  Reading memory_mib();
  // Each container the engine knows, running or not; nullopt with `error` without a listing.
  std::optional<std::vector<Member>> members(std::string& error);

 private:
  const ContainerListing& listing(bool fresh);
  DockerClient& client_;
  std::string cgroups_;
  bool all_;
  bool in_cycle_ = false;
  std::optional<ContainerListing> kept_;
  // Processor time of each running container at the last members(), with the time it was read.
  std::map<std::string, std::pair<unsigned long long, double>> cpu_before_;
  std::map<std::string, double> memory_read_;  // this cycle's, by id
};

}  // namespace ombrin::readings
