#include "mqtt/mqtt_client.hpp"

#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

#include "config/utf8.hpp"
#include "publish/diagnostic.hpp"

namespace ombrin::publish {
namespace {

constexpr auto first_retry_delay = std::chrono::seconds(1);
constexpr auto longest_retry_delay = std::chrono::seconds(10);
// A broker that takes the connection and never answers must not hold the start for ever.
constexpr auto tls_handshake_limit = std::chrono::seconds(10);
// A reconnection that has no answer by then is a failed attempt, retried as any other.
constexpr auto answer_limit = std::chrono::seconds(10);
// The workers exchange with the broker every cycle; the loop itself only has to make sure the
// keep-alive goes out when they are quiet. A quarter of the keep-alive leaves the ping well inside
// the broker's one and a half keep-alives of patience.
int idle_wake_ms(int keepalive_seconds) {
  return keepalive_seconds > 0 ? keepalive_seconds * 250 : 15000;
}
// Rounds of reading per exchange: what comes in is only the broker's answers to what was sent.
constexpr int most_read_rounds = 8;

std::string describe(int rc) { return describe_mosquitto(rc, errno); }

bool established(int sock) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return sock >= 0 && ::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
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

void MqttClient::Destroy::operator()(mosquitto* m) const { mosquitto_destroy(m); }
MqttClient::Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

MqttClient::MqttClient(BrokerSettings settings)
    : settings_(std::move(settings)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
      outbox_(settings_.announcements) {
  static std::once_flag lib_init;
  std::call_once(lib_init, [] { mosquitto_lib_init(); });

  const std::string where = settings_.host + ":" + std::to_string(settings_.port);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_fd_.get();
  if (wake_fd_.get() < 0 || epoll_fd_.get() < 0 ||
      ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &wake) != 0) {
    throw MqttError("cannot create the MQTT client: " + describe(MOSQ_ERR_ERRNO));
  }
  // Not in libmosquitto's threaded mode: every call is made under io_, so a publication is
  // written at once by the thread that makes it.
  const char* id = settings_.client_id ? settings_.client_id->c_str() : nullptr;
  errno = 0;
  client_.reset(mosquitto_new(id, true, this));
  if (!client_) {
    const int err = errno;
    // An identifier that is empty or not valid UTF-8 (a control character, say) is refused.
    if (id != nullptr && err != ENOMEM) {
      throw MqttError("the MQTT client library refuses the client identifier '" +
                      printable(*settings_.client_id) +
                      "' (section [MQTT], key 'client_id'): it must be non-empty UTF-8 text");
    }
    throw MqttError("cannot create the MQTT client: " + std::string(std::strerror(err)));
  }
  if (settings_.tls) tls_ctx_ = make_tls_context(settings_, tls_);
  if (const std::string refused = configure(); !refused.empty()) throw MqttError(refused);
  // As a reconnection is made: the TCP connection is waited on here, within the limit of an
  // attempt, rather than in a blocking connect that an address dropping packets holds for the
  // kernel's two minutes of retries.
  int rc = mosquitto_connect_async(mosq(), settings_.host.c_str(), settings_.port,
                                   settings_.keepalive_seconds);
  if (rc == MOSQ_ERR_SUCCESS) rc = await_connection(answer_limit);
  if (rc == MOSQ_ERR_ERRNO && errno != ETIMEDOUT) {
    // Without blocking, libmosquitto tries only the first address the name gives (::1 before
    // 127.0.0.1): a blocking connect tries each in turn, as the start always did. A stop still
    // ends the process at once.
    rc = mosquitto_connect(mosq(), settings_.host.c_str(), settings_.port,
                           settings_.keepalive_seconds);
  }
  int err = errno;
  if (rc == MOSQ_ERR_SUCCESS && settings_.tls) {
    rc = finish_handshake();
    err = errno;
  } else if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq())) {
    // The CONNECT leaves now, as a blocking connect sends it, whatever the command does next.
    rc = mosquitto_loop_write(mosq(), 1);
    err = errno;
  }
  if (rc != MOSQ_ERR_SUCCESS && settings_.tls) tls_.handshake_ended(rc, err);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw MqttError("cannot connect to the MQTT broker at " + where + ": " +
                    tls_.failure(describe_mosquitto(rc, err)));
  }
  attempt_deadline_ = std::chrono::steady_clock::now() + answer_limit;
  constructing_ = false;
}

