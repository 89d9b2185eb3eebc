#include "mqtt/mqtt_client.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/broker.hpp"
#include "tests/support/subscriber.hpp"
#include "tests/support/temp_dir.hpp"

namespace ombrin::publish {
namespace {

using namespace std::chrono_literals;

using test::eventually;

class Client : public testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_unique<MqttClient>(test::local_broker(broker_.port()));
    loop_ = std::thread([this] { client_->run_loop(); });
    ASSERT_TRUE(eventually([&] { return client_->connected(); }, 5s));
  }
  void TearDown() override {
    client_->request_stop();
    loop_.join();
  }
  test::Broker broker_;
  test::Subscriber sub_{broker_.port()};
  std::unique_ptr<MqttClient> client_;
  std::thread loop_;
};

TEST_F(Client, GathersUntilFlushThenSendsInOrderWithTheirFlags) {
  client_->publish("a/doc", "{}", 0);
  client_->publish("a/state", "1.0", 1);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sub_.messages().empty()) << "nothing leaves before the flush";
  client_->flush();
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return m.size() >= 2; }, 5s));
  const auto m = sub_.messages();
  EXPECT_EQ(m[0].topic, "a/doc");
  EXPECT_EQ(m[0].qos, 0);
  EXPECT_EQ(m[1].payload, "1.0");
  EXPECT_EQ(m[1].qos, 1);
  EXPECT_FALSE(m[1].retain);
}

TEST_F(Client, OutageKeepsOnlyTheNewestMessageOfEachTopicAndSendsThemInOrder) {
  broker_.stop();
  ASSERT_TRUE(eventually([&] { return !client_->connected(); }, 5s));
  sub_.clear();
  const char* topics[] = {"t/cpu/config", "t/cpu", "t/ram/config", "t/ram", "t/disks"};
  for (int i = 0; i < 100000; ++i) {
    client_->publish(topics[i % 5], std::to_string(i), i % 2);
  }
  EXPECT_EQ(client_->kept_count(), 5u);
  broker_.start();
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return m.size() >= 5; }, 20s));
  std::this_thread::sleep_for(300ms);
  const auto m = sub_.messages();
  ASSERT_EQ(m.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(m[k].topic, topics[k]);
    EXPECT_EQ(m[k].payload, std::to_string(99995 + k));
    EXPECT_EQ(m[k].qos, (99995 + k) % 2);
  }
  EXPECT_EQ(client_->kept_count(), 5u) << "the newest of each topic stays kept for the next return";
}

// Acknowledgements are only read at the next exchange; with libmosquitto's default cap of 20
// messages awaiting one, the 21st publication would wait in the library for the next cycle.
TEST_F(Client, ManyQos1CyclesInARowAllArriveWithoutWaitingForAcknowledgements) {
  constexpr int cycles = 60;
  for (int i = 0; i < cycles; ++i) {
    client_->publish("a/state", std::to_string(i), 1);
    client_->flush();
  }
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return m.size() >= cycles; }, 3s))
      << sub_.messages().size() << " of " << cycles << " arrived";
  const auto m = sub_.messages();
  for (int i = 0; i < cycles; ++i) EXPECT_EQ(m[i].payload, std::to_string(i));
}

// The count of messages awaiting their write or acknowledgement once lost every QoS 0 message
// written at once, so the orderly end always waited out its whole second.
TEST_F(Client, NothingIsAwaitedOnceEverythingIsWrittenAndAcknowledged) {
  for (int cycle = 0; cycle < 5; ++cycle) {
    client_->publish("a/doc", "{}", 0);
    client_->publish("a/state", std::to_string(cycle), 1);
    client_->flush();
  }
  ASSERT_TRUE(sub_.wait_until([](const auto& m) { return m.size() >= 10; }, 5s));
  EXPECT_TRUE(eventually(
      [&] {
        client_->flush();  // reads the acknowledgements
        return client_->unacknowledged() == 0;
      },
      3s))
      << client_->unacknowledged() << " still awaited";
}

TEST_F(Client, ARefusedPublicationIsSaidOnceNamingTheTopic) {
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    client_->publish("a/+/b", "1", 1);
    client_->publish("a/ok", "1", 1);
    client_->flush();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::count_of(err, "\n"), 1) << err;
  EXPECT_NE(err.find("MQTT topic 'a/+/b': the client library refused the message"),
            std::string::npos)
      << err;
  EXPECT_TRUE(sub_.wait_until([](const auto& m) { return m.size() >= 3; }, 5s));
}

