/*
 * Turns the engine's event stream into parsed container events and looks up a single container's
 * present state on request. A thread started by the constructor opens the stream, cuts what
 * arrives into lines, hands the parsed events over in batches, and waits before it opens the
 * stream again. Its waits can be cut short by two descriptors, one for the stop and one for the
 * hold timer, joined in an epoll set. The handlers run on that thread, so a slow one delays
 * reading, and one that destroyed the stream object would have the thread join itself.
 */
#include "readings/docker/docker_events.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ombrin::readings {
namespace {

using Json = nlohmann::json;

// A missing key and a value that is not a string both give an empty string, so callers test only
// for emptiness.
std::string string_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string without_slash(std::string name) {
  if (name.starts_with('/')) name.erase(0, 1);
  return name;
}

}  // namespace

std::optional<ContainerEvent> parse_container_event(std::string_view line) {
  // With exceptions off, malformed text yields a discarded value, which is_object() then turns
  // away.
  const Json event = Json::parse(line, nullptr, false);
  if (!event.is_object() || string_at(event, "Type") != "container") return std::nullopt;
  const auto actor = event.find("Actor");
  if (actor == event.end() || !actor->is_object()) return std::nullopt;
  ContainerEvent e;
  e.id = string_at(*actor, "ID");
  e.action = string_at(event, "Action");
  if (const auto attributes = actor->find("Attributes");
      attributes != actor->end() && attributes->is_object()) {
    e.name = without_slash(string_at(*attributes, "name"));
    e.old_name = without_slash(string_at(*attributes, "oldName"));
  }
  if (e.id.empty() || e.action.empty()) return std::nullopt;
  return e;
}

// "die" and "stop" give the same state, so receiving both for one container does no harm. Actions
// not named here, such as "rename", give an empty view.
std::string_view state_after(std::string_view action) {
  if (action == "start" || action == "unpause" || action == "restart") return "running";
  if (action == "die" || action == "stop") return "exited";
  if (action == "pause") return "paused";
  if (action == "create") return "created";
  return {};
}

std::string container_events_path() {
  // {"type":["container"],"event":["start","die","stop","pause","unpause","restart","create",
  // "destroy","rename"]}, encoded for the query.
  return "/events?filters=%7B%22type%22%3A%5B%22container%22%5D%2C%22event%22%3A%5B%22start%22"
         "%2C%22die%22%2C%22stop%22%2C%22pause%22%2C%22unpause%22%2C%22restart%22%2C%22create%22"
         "%2C%22destroy%22%2C%22rename%22%5D%7D";
}

ContainerNow inspect_container(DockerClient& client, std::string_view id) {
  ContainerNow now;
  // The id becomes part of a request path, so a character such as '/' or '?' must not reach it.
  if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    now.error = "an event named a container id that is not hexadecimal";
    return now;
  }
  const std::string path = "/containers/" + std::string(id) + "/json";
  const HttpAnswer answer = client.get(path);
  // Gone is not a failure: `found` stays false and `error` stays empty.
  if (answer.status == 404) return now;
  if (answer.status != 200) {
    now.error = !answer.error.empty()
                    ? answer.error
                    : "GET " + path + " answered HTTP " + std::to_string(answer.status);
    return now;
  }
  const Json body = Json::parse(answer.body, nullptr, false);
  // end() of the same value stands for "no State", so one test covers a body that is not an object
  // and one without the key.
  const auto state = body.is_object() ? body.find("State") : body.end();
  if (state == body.end() || !state->is_object()) {
    now.error = "GET " + path + " answered without the container's state";
    return now;
  }
  now.found = true;
  now.name = without_slash(string_at(body, "Name"));
  now.state = string_at(*state, "Status");
  return now;
}

ContainerEventStream::ContainerEventStream(DockerEndpoint endpoint, Handlers handlers,
                                           std::chrono::milliseconds answer_limit,
                                           std::chrono::milliseconds hold)
    : client_(std::move(endpoint), answer_limit),
      handlers_(std::move(handlers)),
      hold_(hold),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      hold_fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)),
      either_fd_(::epoll_create1(EPOLL_CLOEXEC)) {
  // The stream's wait takes one descriptor to be cut short by: an epoll set of both.
  for (const int fd : {stop_fd_, hold_fd_}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    ::epoll_ctl(either_fd_, EPOLL_CTL_ADD, fd, &e);
  }
  // Started last, because run() uses the descriptors and the epoll set at once.
  thread_ = std::thread([this] { run(); });
}

