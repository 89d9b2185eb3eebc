#include "readings/libvirt/libvirt.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "readings/docker/cgroup_cpu.hpp"

namespace ombrin::readings {

std::string_view domain_state_word(int state) {
  // virDomainState, in its order.
  static constexpr std::array<std::string_view, 8> words{
      "nostate", "running", "blocked", "paused", "shutdown", "shutoff", "crashed", "pmsuspended"};
  if (state < 0 || state >= static_cast<int>(words.size())) return {};
  return words[static_cast<std::size_t>(state)];
}

bool domain_active(int state) { return domain_holds_memory(domain_state_word(state)); }

bool domain_runs(std::string_view word) {
  return word == "running" || word == "blocked" || word == "shutdown";
}

bool domain_holds_memory(std::string_view word) {
  return word == "running" || word == "blocked" || word == "paused" || word == "shutdown" ||
         word == "pmsuspended";
}

std::vector<Member> vm_members(
    const std::vector<Domain>& domains,
    std::map<std::string, std::pair<unsigned long long, double>>& cpu_before, double now_seconds,
    unsigned cores) {
  std::vector<Member> members;
  std::map<std::string, std::pair<unsigned long long, double>> cpu_now;
  for (const Domain& d : domains) {
    if (d.name.empty()) continue;
    const std::string_view word = domain_state_word(d.state);
    Member m{d.name,
             {{"state", word.empty() ? Reading::absent("libvirt gave the state number " +
                                                       std::to_string(d.state))
                                     : Reading::text(std::string(word))}}};
    Reading cpu = Reading::absent();
    Reading memory = Reading::absent();
    if (domain_active(d.state)) {
      // Kept while it holds its process, so that a VM resumed from a pause has its share at once.
      cpu_now.emplace(d.uuid, std::make_pair(d.cpu_ns, now_seconds));
      const auto before = cpu_before.find(d.uuid);
      if (domain_runs(word) && before != cpu_before.end() && d.cpu_ns >= before->second.first) {
        if (const auto share = share_of_machine((d.cpu_ns - before->second.first) / 1000,
                                                now_seconds - before->second.second, cores)) {
          cpu = Reading::of(*share);
        }
      }
      memory = Reading::of(std::round(static_cast<double>(d.memory_kib) / 1024.0 * 10.0) / 10.0);
    }
    m.values.emplace_back("cpu", std::move(cpu));
    m.values.emplace_back("memory", std::move(memory));
    m.values.emplace_back("vcpus", Reading::of(static_cast<long long>(d.vcpus)));
    members.push_back(std::move(m));
  }
  cpu_before = std::move(cpu_now);
  return members;
}

namespace {

// virDomainEventType and the details used.
constexpr int event_defined = 0;
constexpr int event_undefined = 1;
constexpr int event_started = 2;
constexpr int event_suspended = 3;
constexpr int event_resumed = 4;
constexpr int event_stopped = 5;
constexpr int event_shutdown = 6;
constexpr int event_pmsuspended = 7;
constexpr int event_crashed = 8;

// The state an event leaves its domain in, for when libvirt cannot be asked; empty when the event
// does not tell.
std::string_view state_after(int event) {
  switch (event) {
    case event_defined:
    case event_stopped:
      return "shutoff";
    case event_started:
    case event_resumed:
      return "running";
    case event_suspended:
      return "paused";
    case event_shutdown:
      return "shutdown";
    case event_pmsuspended:
      return "pmsuspended";
    case event_crashed:
      return "crashed";
    default:
      return {};
  }
}

}  // namespace

std::vector<DomainChange> domain_changes(
    const std::vector<LifecycleEvent>& events,
    const std::function<std::string(const std::string&)>& state_of) {
  std::vector<const LifecycleEvent*> last;  // the last event of each name, in order
  for (const LifecycleEvent& e : events) {
    if (e.name.empty()) continue;
    std::erase_if(last, [&](const LifecycleEvent* l) { return l->name == e.name; });
    last.push_back(&e);
  }
  std::vector<DomainChange> changes;
  for (const LifecycleEvent* e : last) {
    if (e->event == event_undefined) {
      changes.push_back({e->name, {}, true});
      continue;
    }
    std::string state = state_of(e->name);
    if (state.empty()) continue;
    changes.push_back({e->name, std::move(state), false});
  }
  return changes;
}

namespace {

using Clock = std::chrono::steady_clock;

// The parts of libvirt's public C API used here, declared from its documentation: the library's
// ABI is stable, and declaring them keeps libvirt's headers out of the build and its library out
// of the program's links, so that a machine without it starts as before.
using virConnectPtr = struct virConnect*;
using virDomainPtr = struct virDomain*;
struct virDomainInfo {
  unsigned char state;
  unsigned long maxMem;  // KiB
  unsigned long memory;  // KiB
  unsigned short nrVirtCpu;
  unsigned long long cpuTime;  // ns
};
using virFreeCallback = void (*)(void*);
using virErrorFunc = void (*)(void*, void*);
using virConnectCloseFunc = void (*)(virConnectPtr, int, void*);
using virConnectDomainEventCallback = void (*)(virConnectPtr, virDomainPtr, int, int, void*);
using virConnectDomainEventGenericCallback = void (*)(virConnectPtr, virDomainPtr, void*);
using virEventTimeoutCallback = void (*)(int, void*);
constexpr int VIR_DOMAIN_EVENT_ID_LIFECYCLE = 0;
constexpr int VIR_ERR_NO_DOMAIN = 42;
constexpr std::size_t VIR_UUID_STRING_BUFLEN = 37;

struct Api {
  int (*initialize)();
  void (*set_error_func)(void*, virErrorFunc);
  const char* (*last_error_message)();
  int (*last_error_code)();
  int (*event_register_default_impl)();
  int (*event_run_default_impl)();
  int (*event_add_timeout)(int, virEventTimeoutCallback, void*, virFreeCallback);
  int (*event_remove_timeout)(int);
  virConnectPtr (*connect_open)(const char*);
  int (*connect_close)(virConnectPtr);
  int (*connect_set_keep_alive)(virConnectPtr, int, unsigned int);
  int (*connect_is_alive)(virConnectPtr);
  int (*register_close_callback)(virConnectPtr, virConnectCloseFunc, void*, virFreeCallback);
  int (*unregister_close_callback)(virConnectPtr, virConnectCloseFunc);
  int (*domain_event_register_any)(virConnectPtr, virDomainPtr, int,
                                   virConnectDomainEventGenericCallback, void*, virFreeCallback);
  int (*domain_event_deregister_any)(virConnectPtr, int);
  int (*list_all_domains)(virConnectPtr, virDomainPtr**, unsigned int);
  virDomainPtr (*lookup_by_name)(virConnectPtr, const char*);
  const char* (*domain_name)(virDomainPtr);
  int (*domain_uuid_string)(virDomainPtr, char*);
  int (*domain_info)(virDomainPtr, virDomainInfo*);
  int (*domain_state)(virDomainPtr, int*, int*, unsigned int);
  int (*domain_free)(virDomainPtr);
  virDomainPtr (*lookup_by_uuid_string)(virConnectPtr, const char*);
  int (*domain_create)(virDomainPtr);
  int (*domain_shutdown)(virDomainPtr);
  int (*domain_reboot)(virDomainPtr, unsigned int);
  int (*domain_destroy)(virDomainPtr);
};

// The library, loaded once for the process and never unloaded: it keeps thread-local state and
// its event loop runs in a thread of ours, neither of which survives dlclose.
struct Library {
  std::mutex mutex;
  std::string name;  // of the loaded one
  std::optional<Api> api;
};
Library& library() {
  static Library l;
  return l;
}

void quiet(void*, void*) {}

std::string last_error(const Api& api, std::string_view what) {
  const char* text = api.last_error_message();
  return std::string(what) + ": " +
         (text != nullptr && *text != '\0' ? std::string(text) : "no reason given");
}

// The loaded library's calls, or the reason it cannot be had.
const Api* load(const std::string& name, std::string& why) {
  Library& lib = library();
  std::lock_guard lock(lib.mutex);
  if (lib.api) {
    if (lib.name == name) return &*lib.api;
    why = "libvirt (" + name + ") cannot be loaded beside " + lib.name;
    return nullptr;
  }
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    why =
        "libvirt (" + name + ") cannot be loaded: " + (error != nullptr ? error : "unknown error");
    return nullptr;
  }
  Api bound{};
  std::string missing;
  const auto bind = [&](auto& fn, const char* symbol) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, symbol));
    if (fn == nullptr && missing.empty()) missing = symbol;
  };
  bind(bound.initialize, "virInitialize");
  bind(bound.set_error_func, "virSetErrorFunc");
  bind(bound.last_error_message, "virGetLastErrorMessage");
  bind(bound.last_error_code, "virGetLastErrorCode");
  bind(bound.event_register_default_impl, "virEventRegisterDefaultImpl");
  bind(bound.event_run_default_impl, "virEventRunDefaultImpl");
  bind(bound.event_add_timeout, "virEventAddTimeout");
  bind(bound.event_remove_timeout, "virEventRemoveTimeout");
  bind(bound.connect_open, "virConnectOpen");
  bind(bound.connect_close, "virConnectClose");
  bind(bound.connect_set_keep_alive, "virConnectSetKeepAlive");
  bind(bound.connect_is_alive, "virConnectIsAlive");
  bind(bound.register_close_callback, "virConnectRegisterCloseCallback");
  bind(bound.unregister_close_callback, "virConnectUnregisterCloseCallback");
  bind(bound.domain_event_register_any, "virConnectDomainEventRegisterAny");
  bind(bound.domain_event_deregister_any, "virConnectDomainEventDeregisterAny");
  bind(bound.list_all_domains, "virConnectListAllDomains");
  bind(bound.lookup_by_name, "virDomainLookupByName");
  bind(bound.domain_name, "virDomainGetName");
  bind(bound.domain_uuid_string, "virDomainGetUUIDString");
  bind(bound.domain_info, "virDomainGetInfo");
  bind(bound.domain_state, "virDomainGetState");
  bind(bound.domain_free, "virDomainFree");
  bind(bound.lookup_by_uuid_string, "virDomainLookupByUUIDString");
  bind(bound.domain_create, "virDomainCreate");
  bind(bound.domain_shutdown, "virDomainShutdown");
  bind(bound.domain_reboot, "virDomainReboot");
  bind(bound.domain_destroy, "virDomainDestroy");
  if (!missing.empty()) {
    ::dlclose(handle);
    why = "libvirt (" + name + ") lacks the function " + missing;
    return nullptr;
  }
  // Before anything else: libvirt prints every error on the error stream by default, which would
  // say an outage once per attempt.
  bound.set_error_func(nullptr, &quiet);
  if (bound.initialize() != 0 || bound.event_register_default_impl() != 0) {
    why = last_error(bound, "libvirt (" + name + ") cannot start its event loop");
    // Kept loaded: libvirt may have set up part of its state.
    return nullptr;
  }
  lib.name = name;
  lib.api = bound;
  // The event loop: it waits in poll for the connections' sockets and libvirt's own timers, of
  // which none is armed while nothing happens.
  std::thread([api = bound] {
    pthread_setname_np(pthread_self(), "ombrin-libvirt");
    for (;;) api.event_run_default_impl();
  }).detach();
  return &*lib.api;
}