// With readings following their documents: a new announcement, such as a disk's documents when
// it appears, brings the newest reading of every topic again after the delay, and an announcement
// that did not change brings nothing.
TEST(ClientFollow, ANewAnnouncementBringsTheReadingsAgain) {
  test::Broker broker;
  test::Subscriber sub(broker.port());
  BrokerSettings settings = test::local_broker(broker.port());
  settings.follow_documents = true;
  settings.follow_delay = 300ms;
  MqttClient client(settings);
  client.start_serving();
  std::thread loop([&] { client.run_loop(); });
  ASSERT_TRUE(eventually([&] { return client.connected(); }, 5s));
  client.publish("t/disk1/status", "DISK_OK", 1);
  client.announce(Message{"doc/disk1", "{}", 1, true});
  client.flush();
  const auto readings = [&] {
    int n = 0;
    for (const auto& m : sub.messages()) n += m.topic == "t/disk1/status";
    return n;
  };
  EXPECT_TRUE(eventually([&] { return readings() == 2; }, 5s)) << "sent, then after its document";
  client.announce(Message{"doc/disk1", "{}", 1, true});
  client.flush();
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(sub.caught_up());
  EXPECT_EQ(readings(), 2) << "nothing new was announced";
  client.announce(Message{"doc/disk2", "{}", 1, true});
  client.flush();
  EXPECT_TRUE(eventually([&] { return readings() == 3; }, 5s));
  for (const auto& m : sub.messages()) {
    if (m.topic == "t/disk1/status") {
      EXPECT_EQ(m.qos, 1);
      EXPECT_FALSE(m.retain);
    }
  }
  client.request_stop();
  loop.join();
}

TEST(TopicFault, NamesWhatMqttForbids) {
  const std::pair<std::string, const char*> cases[] = {
      {"UnRAID/tower/cpu", ""},
      {"UnRAID/t\xC3\xB8wer/cpu", ""},
      {"UnRAID/my.nas/cpu", ""},
      {"UnRAID/a+b/cpu", "'+' or '#'"},
      {"UnRAID/a#b/cpu", "'+' or '#'"},
      {"UnRAID/a\x01"
       "b/cpu",
       "control character"},
      {"UnRAID/a\x7f"
       "b/cpu",
       "control character"},
      {"UnRAID/a\xC2\x85"
       "b/cpu",
       "control character"},
      {"UnRAID/a\xFF"
       "b/cpu",
       "not valid UTF-8"},
      {"UnRAID/a\xC3/cpu", "not valid UTF-8"},
  };
  for (const auto& [topic, fault] : cases) {
    const std::string why = topic_fault(topic);
    if (*fault == '\0') {
      EXPECT_EQ(why, "") << topic;
    } else {
      EXPECT_NE(why.find(fault), std::string::npos) << topic << ": " << why;
    }
  }
}

// Messages left unacknowledged when the broker died are not sent again after the newest ones: for
// every topic, the last value the broker receives after the reconnection is the newest. The
// payloads differ in length, which the broker's log shows.
TEST_F(Client, AfterAReconnectionTheNewestValueOfEachTopicArrivesLast) {
  client_->publish("order/t", "v", 1);
  client_->flush();
  ASSERT_TRUE(broker_.wait_for_log("'order/t', ... (1 bytes)"));
  broker_.signal(SIGSTOP);
  for (int length = 2; length <= 4; ++length) {
    client_->publish("order/t", std::string(length, 'v'), 1);
    client_->flush();
  }
  EXPECT_TRUE(eventually([&] { return client_->unacknowledged() >= 3; }, 5s));
  broker_.kill();
  ASSERT_TRUE(eventually([&] { return !client_->connected(); }, 10s));
  client_->publish("order/t", std::string(5, 'v'), 1);  // the newest, kept while down
  const auto restarted_at = broker_.log().size();
  broker_.start();
  ASSERT_TRUE(eventually([&] { return client_->connected(); }, 15s));
  ASSERT_TRUE(broker_.wait_for_log("'order/t', ... (5 bytes)"));
  // Anything resent would follow within the same exchange; the next flush reads its answers.
  client_->flush();
  EXPECT_TRUE(eventually([&] { return client_->unacknowledged() == 0; }, 5s))
      << client_->unacknowledged() << " still awaited";
  // "Received PUBLISH from <id> (d0, q1, r0, m1, 'order/t', ... (5 bytes))", one a message.
  std::istringstream after(broker_.log().substr(restarted_at));
  std::vector<std::string> received;
  for (std::string line; std::getline(after, line);) {
    const auto at = line.find("'order/t', ... (");
    if (line.find("Received PUBLISH") != std::string::npos && at != std::string::npos) {
      received.push_back(line.substr(at + 16));
    }
  }
  EXPECT_EQ(received, std::vector<std::string>{"5 bytes))"}) << broker_.log();
}

