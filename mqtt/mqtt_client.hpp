#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/outbox.hpp"
#include "mqtt/subscriptions.hpp"
#include "mqtt/tls.hpp"
#include "publish/diagnostic.hpp"

struct mosquitto;
struct mosquitto_message;

namespace ombrin::publish {

// Why `topic` cannot be published under MQTT's rules as the client library applies them (not
// UTF-8, a control character, a wildcard), or empty text when it can.
std::string topic_fault(std::string_view topic);

class MqttError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the workers publish through. publish() never waits for delivery; false means the message
// was neither queued nor kept. flush() hands over what the publications of a cycle gathered; the
// workers call it at the end of every cycle.
class Publisher {
 public:
  virtual ~Publisher() = default;
  virtual bool publish(std::string_view topic, std::string_view payload, int qos) = 0;
  // A discovery document sent before its reading, at QoS 0.
  virtual bool publish_document(std::string_view topic, std::string_view payload) {
    return publish(topic, payload, 0);
  }
  virtual void flush() {}
  // A retained message kept for every accepted connection and sent again on Home Assistant's
  // birth message, like the announcements of BrokerSettings; sent now when new or changed.
  virtual void announce(Message message) { (void)message; }
  // Stops keeping the newest message of `topic` and any announcement on it. With
  // Clear::retained, an empty retained message on it takes the announcement's place, so the
  // broker forgets it; with Clear::once, an empty message goes out now and is not kept, for those
  // listening.
  using Clear = publish::Clear;
  virtual void withdraw(std::string_view topic, Clear how) {
    (void)topic;
    (void)how;
  }
  // Something that happened, at QoS 1 and not retained: kept until the broker acknowledges it,
  // and sent again on the next connection if it did not, however many come on one topic. False
  // when too many wait already.
  virtual bool publish_event(std::string_view topic, std::string_view payload) {
    return publish(topic, payload, 1);
  }
  // Everything a cycle gathered, in order, then flush().
  virtual void send(const std::vector<Outgoing>& batch);
  // As send(), but the broker's answers to it may wait for the next collect(), which a worker
  // that wakes within seconds anyway makes, instead of waking the network loop.
  virtual void send_answers_later(const std::vector<Outgoing>& batch) { send(batch); }
  // Reads what came in since send_answers_later() and answers it.
  virtual void collect() {}
};

// A publisher that only gathers what it is asked, for a cycle to hand over in one send().
class Batch final : public Publisher {
 public:
  bool publish(std::string_view topic, std::string_view payload, int qos) override;
  bool publish_document(std::string_view topic, std::string_view payload) override;
  void announce(Message message) override;
  void withdraw(std::string_view topic, Clear how) override;
  bool publish_event(std::string_view topic, std::string_view payload) override;
  std::vector<Outgoing>& gathered() { return gathered_; }