std::string MqttClient::configure() {
  // With a log callback set, libmosquitto formats a debug line for every packet: only TLS needs
  // what it logs.
  if (settings_.tls) mosquitto_log_callback_set(mosq(), &MqttClient::on_log);
  // Acknowledgements are read at the next exchange, not as they come: a cap on messages awaiting
  // one would hold publications back in libmosquitto until then.
  mosquitto_max_inflight_messages_set(mosq(), 0);
  mosquitto_connect_callback_set(mosq(), &MqttClient::on_connect);
  mosquitto_disconnect_callback_set(mosq(), &MqttClient::on_disconnect);
  mosquitto_publish_callback_set(mosq(), &MqttClient::on_publish);
  mosquitto_message_callback_set(mosq(), &MqttClient::on_message);
  if (subscriptions_.listens()) {
    mosquitto_subscribe_callback_set(mosq(), &MqttClient::on_subscribe);
  }
  int rc = mosquitto_username_pw_set(mosq(), settings_.user.c_str(), settings_.password.c_str());
  if (rc != MOSQ_ERR_SUCCESS) {
    return "MQTT user name or password rejected by the client library: " + describe(rc);
  }
  if (settings_.will) {
    const Message& w = *settings_.will;
    rc = mosquitto_will_set(mosq(), w.topic.c_str(), static_cast<int>(w.payload.size()),
                            w.payload.data(), w.qos, w.retain);
    if (rc != MOSQ_ERR_SUCCESS) {
      return "MQTT last will on '" + printable(w.topic) +
             "' refused by the client library: " + describe(rc);
    }
  }
  // libmosquitto takes its own reference and applies none of its defaults over these.
  if (tls_ctx_ &&
      (mosquitto_int_option(mosq(), MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
       mosquitto_void_option(mosq(), MOSQ_OPT_SSL_CTX, tls_ctx_.get()) != MOSQ_ERR_SUCCESS)) {
    return "TLS is not available in this MQTT client library";
  }
  return {};
}

int MqttClient::connect_afresh(std::string& why) {
  {
    std::lock_guard lock(mutex_);
    answered_ = false;
    accepted_ = false;
    greeted_ = false;
    // Their acknowledgements can no longer come: they go out again once the broker accepts.
    outbox_.connection_lost();
  }
  // libmosquitto would send the messages still unacknowledged on the old connection again after
  // the connect callback has handed over the newest of each topic, leaving an older value last.
  // The kept messages are all that needs to go out.
  awaiting_ = 0;
  // The old socket left the wait set when it closed; the new one may reuse its number.
  watched_sock_ = -1;
  input_set_aside_ = false;
  const char* id = settings_.client_id ? settings_.client_id->c_str() : nullptr;
  int rc = mosquitto_reinitialise(mosq(), id, true, this);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  if (why = configure(); !why.empty()) return MOSQ_ERR_INVAL;
  attempt_deadline_ = std::chrono::steady_clock::now() + answer_limit;
  // Without blocking on the TCP connection, which towards an address that drops packets would
  // take the kernel's two minutes of retries: the loop waits for it, with the wake descriptor.
  return mosquitto_connect_async(mosq(), settings_.host.c_str(), settings_.port,
                                 settings_.keepalive_seconds);
}

MqttClient::Link MqttClient::link_fault(int rc, int err, std::string& why) {
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    accepted = accepted_;
  }
  LinkFailure f = judge_failure(rc, err, accepted, tls_);
  why = std::move(f.why);
  return f.tls ? Link::tls_failed : Link::down;
}

// libmosquitto says what TLS rejected only in its log.
void MqttClient::on_log(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  static_cast<MqttClient*>(self)->tls_.log_line(text);
}