ContainerEventStream::~ContainerEventStream() {
  const std::uint64_t one = 1;
  // Nothing reads this eventfd, so it stays readable and every later check sees the stop. The join
  // must come before the closes, since the thread still polls these descriptors.
  if (::write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write fails only on overflow; the thread has been told already.
  }
  thread_.join();
  ::close(either_fd_);
  ::close(hold_fd_);
  ::close(stop_fd_);
}

namespace {

bool ready_to_read(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Splits the time into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
void arm_timer(int timer, std::chrono::milliseconds after) {
  itimerspec t{};
  t.it_value.tv_sec = static_cast<time_t>(after.count() / 1000);
  t.it_value.tv_nsec = static_cast<long>(after.count() % 1000) * 1000000L;
  ::timerfd_settime(timer, 0, &t, nullptr);  // a zero value disarms it
}

}  // namespace

std::string ContainerEventStream::follow(HttpStream& stream, bool& held) {
  std::string pending;
  std::vector<ContainerEvent> events;
  for (;;) {
    std::string error;
    if (!stream.next(pending, error, either_fd_)) {
      // The stop is checked as well, so that it wins when both descriptors are ready.
      if (error.empty() && !held && ready_to_read(hold_fd_) && !ready_to_read(stop_fd_)) {
        // Cut short by the timer: the stream has held. It goes on where it was.
        std::uint64_t expirations = 0;
        // Reading clears the timer's readiness; otherwise the epoll set would stay readable and
        // cut the next wait short too.
        if (::read(hold_fd_, &expirations, sizeof expirations) < 0) {
          // Nothing to take: it was read already.
        }
        held = true;
        handlers_.link({});
        continue;
      }
      return error.empty() ? "the engine ended the event stream" : error;
    }
    std::size_t start = 0;
    // Takes whole lines only and keeps the unfinished rest for the next read: "ab\ncd\nef" gives
    // "ab" and "cd", then erase(0, 6) leaves "ef".
    for (std::size_t eol; (eol = pending.find('\n', start)) != std::string::npos; start = eol + 1) {
      if (auto e = parse_container_event(std::string_view(pending).substr(start, eol - start))) {
        events.push_back(std::move(*e));
      }
    }
    pending.erase(0, start);
    if (pending.size() > longest_event) return "the event stream sent a line longer than 1 MiB";
    if (!events.empty()) {
      handlers_.events(events);
      events.clear();
    }
  }
}

void ContainerEventStream::run() {
  pthread_setname_np(pthread_self(), "ombrin-events");
  auto delay = std::chrono::seconds(1);
  // Doubles as the sleep between attempts: it waits up to `wait`, but returns true as soon as the
  // stop is signalled.
  const auto stopped = [this](std::chrono::milliseconds wait) {
    pollfd p{stop_fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  };
  while (!stopped(std::chrono::milliseconds(0))) {
    HttpAnswer refusal;
    std::string fault;
    if (auto stream = client_.open_stream(container_events_path(), refusal)) {
      // Only `opened` may be left unset; `events` and `link` are called without a test.
      if (handlers_.opened) handlers_.opened();
      bool held = false;
      arm_timer(hold_fd_, hold_);
      fault = follow(*stream, held);
      arm_timer(hold_fd_, std::chrono::milliseconds(0));
      if (held) delay = std::chrono::seconds(1);
    } else {
      fault = !refusal.error.empty() ? refusal.error
              : refusal.status == 200
                  ? "GET /events answered with a whole answer, not a stream of events"
                  : "GET /events answered HTTP " + std::to_string(refusal.status);
    }
    // A stop also ends follow(), so it is checked before a fault is reported.
    if (stopped(std::chrono::milliseconds(0))) return;
    handlers_.link(fault);
    if (stopped(delay)) return;
    // Doubled after the wait, so failures in a row wait 1, 2, 4, 8, then 10 s each time.
    delay = std::min<std::chrono::seconds>(delay * 2, std::chrono::seconds(10));
  }
}

}  // namespace ombrin::readings