 private:
  std::vector<Outgoing> gathered_;
};

struct BrokerSettings {
  std::string host;
  int port = 1883;
  std::string user;
  std::string password;
  int keepalive_seconds = 60;
  // How the client names itself at the broker; absent: chosen by the client library.
  std::optional<std::string> client_id;
  // TLS 1.2 or newer, the broker's certificate verified against `ca_file` (empty: the system's
  // authorities) and against `host`; a client certificate and its key when both are named.
  bool tls = false;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  // The last will, given to the broker with every connection: what it publishes when the link
  // breaks without a DISCONNECT.
  std::optional<Message> will;
  // Sent, and its acknowledgement awaited, before the DISCONNECT of an orderly end, which makes
  // the broker drop the will.
  std::optional<Message> goodbye;
  // Sent first after every accepted connection, in order.
  std::vector<Message> greeting;
  // Sent once, after the greeting of the first accepted connection.
  std::vector<Message> first_greeting;
  // Sent after the greeting, and again whenever `recall_payload` arrives on `recall_topic`, to
  // which the client subscribes after every accepted connection.
  std::vector<Message> announcements;
  std::string recall_topic;
  std::string recall_payload;
  // What an earlier run left retained of something now switched off: after every accepted
  // connection the client subscribes to `sweep_filter` and at once unsubscribes, and empties each
  // retained message it is handed there whose topic begins with one of `sweep_prefixes`.
  std::string sweep_filter;
  std::vector<std::string> sweep_prefixes;
  // Home Assistant subscribes to a reading's topic a moment after it reads its document, and has
  // no retained reading to find there: the newest reading of every topic is sent again about
  // `follow_delay` after the documents first go out on a connection, after a new announcement
  // and after `recall_payload` arrives on `recall_topic`, when the documents kept are sent again.
  bool follow_documents = false;
  std::chrono::milliseconds follow_delay = std::chrono::seconds(2);
  // Subscribed at QoS 1 after every accepted connection: each message on one of these topics goes
  // to `on_command` with its retain flag, but an empty one, which clears the topic and commands
  // nothing. Each is then cleared at the broker (an empty retained message, which a bridge
  // carries back to the broker it came from): a bridge hands the retained messages of the other
  // broker on again as live ones, without their flag, each time it reconnects. `on_command` runs
  // under the client's lock, so it hands the command over and returns at once, calling nothing
  // of the client.
  std::vector<std::string> command_topics;
  std::function<void(const std::string& topic, std::string_view payload, bool retained)> on_command;
};

// Owner of the libmosquitto client. Its outbox keeps the newest message of each topic, in the order
// the topics were first seen, and the client sends them all again whenever the broker accepts the
// connection:
// after an outage every metric is current within seconds, the two-minute ones included, instead
// of up to two minutes later. While the connection is down nothing else is queued, where
// libmosquitto would queue every QoS 1 message for as long as the outage lasts.
//
// Every call into libmosquitto is made under one lock, so the library runs as if it had a single
// thread. The network loop sleeps until the connection breaks, output is stuck, the keep-alive
// is due or a stop is asked; it does not wake for acknowledgements, which wait in the socket
// until the next exchange. A worker's flush() does the exchange itself when the loop is idle:
// waking the loop on the other core for every cycle cost more than the cycle's own work. When
// the loop listens for Home Assistant's birth, the workers take the socket's input out of the
// loop's wait from their send until the two-second worker's next cycle, so that the
// acknowledgements do not wake the loop either.
class MqttClient final : public Publisher {
 public:
  // Creates the client and makes the network connection, waiting until it stands, fails or has
  // not stood within 10 s, as a reconnection does. Throws MqttError naming host and port when it
  // fails.
  explicit MqttClient(BrokerSettings settings);
  ~MqttClient() override;
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Messages gather until flush() and leave together, in the order they were published.
  bool publish(std::string_view topic, std::string_view payload, int qos) override;
  bool publish_document(std::string_view topic, std::string_view payload) override;
  void flush() override;
  void announce(Message message) override;
  void withdraw(std::string_view topic, Clear how) override;
  bool publish_event(std::string_view topic, std::string_view payload) override;
  // The whole batch under one taking of the lock.
  void send(const std::vector<Outgoing>& batch) override;
  // While only Home Assistant's birth is listened for, the acknowledgements of the batch wait in
  // the socket until collect(), rather than waking the network loop once a cycle; a birth that
  // comes meanwhile waits with them. With command topics, commands are read as they come.
  void send_answers_later(const std::vector<Outgoing>& batch) override;
  void collect() override;

  // From now on the greeting, the announcements and the recall subscription go out with every
  // accepted connection, this one included. Before it, a connection only stands: a command that
  // does not serve says nothing on the broker. Called before the first publication.
  void start_serving();

  // The network loop: keeps the connection alive and restores it with a delay of 1 s doubling
  // to 10 s. Returns only after request_stop().
  void run_loop();
  // Makes run_loop() send DISCONNECT and return. Safe from any thread; never blocks.
  void request_stop();
  // For a process that connected and will not serve, or stops serving on a fault: with a last
  // will set, sends DISCONNECT, after the goodbye if the greeting went out, so that the broker
  // drops the will. Without one, nothing.
  void leave();

  // Topics whose newest message is kept: at most one message each.
  std::size_t kept_count() const;
  bool connected() const;
  // Messages handed to the library and not yet written (QoS 0) or acknowledged (QoS 1).
  int unacknowledged();

 private:
  enum class Link { starting, up, refused, tls_failed, down };