MqttClient::~MqttClient() = default;

// Runs inside a libmosquitto call, so under io_.
void MqttClient::on_connect(mosquitto*, void* self, int rc) {
  auto& client = *static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(client.mutex_);
    client.answered_ = true;
  }
  if (rc != 0) {
    client.report(Link::refused, mosquitto_connack_string(rc));
    return;
  }
  {
    std::lock_guard lock(client.mutex_);
    client.retry_delay_ = first_retry_delay;
    client.connected_ = true;
    client.accepted_ = true;
    client.outbox_.drop_queued();  // the kept messages below are their newest versions
    // A stop asked before the broker's answer was read says nothing more: no goodbye follows.
    if (client.serving_ && !client.stop_) client.greet();
    client.outbox_.each_kept([&client](const std::string& topic, const std::string& payload,
                                       int qos) { client.hand_over(topic, payload, qos); });
    // What happened while the broker was away, and what it has not acknowledged of the last
    // connection.
    if (client.serving_ && !client.stop_) client.hand_over_pending();
    // The documents among them were just sent: their readings follow.
    client.follow_later();
  }
  client.report(Link::up, "");
}

void MqttClient::on_disconnect(mosquitto*, void* self, int rc) {
  auto& client = *static_cast<MqttClient*>(self);
  {
    std::lock_guard lock(client.mutex_);
    client.connected_ = false;
    client.greeted_ = false;
  }
  // A failure while the constructor connects is said by its exception.
  if (rc != 0 && !client.stop_ && !client.constructing_) client.report(Link::down, "");
}

// Runs inside a libmosquitto call, so under io_: a QoS 0 message was written or a QoS 1 message
// acknowledged.
void MqttClient::on_publish(mosquitto*, void* self, int mid) {
  auto& client = *static_cast<MqttClient*>(self);
  if (client.awaiting_ > 0) --client.awaiting_;
  // Inside hand_over a QoS 0 message was written at once, under mutex_ already; an
  // acknowledgement is only ever read outside it.
  if (client.handing_over_ || !client.tracks_acknowledgements_) return;
  std::lock_guard lock(client.mutex_);
  client.outbox_.acknowledged(mid);
}

void MqttClient::announce_all() {
  for (const Message& m : outbox_.announcements()) hand_over(m.topic, m.payload, m.qos, m.retain);
}

void MqttClient::announce(Message message) {
  std::lock_guard lock(mutex_);
  announce_locked(std::move(message));
}

void MqttClient::announce_locked(Message message) {
  if (outbox_.announce(std::move(message), connected_ && greeted_) && greeted_) follow_later();
}

void MqttClient::withdraw(std::string_view topic, Clear how) {
  std::lock_guard lock(mutex_);
  outbox_.withdraw(topic, how, connected_ && greeted_);
}

void MqttClient::send(const std::vector<Outgoing>& batch) {
  gather(batch);
  flush(false);
}

void MqttClient::send_answers_later(const std::vector<Outgoing>& batch) {
  gather(batch);
  flush(true);
}

void MqttClient::gather(const std::vector<Outgoing>& batch) {
  {
    std::lock_guard lock(mutex_);
    for (const Outgoing& o : batch) {
      switch (o.kind) {
        case Outgoing::Kind::reading:
          outbox_.publish(o.topic, o.payload, o.qos, connected_);
          break;
        case Outgoing::Kind::document:
          document_locked(o.topic, o.payload);
          break;
        case Outgoing::Kind::announcement:
          announce_locked(Message{o.topic, o.payload, o.qos, true});
          break;
        case Outgoing::Kind::withdrawal:
          outbox_.withdraw(o.topic, o.how, connected_ && greeted_);
          break;
        case Outgoing::Kind::event:
          outbox_.add_event(o.topic, o.payload);
          break;
      }
    }
  }
}

