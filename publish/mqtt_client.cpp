#include "publish/mqtt_client.hpp"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "config/utf8.hpp"
#include "publish/diagnostic.hpp"

namespace ombrin::publish {
namespace {

constexpr auto first_retry_delay = std::chrono::seconds(1);
constexpr auto longest_retry_delay = std::chrono::seconds(10);
// The workers exchange with the broker every cycle; the loop itself only has to make sure the
// keep-alive goes out when they are quiet. A quarter of the keep-alive leaves the ping well inside
// the broker's one and a half keep-alives of patience.
int idle_wake_ms(int keepalive_seconds) {
  return keepalive_seconds > 0 ? keepalive_seconds * 250 : 15000;
}
// The topic set is fixed and small; this only guards against a caller that invents topics.
constexpr std::size_t most_kept_topics = 64;
// Rounds of reading per exchange: what comes in is only the broker's answers to what was sent.
constexpr int most_read_rounds = 8;

std::string describe(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

bool readable(int sock) {
  pollfd p{sock, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Holds a batch of small packets back so that it leaves as one segment: one trip through the
// network stack instead of one per packet. Not a TCP socket: nothing to hold back.
class Cork {
 public:
  explicit Cork(int sock) : sock_(sock) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void set(int on) { ::setsockopt(sock_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int sock_;
};

}  // namespace

MqttClient::MqttClient(BrokerSettings settings) : settings_(std::move(settings)) {
  static std::once_flag lib_init;
  std::call_once(lib_init, [] { mosquitto_lib_init(); });

  const std::string where = settings_.host + ":" + std::to_string(settings_.port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw MqttError("cannot create the MQTT client: " + describe(MOSQ_ERR_ERRNO));
  // Not in libmosquitto's threaded mode: every call is made under io_, so a publication is
  // written at once by the thread that makes it.
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) {
    const std::string why = describe(MOSQ_ERR_ERRNO);
    ::close(wake_fd_);
    throw MqttError("cannot create the MQTT client: " + why);
  }
  // Acknowledgements are read at the next exchange, not as they come: a cap on messages awaiting
  // one would hold publications back in libmosquitto until then.
  mosquitto_max_inflight_messages_set(mosq_, 0);
  mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::on_disconnect);
  mosquitto_publish_callback_set(mosq_, &MqttClient::on_publish);
  mosquitto_message_callback_set(mosq_, &MqttClient::on_message);
  int rc = mosquitto_username_pw_set(mosq_, settings_.user.c_str(), settings_.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && settings_.will) {
    const Message& w = *settings_.will;
    rc = mosquitto_will_set(mosq_, w.topic.c_str(), static_cast<int>(w.payload.size()),
                            w.payload.data(), w.qos, w.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(mosq_);
      ::close(wake_fd_);
      throw MqttError("MQTT last will on '" + printable(w.topic) +
                      "' refused by the client library: " + describe(rc));
    }
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect(mosq_, settings_.host.c_str(), settings_.port,
                           settings_.keepalive_seconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      const std::string why = describe(rc);
      mosquitto_destroy(mosq_);
      ::close(wake_fd_);
      throw MqttError("cannot connect to the MQTT broker at " + where + ": " + why);
    }
  } else {
    mosquitto_destroy(mosq_);
    ::close(wake_fd_);
    throw MqttError("MQTT user name or password rejected by the client library: " + describe(rc));
  }
}

MqttClient::~MqttClient() {
  mosquitto_destroy(mosq_);
  ::close(wake_fd_);
}

// Runs inside a libmosquitto call, so under io_.
void MqttClient::on_connect(mosquitto*, void* self, int rc) {
  auto& client = *static_cast<MqttClient*>(self);
  if (rc != 0) {
    client.report(Link::refused, mosquitto_connack_string(rc));
    return;
  }
  {
    std::lock_guard lock(client.mutex_);
    client.retry_delay_ = first_retry_delay;
    client.connected_ = true;
    client.outbox_.clear();  // the kept messages below are their newest versions
    client.awaiting_ = 0;
    const BrokerSettings& s = client.settings_;
    for (const Message& m : s.greeting) client.hand_over(m.topic, m.payload, m.qos, m.retain);
    for (const Message& m : s.announcements) {
      client.hand_over(m.topic, m.payload, m.qos, m.retain);
    }
    if (!s.recall_topic.empty()) {
      mosquitto_subscribe(client.mosq_, nullptr, s.recall_topic.c_str(), 1);
    }
    for (const Kept& m : client.kept_) client.hand_over(m.topic, m.payload, m.qos);
  }
  client.report(Link::up, "");
}

void MqttClient::on_disconnect(mosquitto*, void* self, int rc) {
  auto& client = *static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(client.mutex_);
    client.connected_ = false;
  }
  if (rc != 0 && !client.stop_) client.report(Link::down, "");
}

// Runs inside a libmosquitto call, so under io_: a QoS 0 message was written or a QoS 1 message
// acknowledged.
void MqttClient::on_publish(mosquitto*, void* self, int) {
  auto& client = *static_cast<MqttClient*>(self);
  if (client.awaiting_ > 0) --client.awaiting_;
}

// Runs inside a libmosquitto call, so under io_. The only subscription is the recall topic.
void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto& client = *static_cast<MqttClient*>(self);
  const BrokerSettings& s = client.settings_;
  const std::string_view payload(static_cast<const char*>(message->payload),
                                 static_cast<std::size_t>(std::max(message->payloadlen, 0)));
  if (message->topic != s.recall_topic || payload != s.recall_payload) return;
  std::lock_guard lock(client.mutex_);
  for (const Message& m : s.announcements) client.hand_over(m.topic, m.payload, m.qos, m.retain);
}

void MqttClient::report(Link link, const std::string& detail) {
  std::lock_guard lock(mutex_);
  // A refusal is news again when its reason changes; an unreachable broker is news once.
  if (link == reported_ && (link != Link::refused || detail == reported_detail_)) return;
  // The broker closes the link after each refusal; that is no news while it keeps refusing.
  if (link == Link::down && reported_ == Link::refused) return;
  const Link before = reported_;
  reported_ = link;
  reported_detail_ = detail;
  const std::string where = settings_.host + ":" + std::to_string(settings_.port);
  switch (link) {
    case Link::up:
      if (before != Link::starting) say("MQTT broker " + where + ": connection restored");
      break;
    case Link::refused:
      say("MQTT broker " + where + " refused the connection: " + detail);
      break;
    case Link::down:
      say("MQTT broker " + where + ": connection lost" + (detail.empty() ? "" : ": " + detail));
      break;
    case Link::starting:
      break;
  }
}

const MqttClient::Kept* MqttClient::keep(std::string_view topic, std::string_view payload,
                                         int qos) {
  const auto it =
      std::find_if(kept_.begin(), kept_.end(), [&](const Kept& m) { return m.topic == topic; });
  if (it != kept_.end()) {
    it->payload.assign(payload);  // reuses the buffer: no allocation in steady state
    it->qos = qos;
    return &*it;
  }
  if (kept_.size() >= most_kept_topics) return nullptr;
  kept_.push_back(Kept{std::string(topic), std::string(payload), qos});
  return &kept_.back();
}

bool MqttClient::publish(std::string_view topic, std::string_view payload, int qos) {
  std::lock_guard lock(mutex_);
  const Kept* kept = keep(topic, payload, qos);
  // While the connection is down the kept copy is enough: all kept messages go out when the
  // broker accepts the connection again.
  if (!connected_) return kept != nullptr;
  Pending p{kept != nullptr ? static_cast<std::size_t>(kept - kept_.data()) : std::string::npos,
            kept != nullptr ? std::string() : std::string(topic), std::string(payload), qos};
  outbox_.push_back(std::move(p));
  return true;
}

void MqttClient::flush() {
  {
    std::lock_guard lock(mutex_);
    if (!connected_) {
      outbox_.clear();
      return;
    }
  }
  // The loop holds io_ for long only while it reconnects; whenever the lock is taken, the loop
  // sends the outbox itself once woken.
  std::unique_lock io(io_, std::try_to_lock);
  if (!io.owns_lock()) {
    wake_loop();
    return;
  }
  const int rc = exchange();
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_want_write(mosq_)) wake_loop();
}

void MqttClient::send_outbox() {
  std::lock_guard lock(mutex_);
  if (connected_ && !outbox_.empty()) {
    const Cork cork(mosquitto_socket(mosq_));
    for (const Pending& p : outbox_) {
      hand_over(p.kept != std::string::npos ? kept_[p.kept].topic : p.topic, p.payload, p.qos);
    }
  }
  outbox_.clear();
}

void MqttClient::hand_over(const std::string& topic, const std::string& payload, int qos,
                           bool retain) {
  // Counted first: a QoS 0 message written at once is reported written inside the call.
  ++awaiting_;
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  if (rc != MOSQ_ERR_SUCCESS) --awaiting_;
  // A write that fails leaves the socket to the next read, which reports the loss; anything else
  // is the library refusing this message, and nothing else would say so.
  const bool link_fault =
      rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
  say_on_change(refusals_, "MQTT topic '" + printable(topic) + "'",
                rc == MOSQ_ERR_SUCCESS || link_fault
                    ? std::string()
                    : "the client library refused the message: " + describe(rc));
}

int MqttClient::take_input() {
  const int sock = mosquitto_socket(mosq_);
  if (sock < 0) return MOSQ_ERR_NO_CONN;
  int rc = MOSQ_ERR_SUCCESS;
  for (int round = 0; round < most_read_rounds && rc == MOSQ_ERR_SUCCESS && readable(sock);
       ++round) {
    rc = mosquitto_loop_read(mosq_, 1);
  }
  return rc;
}

int MqttClient::exchange() {
  int rc = take_input();
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  send_outbox();
  if (mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  return mosquitto_loop_misc(mosq_);
}

std::size_t MqttClient::kept_count() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

int MqttClient::unacknowledged() {
  std::lock_guard io(io_);
  return awaiting_;
}

std::string topic_fault(std::string_view topic) {
  const std::string t(topic);
  if (mosquitto_validate_utf8(t.c_str(), static_cast<int>(t.size())) != MOSQ_ERR_SUCCESS) {
    for (std::size_t i = 0; i < topic.size();) {
      const auto cp = config::next_code_point(topic, i);
      if (!cp) return "it is not valid UTF-8";
      if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return "it holds a control character";
    }
    return "MQTT does not allow some of its characters in a topic";
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return "it holds '+' or '#', which MQTT keeps for subscriptions";
  }
  if (mosquitto_pub_topic_check2(t.c_str(), t.size()) != MOSQ_ERR_SUCCESS) {
    return "MQTT does not allow it in a topic";
  }
  return {};
}

bool MqttClient::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void MqttClient::wake_loop() {
  const std::uint64_t one = 1;
  // Fails only when the counter is already far from zero: the loop is due to wake anyway.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void MqttClient::wait_for_events(int sock, short events, int timeout_ms) {
  pollfd p[2] = {{wake_fd_, POLLIN, 0}, {sock, events, 0}};
  ::poll(p, 2, timeout_ms);
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
}

void MqttClient::wait_for(std::chrono::seconds delay) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [&] { return stop_.load(); });
}

void MqttClient::run_loop() {
  while (!stop_) {
    int rc = MOSQ_ERR_SUCCESS;
    int sock = -1;
    short events = POLLRDHUP;
    {
      std::lock_guard io(io_);
      rc = exchange();
      if (rc == MOSQ_ERR_SUCCESS) {
        sock = mosquitto_socket(mosq_);
        if (mosquitto_want_write(mosq_)) events |= POLLOUT;
        std::lock_guard lock(mutex_);
        // Until the broker accepts the connection its answer is awaited; afterwards what it sends
        // is only acknowledgements, read at the next exchange, unless a recall may come.
        if (!connected_ || !settings_.recall_topic.empty()) events |= POLLIN;
      }
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      wait_for_events(sock, events, idle_wake_ms(settings_.keepalive_seconds));
      continue;
    }
    if (stop_) break;
    if (rc != MOSQ_ERR_CONN_REFUSED) report(Link::down, rc == MOSQ_ERR_NO_CONN ? "" : describe(rc));
    std::chrono::seconds delay;
    {
      std::lock_guard lock(mutex_);
      delay = retry_delay_;
      retry_delay_ = std::min(retry_delay_ * 2, longest_retry_delay);
    }
    wait_for(delay);
    if (stop_) break;
    int again = MOSQ_ERR_SUCCESS;
    {
      std::lock_guard io(io_);
      again = mosquitto_reconnect(mosq_);
    }
    if (again != MOSQ_ERR_SUCCESS) report(Link::down, describe(again));
  }
  disconnect();
}

void MqttClient::disconnect() {
  std::lock_guard io(io_);
  if (settings_.goodbye && mosquitto_socket(mosq_) >= 0 && connected()) {
    const Message& m = *settings_.goodbye;
    std::lock_guard lock(mutex_);
    hand_over(m.topic, m.payload, m.qos, m.retain);
  }
  // Closing the socket with an acknowledgement unread, or one still on its way, makes the kernel
  // reset the connection, and the broker then drops it without reading the DISCONNECT.
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (take_input() == MOSQ_ERR_SUCCESS && awaiting_ > 0) {
    if (mosquitto_want_write(mosq_) && mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
    if (awaiting_ == 0) break;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(patience - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{mosquitto_socket(mosq_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  if (mosquitto_socket(mosq_) < 0) return;
  mosquitto_disconnect(mosq_);
  // Give the DISCONNECT a moment to leave.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{mosquitto_socket(mosq_), POLLOUT, 0};
    ::poll(&p, 1, 100);
    if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

void MqttClient::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  wake_loop();
}

}  // namespace ombrin::publish