  static void on_connect(mosquitto*, void* self, int rc);
  static void on_disconnect(mosquitto*, void* self, int rc);
  static void on_publish(mosquitto*, void* self, int mid);
  static void on_message(mosquitto*, void* self, const struct mosquitto_message* message);
  static void on_subscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void on_log(mosquitto*, void* self, int level, const char* text);
  // Callbacks, options, login, will and TLS on a new or reinitialised client; the reason when the
  // client library refuses one of them.
  std::string configure();
  // With io_ held: a new connection on a reinitialised client, so that nothing left unacknowledged
  // on the old one is sent again after the newest messages.
  int connect_afresh(std::string& why);
  // With io_ held: whether the failure `rc` (with errno `err`) is TLS's or the link's, with its
  // reason in `why`.
  Link link_fault(int rc, int err, std::string& why);
  // With io_ held: reads and writes on the connection until `done` holds (MOSQ_ERR_SUCCESS), the
  // link fails (libmosquitto's code; MOSQ_ERR_NO_CONN once closed) or `limit` passes
  // (MOSQ_ERR_TIMEOUT).
  int drive(std::chrono::milliseconds limit, const std::function<bool()>& done);
  // Waits until the TCP connection being made stands (MOSQ_ERR_SUCCESS) or fails (MOSQ_ERR_ERRNO,
  // with errno ETIMEDOUT once `limit` passes).
  int await_connection(std::chrono::milliseconds limit);
  // Whether the broker answered the connection, accepting or refusing it.
  bool answered() const;
  int finish_handshake();
  void report(Link link, const std::string& detail);
  void wait_for(std::chrono::seconds delay);
  // With io_ held: takes what has come in, sends the outbox and what libmosquitto holds, and
  // keeps the link alive. Returns libmosquitto's code.
  int exchange();
  int take_input();
  void send_outbox();
  // Hands every event and emptied document not yet on this connection to the client library;
  // under io_ and mutex_, connected.
  void hand_over_pending();
  // With io_ and mutex_ held: one message to libmosquitto, counted until written or acknowledged.
  // Returns its message id; 0 when the link failed, -1 when the library refused it.
  int hand_over(const std::string& topic, const std::string& payload, int qos, bool retain = false);
  // With io_ and mutex_ held: the greeting, the announcements and the subscriptions.
  void greet();
  // With io_ and mutex_ held: the announcements alone.
  void announce_all();
  // With mutex_ held: the readings to be sent again after `follow_delay`.
  void follow_later();
  // With mutex_ held: the work of publish_document, announce and withdraw.
  bool document_locked(std::string_view topic, std::string_view payload);
  void announce_locked(Message message);
  // With io_ held: the readings sent again, when due.
  void follow_now();
  // Makes the network loop look at the connection again.
  void wake_loop();
  // With io_ held: what the loop's wait watches on the connection's socket (EPOLLIN and the like).
  void watch(int sock, std::uint32_t events);
  void wait_for_events(int timeout_ms);
  // The gathered messages into the outbox, under mutex_.
  void gather(const std::vector<Outgoing>& batch);
  void flush(bool answers_later);
  mosquitto* mosq() const { return client_.get(); }
  void disconnect();

  struct Destroy {
    void operator()(mosquitto* m) const;
  };
  class Descriptor {
   public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
  };

  BrokerSettings settings_;
  Descriptor wake_fd_;
  // The loop waits in epoll, not poll, so that a worker can take the socket's input out of its
  // wait without waking it.
  Descriptor epoll_fd_;
  int watched_sock_ = -1;             // under io_
  std::uint32_t watched_events_ = 0;  // under io_
  bool input_set_aside_ = false;      // the socket's input left to collect(); under io_
  TlsDiagnosis tls_;                  // under io_ once running; the TLS context refers to it
  TlsContext tls_ctx_;
  std::unique_ptr<mosquitto, Destroy> client_;
  std::mutex io_;     // taken before mutex_ when both are needed
  int awaiting_ = 0;  // messages handed over and not yet written or acknowledged; under io_
  bool handing_over_ = false;             // inside hand_over's call to the library; under io_
  bool tracks_acknowledgements_ = false;  // once the outbox awaits an acknowledgement; under io_
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool connected_ = false;
  Outbox outbox_;  // under mutex_
  // When the readings follow their documents; under mutex_.
  std::optional<std::chrono::steady_clock::time_point> follow_at_;
  FaultLog refusals_;                       // under mutex_
  Subscriptions subscriptions_{settings_};  // under io_
  Link reported_ = Link::starting;
  std::string reported_detail_;
  std::chrono::seconds retry_delay_{1};
  // When the attempt in progress counts as failed if the broker has not answered; the loop's.
  std::chrono::steady_clock::time_point attempt_deadline_{};
  std::atomic<bool> stop_{false};
  bool constructing_ = true;
  bool serving_ = false;   // under mutex_
  bool answered_ = false;  // the broker answered this connection; under mutex_
  bool accepted_ = false;  // the broker accepted this connection; under mutex_
  bool greeted_ = false;   // the greeting went out on this connection; under mutex_
};

}  // namespace ombrin::publish