void Publisher::send(const std::vector<Outgoing>& batch) {
  for (const Outgoing& o : batch) {
    switch (o.kind) {
      case Outgoing::Kind::reading:
        publish(o.topic, o.payload, o.qos);
        break;
      case Outgoing::Kind::document:
        publish_document(o.topic, o.payload);
        break;
      case Outgoing::Kind::announcement:
        announce(Message{o.topic, o.payload, o.qos, true});
        break;
      case Outgoing::Kind::withdrawal:
        withdraw(o.topic, o.how);
        break;
      case Outgoing::Kind::event:
        publish_event(o.topic, o.payload);
        break;
    }
  }
  flush();
}

bool Batch::publish(std::string_view topic, std::string_view payload, int qos) {
  gathered_.push_back({Outgoing::Kind::reading, std::string(topic), std::string(payload), qos});
  return true;
}

bool Batch::publish_document(std::string_view topic, std::string_view payload) {
  gathered_.push_back({Outgoing::Kind::document, std::string(topic), std::string(payload), 0});
  return true;
}

void Batch::announce(Message message) {
  gathered_.push_back({Outgoing::Kind::announcement, std::move(message.topic),
                       std::move(message.payload), message.qos});
}

bool Batch::publish_event(std::string_view topic, std::string_view payload) {
  gathered_.push_back({Outgoing::Kind::event, std::string(topic), std::string(payload), 1});
  return true;
}

void Batch::withdraw(std::string_view topic, Clear how) {
  gathered_.push_back({Outgoing::Kind::withdrawal, std::string(topic), {}, 0, how});
}

void MqttClient::greet() {
  for (const Message& m : settings_.greeting) hand_over(m.topic, m.payload, m.qos, m.retain);
  for (const Message& m : settings_.first_greeting) hand_over(m.topic, m.payload, m.qos, m.retain);
  settings_.first_greeting.clear();
  greeted_ = true;
  announce_all();
  subscriptions_.subscribe(mosq());
}

// Runs inside a libmosquitto call, so under io_.
void MqttClient::on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  static_cast<MqttClient*>(self)->subscriptions_.subscribed(mid, count, granted);
}

void MqttClient::start_serving() {
  std::lock_guard io(io_);
  std::lock_guard lock(mutex_);
  serving_ = true;
  // Accepted already, while the constructor waited for a TLS broker's answer.
  if (connected_ && !stop_) {
    greet();
    follow_later();
  }
}

// Runs inside a libmosquitto call, so under io_.
void MqttClient::on_message(mosquitto*, void* self, const mosquitto_message* message) {
  auto& client = *static_cast<MqttClient*>(self);
  const Subscriptions::Incoming incoming = client.subscriptions_.sort(*message);
  if (incoming == Subscriptions::Incoming::nothing) return;
  if (incoming != Subscriptions::Incoming::recall) {
    {
      // A swept message is emptied. A command topic keeps no command. A retained one published
      // while we listen, or handed on by a bridge as it reconnects, comes without its flag, as a
      // live one does: cleared whatever its flag, it cannot come again at the bridge's next
      // reconnection.
      std::lock_guard lock(client.mutex_);
      client.hand_over(message->topic, "", 1, true);
    }
    if (incoming == Subscriptions::Incoming::command) client.subscriptions_.command(*message);
    return;
  }
  // Home Assistant's birth: what it forgot is sent again.
  std::lock_guard lock(client.mutex_);
  client.announce_all();
  if (client.settings_.follow_documents) {
    client.outbox_.queue_kept(true);
    client.follow_later();
  }
}

void MqttClient::report(Link link, const std::string& detail) {
  std::lock_guard lock(mutex_);
  // A refusal or a TLS failure is news again when its reason changes; an unreachable broker is
  // news once.
  const bool has_reasons = link == Link::refused || link == Link::tls_failed;
  if (link == reported_ && (!has_reasons || detail == reported_detail_)) return;
  // The link closes after each refusal; that is no news while the refusals go on.
  if (link == Link::down && (reported_ == Link::refused || reported_ == Link::tls_failed)) return;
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
    case Link::tls_failed:
    case Link::down:
      say(LinkFailure{link == Link::tls_failed, detail}.line(where));
      break;
    case Link::starting:
      break;
  }
}

