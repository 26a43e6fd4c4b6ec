/*
 * Checks the rendezvous between senders and the one receiver, using real threads, and the defaults
 * of Notification. The tests fetch the receiving end before any sender starts, take the
 * notifications on the test's own thread and join the senders before it ends.
 */
#include "pkg/event/event.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sync/select.h"

namespace arkvale::event {
namespace {

TEST(EventTest, SendReturnsOnlyAfterTheReceiverTookTheNotification) {
  auto notifier = New();
  auto& events = notifier->ReadChan();
  EXPECT_EQ(&events, &notifier->ReadChan());
  sync::Signal returned;
  std::thread sender([&] {
    notifier->Send(Notification{Upsert, "shop/web", "deployment", "kind: Deployment\n"});
    // Closed after Send has come back, so a closed signal proves the transfer is over.
    returned.Close();
  });
  // Nobody receives yet: the send must still be waiting after a real-time grace period.
  EXPECT_FALSE(returned.WaitFor(std::chrono::milliseconds(50)));
  std::optional<Notification> n = events.Receive();
  returned.Wait();
  sender.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Action, Upsert);
  EXPECT_EQ(n->Key, "shop/web");
  EXPECT_EQ(n->Kind, "deployment");
  EXPECT_EQ(n->Yaml, "kind: Deployment\n");
}

TEST(EventTest, TwoSendersAtOnceBothCompleteAndEachNotificationArrivesOnce) {
  auto notifier = New();
  auto& events = notifier->ReadChan();
  std::vector<std::thread> senders;
  for (const char* key : {"a", "b"}) {
    senders.emplace_back([&notifier, key] { notifier->Send(Notification{Upsert, key, "configmap", key}); });
  }
  // The senders may arrive in either order; the multiset sorts their keys yet keeps a duplicate
  // visible.
  std::multiset<std::string> keys;
  for (int i = 0; i < 2; ++i) keys.insert(events.Receive()->Key);
  for (auto& t : senders) t.join();  // both sends completed
  EXPECT_THAT(keys, testing::ElementsAre("a", "b"));
  // Both senders have been joined, so anything still to be received would be a surplus copy.
  std::optional<Notification> extra;
  EXPECT_FALSE(events.TryReceive(&extra));
}

TEST(EventTest, AnEmptyNotificationIsADeletion) {
  Notification n;
  EXPECT_EQ(n.Action, Delete);
  EXPECT_EQ(static_cast<int64_t>(n.Action), 0);
  EXPECT_EQ(static_cast<int64_t>(Upsert), 1);
  EXPECT_TRUE(n.Yaml.empty());
}

}  // namespace
}  // namespace arkvale::event
