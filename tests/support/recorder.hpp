#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/ini.hpp"
#include "mqtt/mqtt_client.hpp"
#include "publish/workers.hpp"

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

// A context for the host "tower" over `config`, whose publications `recorder` keeps, with a ledger
// of its own as the cycles and the live updates share one.
inline publish::Context recording_context(const config::Config& config, Recorder& recorder) {
  publish::Context ctx;
  ctx.config = &config;
  ctx.topics = publish::Topics::for_host("tower");
  ctx.client = &recorder;
  ctx.ledger = std::make_shared<publish::FamilyLedger>();
  return ctx;
}

}  // namespace ombrin::test