bool MqttClient::publish(std::string_view topic, std::string_view payload, int qos) {
  std::lock_guard lock(mutex_);
  return outbox_.publish(topic, payload, qos, connected_);
}

bool MqttClient::publish_event(std::string_view topic, std::string_view payload) {
  std::lock_guard lock(mutex_);
  return outbox_.add_event(topic, payload);
}

bool MqttClient::publish_document(std::string_view topic, std::string_view payload) {
  std::lock_guard lock(mutex_);
  return document_locked(topic, payload);
}

bool MqttClient::document_locked(std::string_view topic, std::string_view payload) {
  // A document kept already went out on this connection, when it was accepted or since.
  const bool first = settings_.follow_documents && connected_ && !outbox_.keeps(topic);
  const bool kept = outbox_.publish(topic, payload, 0, connected_, true);
  if (first) follow_later();
  return kept;
}

void MqttClient::follow_later() {
  if (!settings_.follow_documents) return;
  const bool pending = follow_at_.has_value();
  // Each new document puts its readings off again, so none leaves before its document's delay.
  follow_at_ = std::chrono::steady_clock::now() + settings_.follow_delay;
  // A loop asleep for a keep-alive's quarter would not see it in time.
  if (!pending) wake_loop();
}

void MqttClient::follow_now() {
  std::lock_guard lock(mutex_);
  if (!follow_at_ || std::chrono::steady_clock::now() < *follow_at_) return;
  follow_at_.reset();
  if (connected_) outbox_.queue_kept(false);
}

void MqttClient::flush() { flush(false); }

void MqttClient::flush(bool answers_later) {
  {
    std::lock_guard lock(mutex_);
    if (!connected_) {
      outbox_.drop_queued();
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
  // Set aside before the batch leaves: its acknowledgements may come back before the write
  // returns. Commands are acted on as they come; the birth can wait the seconds until collect().
  if (answers_later && settings_.command_topics.empty() && watched_sock_ >= 0 &&
      watched_sock_ == mosquitto_socket(mosq()) && (watched_events_ & EPOLLIN) != 0) {
    watch(watched_sock_, watched_events_ & ~EPOLLIN);
    input_set_aside_ = true;
  }
  const int rc = exchange();
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_want_write(mosq())) wake_loop();
}

void MqttClient::collect() {
  std::unique_lock io(io_, std::try_to_lock);
  // Held by the loop, which reads the input and listens again itself.
  if (!io.owns_lock() || !input_set_aside_) return;
  const int rc = exchange();
  input_set_aside_ = false;
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_want_write(mosq())) {
    wake_loop();
    return;
  }
  if (watched_sock_ == mosquitto_socket(mosq())) watch(watched_sock_, watched_events_ | EPOLLIN);
}

void MqttClient::send_outbox() {
  std::lock_guard lock(mutex_);
  if (connected_ && (outbox_.has_queued() || outbox_.has_unsent())) {
    const Cork cork(mosquitto_socket(mosq()));
    outbox_.drain([this](const std::string& topic, const std::string& payload, int qos,
                         bool retain) { hand_over(topic, payload, qos, retain); });
    hand_over_pending();
  }
  outbox_.drop_queued();
}

void MqttClient::hand_over_pending() {
  outbox_.hand_over_pending(
      [this](const std::string& topic, const std::string& payload, bool retain) {
        tracks_acknowledgements_ = true;
        return hand_over(topic, payload, 1, retain);
      });
}