// A domain handle from libvirt, freed once.
struct DomainHandle {
  DomainHandle(const Api& api, virDomainPtr d) : api(api), d(d) {}
  ~DomainHandle() {
    if (d != nullptr) api.domain_free(d);
  }
  DomainHandle(const DomainHandle&) = delete;
  DomainHandle& operator=(const DomainHandle&) = delete;
  const Api& api;
  virDomainPtr d;
};

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace

// What the session's thread shares with its owner and with libvirt's callbacks.
struct LibvirtSession::Shared {
  Shared(std::string uri, Handlers handlers, std::string library, std::chrono::milliseconds limit)
      : uri(std::move(uri)),
        handlers(std::move(handlers)),
        library(std::move(library)),
        limit(limit) {}

  void run(const std::shared_ptr<Shared>& self);
  // Loads the library and connects; the fault, or empty.
  std::string open(const std::shared_ptr<Shared>& self);
  // Until the connection ends or the stop; why it ended, or empty at the stop.
  std::string serve();
  void close();
  // The session's thread: what libvirt lists now.
  std::optional<std::vector<Domain>> list(std::string& error);
  // The same, asked of the event loop's thread while the session's thread waits.
  std::optional<std::vector<Domain>> list_in_event_loop(std::string& error);
  std::string state_of(const std::string& name);
  // Waits `delay`, or less at the stop, answering requests for the domains meanwhile.
  bool wait_stopped(std::chrono::milliseconds delay);

