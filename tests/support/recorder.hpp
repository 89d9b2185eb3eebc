#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt/mqtt_client.hpp"

namespace ombrin::test {

// What a publisher was asked to do, in order: a publication (qos 0 or 1), an announcement
// (retained, `announced`) or a withdrawal (`withdrawn`, the payload empty).
struct Sent {
  std::string topic;
  std::string payload;
  int qos;
  bool announced = false;
  bool withdrawn = false;
};

// A publisher that keeps every call, from any thread.
class Recorder : public publish::Publisher {
 public:
  bool publish(std::string_view topic, std::string_view payload, int qos) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(topic), std::string(payload), qos});
    return true;
  }
  void announce(publish::Message message) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({message.topic, message.payload, message.qos, true});
  }
  void withdraw(std::string_view topic, Clear) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({std::string(topic), "", 0, false, true});
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t count() const { return sent().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

}  // namespace ombrin::test