// Nothing but the loop's own wake-ups keeps an idle connection alive: no worker exchanges.
TEST(ClientKeepAlive, IdleClientPingsWithinItsKeepAlive) {
  test::Broker broker;
  test::Subscriber sub(broker.port());
  BrokerSettings settings = test::local_broker(broker.port());
  settings.keepalive_seconds = 5;  // the least libmosquitto takes
  MqttClient client(settings);
  std::thread loop([&] { client.run_loop(); });
  ASSERT_TRUE(eventually([&] { return client.connected(); }, 5s));
  std::this_thread::sleep_for(8s);
  EXPECT_TRUE(client.connected());
  client.publish("idle/state", "1", 1);
  client.flush();
  EXPECT_TRUE(sub.wait_until([](const auto& m) { return !m.empty(); }, 3s));
  client.request_stop();
  loop.join();
  const std::string log = broker.log();
  EXPECT_EQ(log.find("exceeded timeout"), std::string::npos) << log;
  // This broker lets a silent client stay; the ping must have gone out while the client was idle.
  EXPECT_LT(log.find("Received PINGREQ"), log.find("Received PUBLISH")) << log;
  EXPECT_TRUE(broker.wait_for_log("Received DISCONNECT")) << broker.log();
}

// A stop right after a burst: acknowledgements still unread when the socket closes would make the
// kernel reset the connection, and the broker would drop it without reading the DISCONNECT.
TEST(ClientStop, StopRightAfterABurstStillEndsWithDisconnect) {
  test::Broker broker;
  for (int round = 0; round < 10; ++round) {
    MqttClient client(test::local_broker(broker.port()));
    std::thread loop([&] { client.run_loop(); });
    ASSERT_TRUE(eventually([&] { return client.connected(); }, 5s));
    for (int i = 0; i < 20; ++i) client.publish("burst/" + std::to_string(i), "1", 1);
    client.flush();
    client.request_stop();
    loop.join();
  }
  EXPECT_TRUE(broker.wait_for_log("Received DISCONNECT", 10)) << broker.log();
  const std::string log = broker.log();
  EXPECT_EQ(test::count_of(log, "Received DISCONNECT"), 10) << log;
  EXPECT_EQ(log.find("out of memory"), std::string::npos) << log;
}

