#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "readings/cgroup_memory.hpp"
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

// GET /containers/json: the running containers, or why there is no listing.
struct ContainerListing {
  std::optional<ContainerList> list;
  std::string error;
};
ContainerListing list_containers(DockerClient& client);

// The number of running containers of a listing.
Reading count_of(const ContainerListing& listing);
// Sum of the listed containers' memory in MiB, rounded to one decimal. Each container's figure
// comes from its control group under `cgroups` when that can be read (cgroup_memory.hpp), else
// from the engine's one-shot statistics; both give the same figure. A container that ends
// between the listing and its statistics is left out.
Reading memory_of(DockerClient& client, const ContainerListing& listing,
                  const std::string& cgroups);

// The same, each from a listing of its own.
Reading container_count(DockerClient& client);
Reading containers_memory_mib(DockerClient& client,
                              const std::string& cgroups = std::string(cgroup_root));

// The container readings of the two-minute cycle: the listing that count() takes serves the
// memory_mib() that follows it in the same cycle, so the engine is asked for one listing a cycle.
// Without a count() since the last memory_mib(), memory_mib() lists for itself. One thread only.
class ContainerReadings {
 public:
  explicit ContainerReadings(DockerClient& client, std::string cgroups = std::string(cgroup_root));
  Reading count();
  Reading memory_mib();

 private:
  DockerClient& client_;
  std::string cgroups_;
  std::optional<ContainerListing> kept_;
};

}  // namespace ombrin::readings
