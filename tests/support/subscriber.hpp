#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace ombrin::test {

struct Message {
  std::string topic;
  std::string payload;
  int qos = -1;
  bool retain = false;
  std::chrono::steady_clock::time_point at{};  // when it arrived
};

// A real MQTT subscriber on "#" at QoS 2, so each message arrives with the QoS it was sent with.
// It reconnects by itself after a broker restart.
class Subscriber {
 public:
  explicit Subscriber(int port, const std::string& user = "", const std::string& password = "");
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  std::vector<Message> messages() const;
  // Waits until `done(messages)` holds or `limit` passes; returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<Message>&)>& done,
                  std::chrono::milliseconds limit) const;
  void clear();
  // Sends a marker through the broker to itself and waits for it, up to `limit`: what the broker
  // had to deliver before it, the retained messages of the subscription among them, has arrived.
  bool caught_up(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  static void on_message(mosquitto*, void* self, const mosquitto_message* m);
  static void on_subscribe(mosquitto*, void* self, int, int, const int*);
  mosquitto* mosq_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;
  bool subscribed_ = false;
  std::string marker_topic_;
  int markers_sent_ = 0;
  int markers_seen_ = 0;
};

// What the broker on `port` keeps on `topic`, as a new subscriber is handed it: "<retain flag>
// <payload>" a line, read once the subscriber's marker came back (no wait for what never comes).
// Why it could not be read, in parentheses, when it could not.
std::string kept_on(int port, const std::string& topic);

// Index of the first message on `topic` at or after `from`, or -1.
int find(const std::vector<Message>& messages, const std::string& topic, std::size_t from = 0);

}  // namespace ombrin::test