  static void on_lifecycle(virConnectPtr, virDomainPtr dom, int event, int detail, void* opaque);
  static void on_close(virConnectPtr, int reason, void* opaque);
  static void release(void* opaque);

  const std::string uri;
  const Handlers handlers;
  const std::string library;
  const std::chrono::milliseconds limit;

  // The session's thread alone.
  const Api* api = nullptr;
  virConnectPtr conn = nullptr;
  int lifecycle_id = -1;
  bool close_registered = false;

  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool finished = false;
  bool connected = false;
  bool tried = false;  // the first attempt to connect is over
  // Set by the close callback for the connection of that generation.
  bool closed = false;
  std::string close_reason;
  std::vector<LifecycleEvent> events;
  // Requests for the domains: each asker takes a ticket; the answer names the last one served.
  unsigned long asked = 0;
  unsigned long answered = 0;
  unsigned long listing_for = 0;  // the ticket whose request `listing` answers
  std::optional<std::vector<Domain>> listing;
  std::string listing_error;
  // Calls waiting for the session's thread, each done once answered or dropped.
  struct Job {
    std::function<void(Job&)> work;  // on the session's thread, with the connection
    bool started = false;
    bool done = false;
    std::string text;  // what the work found
    std::string fault;
    int kind = 0;
  };
  std::deque<std::shared_ptr<Job>> jobs;
  // Answers every job waiting with `why`; under the mutex.
  void drop_jobs(const std::string& why);
  // Runs `work` on the session's thread within `limit`; the job, done or not.
  std::shared_ptr<Job> call(std::function<void(Job&)> work, std::chrono::milliseconds limit);
};

