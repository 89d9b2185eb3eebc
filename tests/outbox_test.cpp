#include "mqtt/outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrin::publish {
namespace {

// What the outbox hands over, as "topic=payload/qos" with "/r" for a retained message.
std::vector<std::string> drained(Outbox& o) {
  std::vector<std::string> out;
  o.drain([&](const std::string& t, const std::string& p, int qos, bool retain) {
    out.push_back(t + "=" + p + "/" + std::to_string(qos) + (retain ? "/r" : ""));
  });
  return out;
}

std::vector<std::string> kept(const Outbox& o) {
  std::vector<std::string> out;
  o.each_kept([&](const std::string& t, const std::string& p, int) { out.push_back(t + "=" + p); });
  return out;
}

TEST(Outbox, TheNewestOfEachTopicInTheOrderFirstSeen) {
  Outbox o({});
  o.publish("a", "1", 1, false);
  o.publish("b", "2", 1, false);
  o.publish("a", "3", 1, false);
  EXPECT_EQ(kept(o), (std::vector<std::string>{"a=3", "b=2"}));
  EXPECT_FALSE(o.has_queued()) << "nothing is queued while the connection is down";
  o.publish("b", "4", 1, true);
  EXPECT_EQ(drained(o), (std::vector<std::string>{"b=4/1"}));
  EXPECT_FALSE(o.has_queued());
}

// The queue refers to kept messages by their place: a withdrawal before them must not make a
// queued message go out under another topic.
TEST(Outbox, AWithdrawalKeepsEveryQueuedMessageOnItsOwnTopic) {
  Outbox o({});
  for (const char* t : {"a", "b", "c"}) o.publish(t, std::string(t) + "1", 1, true);
  o.withdraw("a", Clear::no, true);
  o.withdraw("b", Clear::once, true);
  EXPECT_EQ(drained(o), (std::vector<std::string>{"a=a1/1", "b=b1/1", "c=c1/1", "b=/0"}));
  EXPECT_EQ(kept(o), (std::vector<std::string>{"c=c1"}));
  o.withdraw("c", Clear::once, false);
  EXPECT_FALSE(o.has_queued()) << "no one listens while the connection is down";
}

// What the outbox keeps until the broker acknowledges it, as "topic=payload" with "/r" for a
// retained message, handing over what is not yet on its way with ids from `mid`.
std::vector<std::string> handed_over(Outbox& o, int& mid) {
  std::vector<std::string> out;
  o.hand_over_pending([&](const std::string& t, const std::string& p, bool retain) {
    out.push_back(t + "=" + p + (retain ? "/r" : ""));
    return ++mid;
  });
  return out;
}

// An emptied document goes out, is acknowledged and is forgotten: the next connection brings
// what is published then, not every document that ever went away.
TEST(Outbox, AnEmptiedDocumentIsKeptOnlyUntilTheBrokerHasIt) {
  Outbox o({Message{"doc", "{}", 1, true}});
  EXPECT_FALSE(o.announce(Message{"doc", "{}", 1, true}, true)) << "unchanged";
  EXPECT_TRUE(o.announce(Message{"doc", "{\"a\":1}", 1, true}, true));
  o.withdraw("doc", Clear::retained, true);
  EXPECT_EQ(drained(o), (std::vector<std::string>{"doc={\"a\":1}/1/r"}));
  EXPECT_TRUE(o.announcements().empty());
  int mid = 0;
  EXPECT_EQ(handed_over(o, mid), (std::vector<std::string>{"doc=/r"}));
  o.withdraw("doc", Clear::retained, true);
  EXPECT_TRUE(handed_over(o, mid).empty()) << "the emptying on its way does for both";
  o.connection_lost();
  EXPECT_EQ(handed_over(o, mid), (std::vector<std::string>{"doc=/r"})) << "not acknowledged";
  o.acknowledged(mid);
  EXPECT_EQ(o.pending_count(), 0u);
  o.connection_lost();
  EXPECT_TRUE(handed_over(o, mid).empty());
}

// A document back before its emptying was acknowledged: the emptying must not follow it on the
// next connection, and the greeting brings the document.
TEST(Outbox, ADocumentBackBeforeItsEmptyingWasAcknowledgedStays) {
  Outbox o({});
  o.announce(Message{"doc", "{}", 1, true}, false);
  o.withdraw("doc", Clear::retained, false);
  o.announce(Message{"doc", "{\"b\":2}", 1, true}, false);
  int mid = 0;
  EXPECT_TRUE(handed_over(o, mid).empty());
  ASSERT_EQ(o.announcements().size(), 1u);
  EXPECT_EQ(o.announcements()[0].payload, "{\"b\":2}");
  o.withdraw("doc", Clear::no, true);
  EXPECT_TRUE(o.announcements().empty());
  EXPECT_TRUE(handed_over(o, mid).empty()) << "left as it is at the broker";
}

// Members that come and go by the thousands never fill the outbox: each newcomer is announced.
TEST(Outbox, AChurnOfDocumentsNeverFillsIt) {
  Outbox o({});
  int mid = 0;
  for (int i = 0; i < 10000; ++i) {
    const std::string topic = "doc/" + std::to_string(i);
    ASSERT_TRUE(o.announce(Message{topic, "{}", 1, true}, true)) << i;
    o.withdraw(topic, Clear::retained, true);
    ASSERT_EQ(handed_over(o, mid), (std::vector<std::string>{topic + "=/r"}));
    o.acknowledged(mid);
  }
  EXPECT_TRUE(o.announcements().empty());
  EXPECT_EQ(o.pending_count(), 0u);
}

TEST(Outbox, TopicsBeyondTheBoundAreSentButNotKept) {
  Outbox o({});
  for (int i = 0; i < 2048; ++i) ASSERT_TRUE(o.publish("t" + std::to_string(i), "x", 1, false));
  EXPECT_FALSE(o.publish("one-more", "x", 1, false));
  EXPECT_TRUE(o.publish("one-more", "x", 1, true));
  EXPECT_EQ(drained(o), (std::vector<std::string>{"one-more=x/1"}));
  EXPECT_EQ(o.kept_count(), 2048u);
}

}  // namespace
}  // namespace ombrin::publish