// A retained message on a command topic is cleared at the broker and handed over marked
// retained; an empty message there, ours coming back or anyone's, is a clearing and no command.
TEST(ClientCommands, ARetainedCommandIsClearedAtTheBrokerAndAnEmptyOneIsNone) {
  test::Broker broker;
  const std::string pub = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.port());
  ASSERT_TRUE(test::shell(pub + " -r -q 1 -t host/c/set -m OFF"));
  std::mutex mutex;
  std::vector<std::string> commands;
  BrokerSettings settings = test::local_broker(broker.port());
  settings.command_topics = {"host/c/set"};
  settings.on_command = [&](const std::string& topic, std::string_view payload, bool retained) {
    std::lock_guard lock(mutex);
    commands.push_back(topic + "=" + std::string(payload) + (retained ? "/r" : ""));
  };
  MqttClient client(settings);
  // Commands are read at the exchange of a cycle, as the workers make it every two seconds.
  const auto received = [&] {
    client.flush();
    std::lock_guard lock(mutex);
    return commands;
  };
  client.start_serving();
  std::thread loop([&] { client.run_loop(); });
  EXPECT_TRUE(eventually([&] { return !received().empty(); }, 5s));
  // What the broker keeps there, as a new subscriber is handed it.
  const auto kept = [&] { return test::kept_on(broker.port(), "host/c/set"); };
  EXPECT_TRUE(eventually([&] { return kept().empty(); }, 5s));
  EXPECT_TRUE(test::shell(pub + " -q 1 -t host/c/set -m ON"));
  EXPECT_TRUE(test::shell(pub + " -q 1 -t host/c/set -n"));
  EXPECT_TRUE(eventually([&] { return received().size() >= 2; }, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(received(), (std::vector<std::string>{"host/c/set=OFF/r", "host/c/set=ON"}));
  EXPECT_EQ(kept(), "");
  client.request_stop();
  loop.join();
}

// The two-second worker sends with its answers left for its next cycle. What may not wait does
// not: a command with command topics, the loss of the broker; Home Assistant's birth is answered
// at the worker's collect() at the latest.
class ClientAnswersLater : public testing::Test {
 protected:
  void start(bool commands, int keepalive_seconds = 60) {
    BrokerSettings settings = test::local_broker(broker_.port());
    settings.keepalive_seconds = keepalive_seconds;
    settings.announcements = {Message{"ha/sensor/config", "{}", 1, true}};
    settings.recall_topic = "homeassistant/status";
    settings.recall_payload = "online";
    if (commands) {
      settings.command_topics = {"host/c/set"};
      settings.on_command = [this](const std::string& topic, std::string_view payload, bool) {
        std::lock_guard lock(mutex_);
        commands_.push_back(topic + "=" + std::string(payload));
      };
    }
    client_ = std::make_unique<MqttClient>(settings);
    client_->start_serving();
    loop_ = std::thread([this] { client_->run_loop(); });
    ASSERT_TRUE(sub_.wait_until([](const auto& m) { return m.size() >= 1; }, 5s));
    // The loop's first wait watches the socket once the subscription is answered.
    std::this_thread::sleep_for(300ms);
    sub_.clear();
    client_->send_answers_later({{Outgoing::Kind::reading, "host/cpu", "1.0", 1},
                                 {Outgoing::Kind::reading, "host/ram", "2.0", 1}});
    ASSERT_TRUE(sub_.wait_until([](const auto& m) { return m.size() >= 2; }, 5s));
  }
  void TearDown() override {
    if (!client_) return;
    client_->request_stop();
    loop_.join();
  }
  bool publish(const std::string& args) {
    return test::shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker_.port()) + " " +
                       args);
  }
  std::size_t announced() const {
    const auto m = sub_.messages();
    return std::count_if(m.begin(), m.end(),
                         [](const auto& x) { return x.topic == "ha/sensor/config"; });
  }

  test::Broker broker_;
  test::Subscriber sub_{broker_.port()};
  std::unique_ptr<MqttClient> client_;
  std::thread loop_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
};

TEST_F(ClientAnswersLater, TheBirthIsAnsweredAtTheNextCollect) {
  start(false);
  ASSERT_TRUE(publish("-q 1 -t homeassistant/status -m online"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(announced(), 0u) << "read with the acknowledgements, at the worker's next cycle";
  client_->collect();
  EXPECT_TRUE(eventually([&] { return announced() == 1; }, 2s));
  // Listening again: the next birth is answered as it comes.
  ASSERT_TRUE(publish("-q 1 -t homeassistant/status -m online"));
  EXPECT_TRUE(eventually([&] { return announced() == 2; }, 2s));
}

// A worker that never collects (its reading hangs, say) leaves the input to the loop's own wake
// for the keep-alive, a quarter of it: here 2 s.
TEST_F(ClientAnswersLater, WithoutACollectTheLoopReadsAtItsOwnWake) {
  start(false, 8);
  ASSERT_TRUE(publish("-q 1 -t homeassistant/status -m online"));
  EXPECT_TRUE(eventually([&] { return announced() == 1; }, 5s));
}

TEST_F(ClientAnswersLater, ACommandIsReadAsItComes) {
  start(true);
  ASSERT_TRUE(publish("-q 1 -t host/c/set -m ON"));
  EXPECT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex_);
        return commands_ == std::vector<std::string>{"host/c/set=ON"};
      },
      3s));
}

TEST_F(ClientAnswersLater, TheBrokerLostIsSeenAtOnceAndTheLinkComesBack) {
  start(false);
  broker_.stop();
  EXPECT_TRUE(eventually([&] { return !client_->connected(); }, 2s));
  broker_.start();
  EXPECT_TRUE(eventually([&] { return client_->connected(); }, 15s));
  EXPECT_TRUE(eventually([&] { return announced() >= 1; }, 5s))
      << "announced again on the new connection";
}

TEST(ClientStart, UnreachableBrokerNamesHostAndPort) {
  const BrokerSettings settings = test::local_broker(test::free_port());
  try {
    MqttClient client(settings);
    ADD_FAILURE();
  } catch (const MqttError& e) {
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(settings.port)),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace ombrin::publish