int MqttClient::hand_over(const std::string& topic, const std::string& payload, int qos,
                          bool retain) {
  // Counted first: a QoS 0 message written at once is reported written inside the call.
  ++awaiting_;
  int mid = 0;
  handing_over_ = true;
  const int rc = mosquitto_publish(mosq(), &mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  handing_over_ = false;
  if (rc != MOSQ_ERR_SUCCESS) --awaiting_;
  // A write that fails leaves the socket to the next read, which reports the loss; anything else
  // is the library refusing this message, and nothing else would say so.
  const bool link_fault =
      rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
  const bool refused = rc != MOSQ_ERR_SUCCESS && !link_fault;
  // Nothing to compare while no topic was ever refused: every cycle passes through here.
  if (refused || !refusals_.empty()) {
    say_on_change(
        refusals_, "MQTT topic '" + printable(topic) + "'",
        refused ? "the client library refused the message: " + describe(rc) : std::string());
  }
  return refused ? -1 : link_fault ? 0 : mid;
}

int MqttClient::take_input() {
  const int sock = mosquitto_socket(mosq());
  if (sock < 0) return MOSQ_ERR_NO_CONN;
  int rc = MOSQ_ERR_SUCCESS;
  for (int round = 0; round < most_read_rounds && rc == MOSQ_ERR_SUCCESS && readable(sock);
       ++round) {
    rc = mosquitto_loop_read(mosq(), 1);
  }
  return rc;
}

int MqttClient::exchange() {
  int rc = take_input();
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  follow_now();
  send_outbox();
  if (mosquitto_want_write(mosq())) rc = mosquitto_loop_write(mosq(), 1);
  if (rc != MOSQ_ERR_SUCCESS) return rc;
  return mosquitto_loop_misc(mosq());
}

std::size_t MqttClient::kept_count() const {
  std::lock_guard lock(mutex_);
  return outbox_.kept_count();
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
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void MqttClient::watch(int sock, std::uint32_t events) {
  if (sock == watched_sock_ && events == watched_events_) return;
  epoll_event e{};
  e.events = events;
  e.data.fd = sock;
  // A closed socket leaves the set by itself, and its number may come back for the next one.
  if (sock != watched_sock_ || ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, sock, &e) != 0) {
    if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, sock, &e) != 0 && errno == EEXIST) {
      ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, sock, &e);
    }
  }
  watched_sock_ = sock;
  watched_events_ = events;
}

void MqttClient::wait_for_events(int timeout_ms) {
  epoll_event ready[2];
  ::epoll_wait(epoll_fd_.get(), ready, 2, timeout_ms);
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &count, sizeof count);
}

void MqttClient::wait_for(std::chrono::seconds delay) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [&] { return stop_.load(); });
}

void MqttClient::run_loop() {
  while (!stop_) {
    int rc = MOSQ_ERR_SUCCESS;
    Link fault = Link::down;
    std::string why;
    {
      std::lock_guard io(io_);
      rc = exchange();
      // A handshake that fails after a reconnection fails here, in the first exchange.
      if (rc != MOSQ_ERR_SUCCESS) fault = link_fault(rc, errno, why);
      if (rc == MOSQ_ERR_SUCCESS) {
        std::uint32_t events = EPOLLRDHUP;
        if (mosquitto_want_write(mosq())) events |= EPOLLOUT;
        std::lock_guard lock(mutex_);
        // Until the broker accepts the connection its answer is awaited; afterwards what it sends
        // is only acknowledgements, read at the next exchange, unless a recall or a command may
        // come: the owner's command is acted on as it comes, not at the next cycle.
        if (!connected_ || subscriptions_.listens()) events |= EPOLLIN;
        // The input was just read.
        input_set_aside_ = false;
        const int sock = mosquitto_socket(mosq());
        if (sock >= 0) watch(sock, events);
      }
    }
    int wait_ms = idle_wake_ms(settings_.keepalive_seconds);
    // Sleeps no later than `when`, which may have passed.
    const auto wake_by = [&wait_ms](std::chrono::steady_clock::time_point when) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(when - std::chrono::steady_clock::now());
      wait_ms = std::clamp<int>(static_cast<int>(left.count()), 0, wait_ms);
      return left.count() > 0;
    };
    {
      std::lock_guard lock(mutex_);
      if (follow_at_) wake_by(*follow_at_);
    }
    if (rc == MOSQ_ERR_SUCCESS && !answered() && !wake_by(attempt_deadline_)) {
      rc = MOSQ_ERR_TIMEOUT;
      fault = Link::down;
      why = "no answer within " + std::to_string(answer_limit.count()) + " s";
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      wait_for_events(wait_ms);
      continue;
    }
    if (stop_) break;
    if (fault == Link::tls_failed || rc != MOSQ_ERR_CONN_REFUSED) report(fault, why);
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
      std::string refused;
      again = connect_afresh(refused);
      if (again != MOSQ_ERR_SUCCESS) fault = link_fault(again, errno, why);
      if (!refused.empty()) why = refused;
    }
    if (again != MOSQ_ERR_SUCCESS) report(fault, why);
  }
  disconnect();
}

