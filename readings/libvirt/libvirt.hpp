#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "readings/reading.hpp"

namespace ombrin::readings {

// The name under which Debian and Unraid install libvirt's client library.
inline constexpr std::string_view libvirt_default_library = "libvirt.so.0";
// Unraid's own daemon.
inline constexpr std::string_view libvirt_default_uri = "qemu:///system";

// libvirt's virDomainState as a word: running, blocked, paused, shutdown (shutting down),
// shutoff, crashed, pmsuspended, nostate; empty for a number libvirt does not define.
std::string_view domain_state_word(int state);

// Whether a domain in `state` has a process, which holds memory: running, blocked, paused,
// shutting down, suspended by its guest.
bool domain_active(int state);
// Whether a domain in the state `word` (of domain_state_word) runs its guest, which alone uses
// processor time: running, blocked, shutting down.
bool domain_runs(std::string_view word);
// Whether a domain in the state `word` holds memory: as domain_active.
bool domain_holds_memory(std::string_view word);

// A domain as virDomainGetInfo gives it.
struct Domain {
  std::string name;
  std::string uuid;  // the same across a rename, new for a domain defined again
  int state = 0;
  unsigned long long cpu_ns = 0;      // processor time since its process started
  unsigned long long memory_kib = 0;  // what it has now
  unsigned vcpus = 0;
};

// Each domain as a family member: its state always, its number of virtual CPUs always, while it
// is active its memory in MiB with one decimal, and while it runs its share of the whole machine
// (all `cores` = 100 %, one decimal) since the figure kept in `cpu_before` (by uuid: processor
// time and the monotonic seconds it was read at). The share is absent at a domain's first
// reading, when its time went back (restarted between readings) and while it does not run.
// `cpu_before` is replaced by this reading's figures.
std::vector<Member> vm_members(
    const std::vector<Domain>& domains,
    std::map<std::string, std::pair<unsigned long long, double>>& cpu_before, double now_seconds,
    unsigned cores);

// A change libvirt announced: the domain `name` is now in `state` (a word of domain_state_word),
// or `gone` (undefined, or renamed away from that name).
struct DomainChange {
  std::string name;
  std::string state;
  bool gone = false;
};

// One of libvirt's domain lifecycle events: its name and the event and detail numbers.
struct LifecycleEvent {
  std::string name;
  int event = 0;
  int detail = 0;
};

// The changes that lifecycle events arrived together make, in order: a domain undefined is gone,
// a domain renamed is gone under its old name and changed under its new; each other event is a
// change of its domain, whose state `state_of` tells (empty: the domain is not found, and is left
// to the events that follow), one per domain. A name's last event decides.
std::vector<DomainChange> domain_changes(
    const std::vector<LifecycleEvent>& events,
    const std::function<std::string(const std::string&)>& state_of);

// libvirt's client library (libvirt.so.0), loaded with dlopen when the session starts and kept
// for the life of the process, holding one connection to `uri` in a thread of its own.
//
// The connection registers for the domains' lifecycle events: each burst of them is handed over
// as changes, with each domain's state asked of libvirt. libvirt's event loop runs in a thread of
// its own started with the library, waiting in poll with no timer: nothing wakes while nothing
// happens but the daemon's own keep-alive pings, which are answered; the client's are off. A
// library that cannot be loaded, a daemon that does not answer or a connection that ends is
// handed over as a fault, and the connection tried again after 1 s, doubling to 10 s. After
// such a fault, once connected again, every domain's state is handed over as one burst of
// changes: what happened meanwhile was not told. libvirt's own error printing is replaced by a
// function that prints nothing: faults are said by the handler.
class LibvirtSession {
 public:
  struct Handlers {
    // Changes that events arriving together make, or with `every_domain` the state of every
    // domain after an outage (those not in it are gone); on the session's thread.
    std::function<void(std::vector<DomainChange>&, bool every_domain)> changes;
    // Empty when the connection stands (again), else why it does not; called on each attempt,
    // on the session's thread.
    std::function<void(const std::string& fault)> link;
  };
  LibvirtSession(std::string uri, Handlers handlers,
                 std::string library = std::string(libvirt_default_library),
                 std::chrono::milliseconds answer_limit = std::chrono::seconds(10));
  // Stops the session's thread: waits for it a second at most, as a call may hang in a daemon
  // that stopped answering.
  ~LibvirtSession();
  LibvirtSession(const LibvirtSession&) = delete;
  LibvirtSession& operator=(const LibvirtSession&) = delete;

  // Every domain libvirt knows, running or not, asked by the session's thread (virDomainGetInfo
  // of each of virConnectListAllDomains). nullopt without a connection (with an empty `error`:
  // the link's fault says why), when libvirt refuses (its message) or when no answer comes within
  // the answer limit (said so). The first question waits for the first attempt to connect, as
  // long as the limit.
  std::optional<std::vector<Domain>> domains(std::string& error);

  // The domain named exactly `name` now, asked by the session's thread (virDomainLookupByName,
  // its name then compared with virDomainGetName): its uuid; empty when libvirt knows none of
  // that name; with `fault` when it could not be asked (no connection, libvirt's message, no
  // answer within the answer limit).
  struct Found {
    std::string uuid;
    std::string fault;
  };
  Found find(const std::string& name);

  // What asking libvirt to act came to: `message` is libvirt's own for a refusal (as libvirt
  // gives it, not made printable), the fault for a failure.
  struct Acted {
    enum class Kind { done, refused, failed };
    Kind kind = Kind::failed;
    std::string message;
  };
  // `action` on the domain of `uuid` (virDomainLookupByUUIDString), asked by the session's
  // thread: "start" (virDomainCreate), "shutdown" (virDomainShutdown: the guest is asked),
  // "reboot" (virDomainReboot) or "destroy" (virDomainDestroy). Failed without a connection, or
  // when no answer comes within `limit`: a call still waiting for the thread then never goes out,
  // one that went out may yet act.
  Acted act(const std::string& uuid, std::string_view action, std::chrono::milliseconds limit);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;  // with the session's thread, which may outlive this
};

}  // namespace ombrin::readings