namespace {

// What libvirt's callbacks hold: a share of the session's state, released by libvirt when it
// drops the callback, which may be after the session deregistered it.
using Hold = std::shared_ptr<LibvirtSession::Shared>;

LibvirtSession::Shared& held(void* opaque) { return **static_cast<Hold*>(opaque); }

}  // namespace

void LibvirtSession::Shared::release(void* opaque) {
  std::unique_ptr<Hold>(static_cast<Hold*>(opaque));
}

void LibvirtSession::Shared::on_lifecycle(virConnectPtr, virDomainPtr dom, int event, int detail,
                                          void* opaque) {
  Shared& s = held(opaque);
  const char* name = s.api->domain_name(dom);
  std::lock_guard lock(s.mutex);
  s.events.push_back({name != nullptr ? name : "", event, detail});
  s.changed.notify_all();
}

void LibvirtSession::Shared::on_close(virConnectPtr, int reason, void* opaque) {
  Shared& s = held(opaque);
  // virConnectCloseReason.
  static constexpr std::array<const char*, 4> reasons{
      "the connection failed", "the daemon ended the connection", "keep-alive timed out",
      "the client closed the connection"};
  std::lock_guard lock(s.mutex);
  s.closed = true;
  s.close_reason = reason >= 0 && reason < static_cast<int>(reasons.size())
                       ? reasons[static_cast<std::size_t>(reason)]
                       : "the connection ended";
  s.changed.notify_all();
}