int MqttClient::drive(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return MOSQ_ERR_SUCCESS;
    const int sock = mosquitto_socket(mosq());
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return MOSQ_ERR_TIMEOUT;
    // A short wait at a time: a TLS handshake may want to write without the socket saying so.
    pollfd p{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq()) ? POLLOUT : 0)), 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    int rc = readable(sock) ? mosquitto_loop_read(mosq(), 1) : MOSQ_ERR_SUCCESS;
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq()))
      rc = mosquitto_loop_write(mosq(), 1);
    if (rc != MOSQ_ERR_SUCCESS) return rc;
  }
}

int MqttClient::await_connection(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int sock = mosquitto_socket(mosq());
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    pollfd p{sock, POLLOUT, 0};
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      errno = ETIMEDOUT;
      return MOSQ_ERR_ERRNO;
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    int fault = 0;
    socklen_t size = sizeof fault;
    if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &fault, &size) != 0) fault = errno;
    if (fault != 0) {
      errno = fault;
      return MOSQ_ERR_ERRNO;
    }
    if (established(sock)) return MOSQ_ERR_SUCCESS;
    // Ready but without a peer: the connection came and was reset (a TLS client at a plain
    // listener), its error already taken by the library. Waiting on would spin to the limit.
    errno = ECONNRESET;
    return MOSQ_ERR_ERRNO;
  }
}

bool MqttClient::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

// Over TLS the connection stands only once the broker has answered through it: libmosquitto's
// connect returns while the handshake is still under way, and a broker that refuses the client's
// certificate says so only after the client's side of the handshake is done. Either failure
// would otherwise be left to the network loop. The answer itself, accepted or refused, is the
// loop's to handle as over plain TCP.
int MqttClient::finish_handshake() {
  const int rc = drive(tls_handshake_limit, [this] { return answered(); });
  if (rc == MOSQ_ERR_TIMEOUT) {
    tls_.handshake_timed_out(tls_handshake_limit.count());
    return MOSQ_ERR_TLS;
  }
  return rc == MOSQ_ERR_NO_CONN ? MOSQ_ERR_TLS : rc;
}

void MqttClient::disconnect() {
  std::lock_guard io(io_);
  {
    // A TCP connection still being made has nothing to end: no DISCONNECT is waited on.
    std::lock_guard lock(mutex_);
    if (!connected_ && !established(mosquitto_socket(mosq()))) return;
  }
  {
    // The goodbye answers the greeting of this connection, and nothing else.
    std::lock_guard lock(mutex_);
    if (settings_.goodbye && greeted_ && connected_ && mosquitto_socket(mosq()) >= 0) {
      const Message& m = *settings_.goodbye;
      hand_over(m.topic, m.payload, m.qos, m.retain);
    }
  }
  // Closing the socket with an acknowledgement unread, or one still on its way, makes the kernel
  // reset the connection, and the broker then drops it without reading the DISCONNECT.
  drive(std::chrono::seconds(1), [this] { return awaiting_ == 0; });
  if (mosquitto_socket(mosq()) < 0) return;
  mosquitto_disconnect(mosq());
  // Give the DISCONNECT a moment to leave.
  drive(std::chrono::seconds(1), [this] { return !mosquitto_want_write(mosq()); });
}

void MqttClient::leave() {
  if (!settings_.will) return;
  {
    // The broker's answer is read first: left unread at close, it would make the kernel reset
    // the connection, and the broker could drop the DISCONNECT with it.
    std::lock_guard io(io_);
    drive(std::chrono::seconds(1), [this] { return answered(); });
  }
  disconnect();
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
