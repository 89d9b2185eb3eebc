/*
 * Checks how Subscriptions judges incoming MQTT messages from the broker settings alone, with no
 * broker running. Each test fills BrokerSettings first, builds a Subscriptions from them, and then
 * passes it a hand-made mosquitto_message whose topic and payload point into local strings. The
 * sorting tests compare the verdict of sort(), and one of them also the answer of listens(). The
 * last test follows a message judged a command on through command() to the receiver and compares
 * what arrives there.
 */
#include "mqtt/subscriptions.hpp"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <string>
#include <vector>

#include "mqtt/mqtt_client.hpp"

namespace ombrin::publish {
namespace {

using Incoming = Subscriptions::Incoming;

struct SortCase {
  const char* name;
  std::string topic;
  std::string payload;
  bool retain;
  Incoming expected;
};

// What comes in on each subscription, and what the client is told to make of it: a command is
// never taken for a recall or swept away, its own clearing coming back is nothing, and only a
// live birth recalls.
TEST(SubscriptionsSort, EachMessageIsTakenForWhatItsTopicFlagAndPayloadMake) {
  BrokerSettings settings;
  settings.recall_topic = "homeassistant/status";
  settings.recall_payload = "online";
  settings.command_topics = {"UnRAID/tower/container/web/set", "UnRAID/old/vm/win/set"};
  // The receiver does nothing, but it must be set: without one a command topic sorts as nothing,
  // as the next test shows.
  settings.on_command = [](const std::string&, std::string_view, bool) {};
  settings.sweep_filter = "UnRAID/old/#";
  // The prefix also covers the second command topic, UnRAID/old/vm/win/set, so one case matches
  // both rules and shows that the command wins.
  settings.sweep_prefixes = {"UnRAID/old/"};
  const Subscriptions subscriptions(settings);
  // clang-format off
  const std::vector<SortCase> cases = {
    {"live command",                 "UnRAID/tower/container/web/set", "ON",      false, Incoming::command},
    {"retained command",             "UnRAID/tower/container/web/set", "ON",      true,  Incoming::command},
    {"own clearing of a command",    "UnRAID/tower/container/web/set", "",        true,  Incoming::nothing},
    {"command under a swept prefix", "UnRAID/old/vm/win/set",          "OFF",     true,  Incoming::command},
    {"retained old reading",         "UnRAID/old/cpu",                 "12",      true,  Incoming::swept},
    {"live message under the sweep", "UnRAID/old/cpu",                 "12",      false, Incoming::nothing},
    {"own emptying of an old one",   "UnRAID/old/cpu",                 "",        true,  Incoming::nothing},
    {"birth",                        "homeassistant/status",           "online",  false, Incoming::recall},
    {"retained birth",               "homeassistant/status",           "online",  true,  Incoming::nothing},
    {"last will of Home Assistant",  "homeassistant/status",           "offline", false, Incoming::nothing},
    {"a topic of nobody's",          "somewhere/else",                 "online",  false, Incoming::nothing},
  };
  // clang-format on
  for (const SortCase& c : cases) {
    // mosquitto_message takes non-const pointers, so the case is copied into writable strings,
    // which must live until sort() returns.
    std::string topic = c.topic;
    std::string payload = c.payload;
    mosquitto_message message{};
    message.topic = topic.data();
    message.payload = payload.data();
    // The length comes from the string, so an empty payload gives 0, which together with the
    // retain flag makes a message a clearing.
    message.payloadlen = static_cast<int>(payload.size());
    message.retain = c.retain;
    EXPECT_EQ(subscriptions.sort(message), c.expected) << c.name;
  }
}

TEST(SubscriptionsSort, WithoutAReceiverACommandTopicCommandsNothing) {
  BrokerSettings settings;
  settings.command_topics = {"UnRAID/tower/container/web/set"};
  const Subscriptions subscriptions(settings);
  std::string topic = "UnRAID/tower/container/web/set";
  std::string payload = "ON";
  mosquitto_message message{};
  message.topic = topic.data();
  message.payload = payload.data();
  message.payloadlen = static_cast<int>(payload.size());
  EXPECT_EQ(subscriptions.sort(message), Incoming::nothing);
  // listens() needs no receiver: a configured command topic is enough, while default settings
  // leave nothing to listen to.
  EXPECT_TRUE(subscriptions.listens());
  BrokerSettings none;
  EXPECT_FALSE(Subscriptions(none).listens());
}

TEST(SubscriptionsCommand, HandsOnTheTopicThePayloadAndTheRetainFlag) {
  BrokerSettings settings;
  settings.command_topics = {"UnRAID/tower/vm/win/set"};
  std::string got_topic;
  std::string got_payload;
  bool got_retained = false;
  settings.on_command = [&](const std::string& t, std::string_view p, bool retained) {
    got_topic = t;
    got_payload = std::string(p);
    got_retained = retained;
  };
  const Subscriptions subscriptions(settings);
  std::string topic = "UnRAID/tower/vm/win/set";
  // A payload with a NUL inside is handed on whole, by its length.
  std::string payload("OF\0F", 4);
  mosquitto_message message{};
  message.topic = topic.data();
  message.payload = payload.data();
  // Gives 4, where counting up to the NUL would give 2 and lose the last two bytes.
  message.payloadlen = static_cast<int>(payload.size());
  message.retain = true;
  // ASSERT ends the test here on any other verdict, so command() only gets a message that sorted
  // as a command.
  ASSERT_EQ(subscriptions.sort(message), Incoming::command);
  subscriptions.command(message);
  EXPECT_EQ(got_topic, topic);
  EXPECT_EQ(got_payload, payload);
  EXPECT_TRUE(got_retained);
}

}  // namespace
}  // namespace ombrin::publish
