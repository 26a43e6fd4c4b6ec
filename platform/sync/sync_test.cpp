/*
 * Exercises channels, signals, Select and the clocks with real threads. To show that a thread
 * stays blocked, a test waits kGrace of real time on a signal that must stay open; to show that a
 * thread was released, it receives, waits or joins, so a lost wakeup appears as a hang. Where
 * another thread waits on fake time, BlockUntilWaiters comes before Step, so that the wait has
 * begun when the clock moves.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sync/channel.h"
#include "platform/sync/clock.h"
#include "platform/sync/select.h"

namespace arkvale::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A short real-time grace period in which a thread that should stay blocked has every
// chance to run ahead if it wrongly did not block.
constexpr milliseconds kGrace(50);

TEST(ChannelTest, UnbufferedSendReturnsOnlyOnceTaken) {
  Channel<int> ch;
  Signal sent;
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent.Close();
  });
  // Nobody has received yet, so the sender must still be inside Send and `sent` open.
  EXPECT_FALSE(sent.WaitFor(kGrace));
  EXPECT_EQ(ch.Receive(), 7);
  sent.Wait();
  sender.join();
}

TEST(ChannelTest, UnbufferedSendersAreServedOneAtATimeAndInOrderPerSender) {
  Channel<std::pair<int, int>> ch;
  constexpr int kPerSender = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&ch, s] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.Send({s, i}));
    });
  }
  std::vector<int> next(3, 0);
  for (int n = 0; n < 3 * kPerSender; ++n) {
    auto v = ch.Receive();
    ASSERT_TRUE(v.has_value());
    // next[s] is the number expected next from sender s. Values of different senders may
    // interleave freely; those of one sender may not be lost, doubled or swapped.
    EXPECT_EQ(v->second, next[v->first]++) << "sender " << v->first;
  }
  for (auto& t : senders) t.join();
  std::optional<std::pair<int, int>> extra;
  EXPECT_FALSE(ch.TryReceive(&extra));
}

TEST(ChannelTest, OneSlotSendDoesNotWaitForTheReceiverButTheSecondDoes) {
  Channel<std::string> ch(1);
  EXPECT_TRUE(ch.Send("first"));  // would hang here if it waited for a receiver
  Signal second_sent;
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send("second"));
    second_sent.Close();
  });
  // "first" fills the only slot, so the second Send blocks until the Receive below frees it.
  EXPECT_FALSE(second_sent.WaitFor(kGrace));
  EXPECT_EQ(ch.Receive(), "first");
  second_sent.Wait();
  EXPECT_EQ(ch.Receive(), "second");
  sender.join();
}

TEST(ChannelTest, CloseDrainsBufferedValuesThenReportsClosed) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  ch.Close();
  ch.Close();
  EXPECT_FALSE(ch.Send(2));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  std::optional<int> out = 5;
  // Closed and drained counts as ready: TryReceive returns true and replaces the old 5 with
  // nullopt. On an open channel with nothing to take it returns false.
  EXPECT_TRUE(ch.TryReceive(&out));
  EXPECT_EQ(out, std::nullopt);
}

TEST(ChannelTest, CloseReleasesABlockedReceiver) {
  Channel<int> ch;
  std::thread receiver([&] { EXPECT_EQ(ch.Receive(), std::nullopt); });
  // Close may run before or after the thread reaches Receive; both orders must end in nullopt.
  ch.Close();
  receiver.join();
}

TEST(SignalTest, CloseReleasesEveryWaiterAndStaysClosed) {
  Signal s;
  EXPECT_FALSE(s.IsClosed());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { s.Wait(); });
  s.Close();
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(s.IsClosed());
  s.Wait();
  // Returns at once despite the long limit, because Select polls the signal before it waits.
  EXPECT_TRUE(s.WaitFor(seconds(1000)));
}

TEST(SignalTest, WaitForEndsWhenTheFakeClockReachesTheDeadline) {
  FakeClock clock;
  Signal s;
  // -1 means that WaitFor has not returned; then 1 stands for closed and 0 for timed out.
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = s.WaitFor(seconds(10), clock) ? 1 : 0; });
  // If the 9 s step came before the waiter created its timer, the deadline would be 19 s instead
  // of 10 s and the join below would hang.
  clock.BlockUntilWaiters(1);
  clock.Step(seconds(9));
  EXPECT_FALSE(s.WaitFor(kGrace));  // real-time grace: the waiter must still be waiting
  EXPECT_EQ(result.load(), -1);
  clock.Step(seconds(1));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(SelectTest, TakesTheFirstReadyCaseInListOrder) {
  Signal a, b;
  Channel<int> ch(1);
  std::optional<int> v;
  ASSERT_TRUE(ch.Send(3));
  b.Close();
  EXPECT_EQ(Select({SelectCase(a), SelectCase(ch, &v), SelectCase(b)}), 1u);
  EXPECT_EQ(v, 3);
  // The first Select took the only value, so case 1 is no longer ready and the closed `b` is next
  // in the list.
  EXPECT_EQ(Select({SelectCase(a), SelectCase(ch, &v), SelectCase(b)}), 2u);
  a.Close();
  EXPECT_EQ(Select({SelectCase(a), SelectCase(b)}), 0u);
}

TEST(SelectTest, WakesForAValueOfferedLaterAndCompletesTheRendezvous) {
  Signal stop;
  Channel<int> ch;
  std::thread sender([&] { EXPECT_TRUE(ch.Send(42)); });
  std::optional<int> v;
  EXPECT_EQ(Select({SelectCase(stop), SelectCase(ch, &v)}), 1u);
  EXPECT_EQ(v, 42);
  sender.join();
}

TEST(SelectTest, WakesForASignalClosedLater) {
  Signal stop;
  Channel<int> ch;
  std::thread closer([&] { stop.Close(); });
  std::optional<int> v;
  EXPECT_EQ(Select({SelectCase(ch, &v), SelectCase(stop)}), 1u);
  closer.join();
}

TEST(SelectTest, TickerTicksOnTheFakeClockAndDropsMissedTicks) {
  FakeClock clock;
  Signal stop;
  Ticker ticker(clock, seconds(300));
  // The free slots let the loop send a tick without waiting for this thread, so it goes straight
  // back to Select.
  Channel<TimePoint> ticks(10);
  std::thread loop([&] {
    while (Select({SelectCase(stop), SelectCase(ticker)}) == 1) ticks.Send(clock.Now());
  });
  std::optional<TimePoint> tick;
  const TimePoint start = clock.Now();
  clock.BlockUntilWaiters(1);
  clock.Step(seconds(299));
  EXPECT_FALSE(stop.WaitFor(kGrace));  // real-time grace for a wrong early tick
  EXPECT_FALSE(ticks.TryReceive(&tick));
  // 1201 s after the start: ticks at 300, 600, 900 and 1200 were due, one is kept.
  clock.Step(seconds(902));
  // The tick carries the time at which it was taken, 1201 s, not the 300 s at which it fell due.
  EXPECT_EQ(ticks.Receive(), start + seconds(1201));
  clock.BlockUntilWaiters(1);  // the loop polled the ticker again and waits
  EXPECT_FALSE(ticks.TryReceive(&tick));
  clock.Step(seconds(299));  // 1500 s: the next tick
  EXPECT_EQ(ticks.Receive(), start + seconds(1500));
  // The fake clock stands still here, so only the signal's own wakeup can end the loop's Select.
  stop.Close();
  loop.join();
}

TEST(SelectTest, TimerFiresOnce) {
  FakeClock clock;
  Timer timer(clock, seconds(1));
  Signal never;
  EXPECT_FALSE(timer.TryTake());
  clock.Step(seconds(1));
  EXPECT_EQ(Select({SelectCase(never), SelectCase(timer)}), 1u);
  // The due time is still past, but Select has already taken the single firing.
  EXPECT_FALSE(timer.TryTake());
}

TEST(FakeClockTest, TimedConditionWaitsUntilTheClockIsStepped) {
  FakeClock clock;
  std::mutex mu;
  TimedCondition cond(clock, mu);
  const TimePoint deadline = clock.Now() + seconds(5);
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    while (clock.Now() < deadline) cond.WaitUntil(lock, deadline);
  });
  clock.BlockUntilWaiters(1);
  clock.Step(seconds(5));
  waiter.join();
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace arkvale::sync
