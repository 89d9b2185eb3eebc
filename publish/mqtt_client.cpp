#include "publish/mqtt_client.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "publish/diagnostic.hpp"

namespace ombrin::publish {
namespace {

constexpr auto first_retry_delay = std::chrono::seconds(1);
constexpr auto longest_retry_delay = std::chrono::seconds(10);
constexpr int idle_wake_ms = 10000;
// The topic set is fixed and small; this only guards against a caller that invents topics.
constexpr std::size_t most_kept_topics = 64;

std::string describe(int rc) {
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

}  // namespace

MqttClient::MqttClient(BrokerSettings settings) : settings_(std::move(settings)) {
  static std::once_flag lib_init;
  std::call_once(lib_init, [] { mosquitto_lib_init(); });

  const std::string where = settings_.host + ":" + std::to_string(settings_.port);
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr)
    throw MqttError("cannot create the MQTT client: " + describe(MOSQ_ERR_ERRNO));
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_callback_set(mosq_, &MqttClient::on_connect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::on_disconnect);
  int rc = mosquitto_username_pw_set(mosq_, settings_.user.c_str(), settings_.password.c_str());
  if (rc != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq_);
    throw MqttError("MQTT user name or password rejected by the client library: " + describe(rc));
  }
  rc =
      mosquitto_connect(mosq_, settings_.host.c_str(), settings_.port, settings_.keepalive_seconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string why = describe(rc);
    mosquitto_destroy(mosq_);
    throw MqttError("cannot connect to the MQTT broker at " + where + ": " + why);
  }
}

MqttClient::~MqttClient() { mosquitto_destroy(mosq_); }

void MqttClient::on_connect(mosquitto* mosq, void* self, int rc) {
  auto& client = *static_cast<MqttClient*>(self);
  if (rc != 0) {
    client.report(Link::refused, mosquitto_connack_string(rc));
    return;
  }
  client.retry_delay_ = first_retry_delay;  // the loop's own thread: no lock needed
  {
    std::lock_guard lock(client.mutex_);
    client.connected_ = true;
    client.outbox_.clear();  // the kept messages below are their newest versions
    for (const Kept& m : client.kept_) {
      mosquitto_publish(mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                        m.payload.data(), m.qos, false);
    }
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
  std::lock_guard lock(mutex_);
  if (connected_) {
    for (const Pending& p : outbox_) {
      const std::string& topic = p.kept != std::string::npos ? kept_[p.kept].topic : p.topic;
      mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(p.payload.size()),
                        p.payload.data(), p.qos, false);
    }
  }
  outbox_.clear();
}

std::size_t MqttClient::kept_count() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

bool MqttClient::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void MqttClient::wait_for(std::chrono::seconds delay) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, delay, [&] { return stop_.load(); });
}

void MqttClient::run_loop() {
  while (!stop_) {
    // Publications wake the loop through libmosquitto's own socket pair, and keep-alive needs a
    // look only every few seconds: an idle wake-up a second would be pure cost.
    const int rc = mosquitto_loop(mosq_, idle_wake_ms, 1);
    if (rc == MOSQ_ERR_SUCCESS) continue;
    if (stop_) break;
    if (rc != MOSQ_ERR_CONN_REFUSED) report(Link::down, rc == MOSQ_ERR_NO_CONN ? "" : describe(rc));
    wait_for(retry_delay_);
    if (stop_) break;
    const int again = mosquitto_reconnect(mosq_);
    if (again != MOSQ_ERR_SUCCESS) report(Link::down, describe(again));
    retry_delay_ = std::min(retry_delay_ * 2, longest_retry_delay);
  }
  // Give the DISCONNECT queued by request_stop() a moment to leave.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (mosquitto_socket(mosq_) >= 0 && std::chrono::steady_clock::now() < deadline) {
    if (mosquitto_loop(mosq_, 100, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

void MqttClient::request_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  mosquitto_disconnect(mosq_);
}

}  // namespace ombrin::publish