std::string LibvirtSession::Shared::open(const std::shared_ptr<Shared>& self) {
  std::string why;
  if (api == nullptr) api = load(library, why);
  if (api == nullptr) return why;
  conn = api->connect_open(uri.c_str());
  if (conn == nullptr) return last_error(*api, "cannot connect to " + uri);
  // The daemon's pings are answered by the event loop; the client sends none of its own, which
  // would wake the process every few seconds for nothing.
  api->connect_set_keep_alive(conn, -1, 0);
  {
    std::lock_guard lock(mutex);
    closed = false;
    events.clear();
  }
  auto hold = std::make_unique<Hold>(self);
  if (api->register_close_callback(conn, &Shared::on_close, hold.get(), &Shared::release) == 0) {
    hold.release();  // libvirt's now, freed through release()
    close_registered = true;
  }
  hold = std::make_unique<Hold>(self);
  // libvirt takes each event's callback as the generic type and calls it with its own arguments.
  const auto generic = reinterpret_cast<virConnectDomainEventGenericCallback>(
      reinterpret_cast<void (*)()>(&Shared::on_lifecycle));
  lifecycle_id = api->domain_event_register_any(conn, nullptr, VIR_DOMAIN_EVENT_ID_LIFECYCLE,
                                                generic, hold.get(), &Shared::release);
  if (lifecycle_id < 0) {
    const std::string fault = last_error(*api, "cannot follow the domains' events at " + uri);
    close();
    return fault;
  }
  hold.release();
  std::lock_guard lock(mutex);
  connected = true;
  return {};
}

void LibvirtSession::Shared::drop_jobs(const std::string& why) {
  for (const std::shared_ptr<Job>& job : jobs) {
    job->fault = why;
    job->done = true;
  }
  jobs.clear();
  changed.notify_all();
}

void LibvirtSession::Shared::close() {
  {
    std::lock_guard lock(mutex);
    connected = false;
    drop_jobs("the connection to libvirt (" + uri + ") ended");
    changed.notify_all();
  }
  if (conn == nullptr) return;
  if (lifecycle_id >= 0) api->domain_event_deregister_any(conn, lifecycle_id);
  lifecycle_id = -1;
  if (close_registered) api->unregister_close_callback(conn, &Shared::on_close);
  close_registered = false;
  api->connect_close(conn);
  conn = nullptr;
}

std::optional<std::vector<Domain>> LibvirtSession::Shared::list(std::string& error) {
  virDomainPtr* found = nullptr;
  const int count = api->list_all_domains(conn, &found, 0);
  if (count < 0) {
    // A connection that went away is said by the link.
    error = api->connect_is_alive(conn) == 1 ? last_error(*api, "cannot list the domains") : "";
    return std::nullopt;
  }
  std::vector<Domain> domains;
  for (int i = 0; i < count; ++i) {
    const DomainHandle handle(*api, found[i]);
    virDomainInfo info{};
    // A domain undefined between the listing and this question is left out.
    if (api->domain_info(handle.d, &info) != 0) continue;
    Domain d;
    const char* name = api->domain_name(handle.d);
    d.name = name != nullptr ? name : "";
    std::array<char, VIR_UUID_STRING_BUFLEN> uuid{};
    if (api->domain_uuid_string(handle.d, uuid.data()) == 0) d.uuid = uuid.data();
    d.state = info.state;
    d.cpu_ns = info.cpuTime;
    d.memory_kib = info.memory;
    d.vcpus = info.nrVirtCpu;
    domains.push_back(std::move(d));
  }
  std::free(found);
  return domains;
}

namespace {

// A listing for the event loop's thread to make, and its outcome.
struct LoopListing {
  LibvirtSession::Shared* session;
  std::mutex mutex;
  std::condition_variable done_changed;
  bool started = false;
  bool done = false;
  std::optional<std::vector<Domain>> domains;
  std::string error;
};

}  // namespace

// libvirt's remote client, called from another thread, takes the connection's socket from the
// event loop for each call and hands it back after, waking both threads several times a call:
// about 65 wake-ups for five domains. Called from the loop's own thread, it keeps the socket and
// waits for each answer once.
std::optional<std::vector<Domain>> LibvirtSession::Shared::list_in_event_loop(std::string& error) {
  auto pending = std::make_shared<LoopListing>();
  pending->session = this;
  // Released by libvirt once the timer is removed, whoever holds the listing then.
  auto* hold = new std::shared_ptr<LoopListing>(pending);
  const int timer = api->event_add_timeout(
      0,
      [](int id, void* opaque) {
        const std::shared_ptr<LoopListing>& p = *static_cast<std::shared_ptr<LoopListing>*>(opaque);
        p->session->api->event_remove_timeout(id);
        {
          std::lock_guard lock(p->mutex);
          if (p->started) return;
          p->started = true;
        }
        std::string why;
        auto domains = p->session->list(why);
        std::lock_guard lock(p->mutex);
        p->domains = std::move(domains);
        p->error = std::move(why);
        p->done = true;
        p->done_changed.notify_all();
      },
      hold, [](void* opaque) { delete static_cast<std::shared_ptr<LoopListing>*>(opaque); });
  if (timer < 0) {
    delete hold;
    return list(error);
  }
  // As long as the call itself would hold the session's thread: a daemon that hangs holds it
  // either way, and the connection must not be closed under the listing.
  std::unique_lock lock(pending->mutex);
  pending->done_changed.wait(lock, [&] { return pending->done; });
  error = std::move(pending->error);
  return std::move(pending->domains);
}

std::string LibvirtSession::Shared::state_of(const std::string& name) {
  const DomainHandle handle(*api, api->lookup_by_name(conn, name.c_str()));
  if (handle.d == nullptr) return {};
  int state = 0;
  int reason = 0;
  if (api->domain_state(handle.d, &state, &reason, 0) != 0) return {};
  return std::string(domain_state_word(state));
}

std::string LibvirtSession::Shared::serve() {
  std::unique_lock lock(mutex);
  for (;;) {
    changed.wait(lock, [this] {
      return stop || closed || !events.empty() || !jobs.empty() || asked != answered;
    });
    if (stop) return {};
    if (closed) return close_reason;
    if (!events.empty()) {
      std::vector<LifecycleEvent> burst;
      burst.swap(events);
      lock.unlock();
      std::vector<DomainChange> changes = domain_changes(burst, [&](const std::string& name) {
        std::string state = state_of(name);
        if (state.empty()) {
          // Not found now: the event's own word stands for a domain that did not go since.
          const auto e = std::find_if(burst.rbegin(), burst.rend(),
                                      [&](const LifecycleEvent& l) { return l.name == name; });
          if (e != burst.rend() && api->connect_is_alive(conn) != 1) {
            state = std::string(state_after(e->event));
          }
        }
        return state;
      });
      lock.lock();
      // After the owner gave up waiting at its end, its handlers may be gone.
      if (stop) return {};
      if (!changes.empty()) {
        lock.unlock();
        handlers.changes(changes, false);
        lock.lock();
      }
      continue;
    }
    if (!jobs.empty()) {
      const std::shared_ptr<Job> job = std::move(jobs.front());
      jobs.pop_front();
      job->started = true;
      lock.unlock();
      job->work(*job);
      lock.lock();
      job->done = true;
      changed.notify_all();
      continue;
    }
    const unsigned long ticket = asked;
    lock.unlock();
    std::string error;
    auto domains = list_in_event_loop(error);
    lock.lock();
    listing = std::move(domains);
    listing_error = std::move(error);
    answered = listing_for = ticket;
    changed.notify_all();
  }
}

bool LibvirtSession::Shared::wait_stopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex);
  const auto until = Clock::now() + delay;
  for (;;) {
    // Without a connection, askers do not wait; any that came meanwhile is answered so.
    answered = asked;
    drop_jobs("no connection to libvirt (" + uri + ")");
    changed.notify_all();
    if (changed.wait_until(lock, until, [this] { return stop || asked != answered; })) {
      if (stop) return true;
      continue;
    }
    return stop;
  }
}

void LibvirtSession::Shared::run(const std::shared_ptr<Shared>& self) {
  pthread_setname_np(pthread_self(), "ombrin-vms");
  auto delay = std::chrono::seconds(1);
  bool faulted = false;
  for (;;) {
    std::string fault = open(self);
    bool stopping = false;
    {
      std::lock_guard lock(mutex);
      tried = true;
      changed.notify_all();
      stopping = stop;
    }
    // After the owner gave up waiting at its end (a call that hung), its handlers may be gone.
    if (stopping) {
      close();
      break;
    }
    if (fault.empty()) {
      handlers.link({});
      delay = std::chrono::seconds(1);
      if (faulted) {
        // What happened while there was no connection was not told: every state, at once.
        std::string error;
        if (const auto domains = list(error)) {
          std::vector<DomainChange> all;
          for (const Domain& d : *domains) {
            const std::string_view word = domain_state_word(d.state);
            if (!d.name.empty() && !word.empty()) all.push_back({d.name, std::string(word)});
          }
          handlers.changes(all, true);
        }
      }
      faulted = false;
      fault = serve();
      close();
    } else {
      close();
    }
    {
      std::lock_guard lock(mutex);
      if (stop) break;
    }
    faulted = true;
    handlers.link(fault);
    if (wait_stopped(delay)) break;
    delay = std::min<std::chrono::seconds>(delay * 2, std::chrono::seconds(10));
  }
  std::lock_guard lock(mutex);
  finished = true;
  changed.notify_all();
}

LibvirtSession::LibvirtSession(std::string uri, Handlers handlers, std::string library,
                               std::chrono::milliseconds answer_limit)
    : shared_(std::make_shared<Shared>(std::move(uri), std::move(handlers), std::move(library),
                                       answer_limit)) {
  std::thread([s = shared_] { s->run(s); }).detach();
}

LibvirtSession::~LibvirtSession() {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->changed.notify_all();
  // A call that hangs in a daemon that stopped answering keeps its thread: it ends by itself
  // should the call return, holding its own share of the state.
  shared_->changed.wait_for(lock, std::chrono::seconds(1), [this] { return shared_->finished; });
}

std::optional<std::vector<Domain>> LibvirtSession::domains(std::string& error) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  // The first cycle comes as the service starts: it waits for the first attempt to connect.
  if (!s.changed.wait_for(lock, s.limit, [&] { return s.tried || s.stop; })) {
    error = "libvirt (" + s.uri + ") did not answer within " + seconds_text(s.limit);
    return std::nullopt;
  }
  if (!s.connected || s.stop) {
    error.clear();
    return std::nullopt;
  }
  const unsigned long ticket = ++s.asked;
  s.changed.notify_all();
  if (!s.changed.wait_for(lock, s.limit, [&] { return s.answered >= ticket || s.stop; })) {
    error = "libvirt (" + s.uri + ") did not answer within " + seconds_text(s.limit);
    return std::nullopt;
  }
  if (s.stop || s.listing_for != ticket) {
    error.clear();
    return std::nullopt;
  }
  error = s.listing_error;
  return s.listing;
}

std::shared_ptr<LibvirtSession::Shared::Job> LibvirtSession::Shared::call(
    std::function<void(Job&)> work, std::chrono::milliseconds within) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  std::unique_lock lock(mutex);
  const auto until = Clock::now() + within;
  if (!changed.wait_until(lock, until, [&] { return tried || stop; })) {
    job->fault = "libvirt (" + uri + ") did not answer within " + seconds_text(within);
    return job;
  }
  if (!connected || stop) {
    job->fault = "no connection to libvirt (" + uri + ")";
    return job;
  }
  jobs.push_back(job);
  changed.notify_all();
  if (changed.wait_until(lock, until, [&] { return job->done || stop; }) && job->done) return job;
  auto answer = std::make_shared<Job>();
  answer->fault = "libvirt (" + uri + ") did not answer within " + seconds_text(within);
  if (!job->started) {
    // Never to go out later, on what may be another domain by then.
    std::erase(jobs, job);
    answer->fault += ", busy with an earlier call: not asked";
  }
  // The job stays the session thread's, should it still run.
  answer->started = job->started;
  return answer;
}

LibvirtSession::Found LibvirtSession::find(const std::string& name) {
  Shared& s = *shared_;
  const auto job = s.call(
      [&s, name](Shared::Job& j) {
        const DomainHandle handle(*s.api, s.api->lookup_by_name(s.conn, name.c_str()));
        if (handle.d == nullptr) {
          const std::string fault = last_error(*s.api, "cannot look up the domain");
          if (s.api->last_error_code() != VIR_ERR_NO_DOMAIN) j.fault = fault;
          return;
        }
        // libvirt compares names itself; the name is asked back all the same, so that nothing
        // but the exact name is ever acted on.
        const char* found = s.api->domain_name(handle.d);
        if (found == nullptr || name != found) return;
        std::array<char, VIR_UUID_STRING_BUFLEN> uuid{};
        if (s.api->domain_uuid_string(handle.d, uuid.data()) != 0) {
          j.fault = last_error(*s.api, "cannot read the domain's uuid");
          return;
        }
        j.text = uuid.data();
      },
      s.limit);
  return {job->text, job->fault};
}

LibvirtSession::Acted LibvirtSession::act(const std::string& uuid, std::string_view action,
                                          std::chrono::milliseconds limit) {
  Shared& s = *shared_;
  using Kind = Acted::Kind;
  const auto job = s.call(
      [&s, uuid, action = std::string(action)](Shared::Job& j) {
        const Api& api = *s.api;
        const DomainHandle handle(api, api.lookup_by_uuid_string(s.conn, uuid.c_str()));
        int result = -1;
        if (handle.d != nullptr) {
          if (action == "start") {
            result = api.domain_create(handle.d);
          } else if (action == "shutdown") {
            result = api.domain_shutdown(handle.d);
          } else if (action == "reboot") {
            result = api.domain_reboot(handle.d, 0);
          } else if (action == "destroy") {
            result = api.domain_destroy(handle.d);
          } else {
            j.fault = "no such action: " + action;
            return;
          }
        }
        if (result == 0) {
          j.kind = static_cast<int>(Kind::done);
          return;
        }
        // Taken first: every call of libvirt's resets it.
        const char* text = api.last_error_message();
        const std::string message = text != nullptr && *text != '\0' ? text : "no reason given";
        // A refusal is libvirt's answer; a connection that went away is no refusal.
        if (api.connect_is_alive(s.conn) != 1) {
          j.fault = "the connection to libvirt (" + s.uri + ") ended: " + message;
          return;
        }
        j.kind = static_cast<int>(Kind::refused);
        j.text = message;
      },
      limit);
  if (!job->fault.empty()) {
    return {Kind::failed,
            job->fault +
                (job->started && !job->done ? ": whether it acted is not known" : std::string())};
  }
  return {static_cast<Kind>(job->kind), job->text};
}

}  // namespace ombrin::readings
