/*
 * Exercises a queue of string keys and the rate limiters that set its retry delays. A key enters
 * through Add, AddAfter or AddRateLimited, leaves through Get, and stays held until Done, which is
 * when an add made in the meantime takes effect. Tests of the queue alone use a limiter without
 * delay. Tests that depend on time step a FakeClock by hand, so due times are exact to the
 * millisecond. The limiter tests call When directly; for the per-key back-off, each such call
 * counts as one more failure.
 */
#include "platform/cache/work_queue.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cache/rate_limiter.h"
#include "platform/sync/select.h"

namespace arkvale::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;

// A limiter that never delays, for tests of the queue alone.
class NoDelay final : public RateLimiter {
 public:
  sync::Duration When(const std::string& /*key*/) override { return sync::Duration::zero(); }
  void Forget(const std::string& /*key*/) override {}
  int NumRequeues(const std::string& /*key*/) override { return 0; }
};

// Checks Len before each Get because Get blocks on an empty queue that is still open. It needs to
// be the only consumer, or another could take the key between the two calls.
std::vector<std::string> drain(RateLimitingQueue& q) {
  std::vector<std::string> keys;
  while (q.Len() > 0) {
    keys.push_back(*q.Get());
    q.Done(keys.back());
  }
  return keys;
}

TEST(WorkQueueTest, HandsOutKeysOnceInFirstAddOrder) {
  RateLimitingQueue q(std::make_unique<NoDelay>());
  // Adding a waiting key again neither duplicates nor moves it, so six adds leave three keys.
  for (const char* k : {"a", "b", "a", "c", "b", "a"}) q.Add(k);
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_THAT(drain(q), ElementsAre("a", "b", "c"));
}

TEST(WorkQueueTest, KeyAddedWhileProcessingIsHeldBackUntilDone) {
  RateLimitingQueue q(std::make_unique<NoDelay>());
  q.Add("a");
  q.Add("b");
  ASSERT_EQ(q.Get(), "a");
  q.Add("a");  // changed while a worker holds it
  q.Add("a");
  EXPECT_EQ(q.Len(), 1u);  // only b: a must not reach a second worker
  ASSERT_EQ(q.Get(), "b");
  EXPECT_EQ(q.Len(), 0u);
  // Done puts the key back once, however often it was added while held, so Len goes from 0 to 1.
  q.Done("a");
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "a");
  q.Done("a");
  q.Done("b");
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueueTest, GetBlocksUntilAKeyIsAdded) {
  RateLimitingQueue q(std::make_unique<NoDelay>());
  std::optional<std::string> got;
  // Either order of Get and Add passes. The result is read only after join, so the two threads
  // never touch it at once.
  std::thread worker([&] { got = q.Get(); });
  q.Add("x");
  worker.join();
  EXPECT_EQ(got, "x");
}

TEST(WorkQueueTest, ShutDownHandsOutQueuedKeysDropsDelayedOnesAndRefusesNewOnes) {
  sync::FakeClock clock;
  RateLimitingQueue q(std::make_unique<NoDelay>(), clock);
  q.Add("a");
  q.Add("b");
  q.AddAfter("late", seconds(1));
  ASSERT_EQ(q.Get(), "a");
  q.Add("a");  // dirty while processing: queued again at Done, even after the shutdown
  q.ShutDown();
  EXPECT_TRUE(q.ShuttingDown());
  q.Add("new");
  q.AddAfter("new-late", milliseconds(1));
  q.Done("a");
  // Both delayed keys, due at 1 s and 1 ms, would be due by now had the queue kept them.
  clock.Step(seconds(2));
  std::vector<std::string> rest;
  // After a shutdown, Get returns nullopt once no key is left, which ends this loop instead of
  // blocking it.
  while (auto key = q.Get()) {
    rest.push_back(*key);
    q.Done(*key);
  }
  EXPECT_THAT(rest, ElementsAre("b", "a"));
  EXPECT_EQ(q.Get(), std::nullopt);
}

TEST(WorkQueueTest, ShutDownReleasesABlockedGet) {
  RateLimitingQueue q(std::make_unique<NoDelay>());
  // Starts with a value, so that nullopt at the end can only have come from Get.
  std::optional<std::string> got = "unset";
  std::thread worker([&] { got = q.Get(); });
  q.ShutDown();
  worker.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(WorkQueueTest, AddAfterWaitsForTheClockAndKeepsTheEarlierDueTime) {
  sync::FakeClock clock;
  RateLimitingQueue q(std::make_unique<NoDelay>(), clock);
  q.AddAfter("a", milliseconds(10));
  q.AddAfter("a", milliseconds(20));  // later: ignored
  q.AddAfter("b", milliseconds(8));
  q.AddAfter("b", milliseconds(4));  // earlier: wins
  q.AddAfter("now", sync::Duration::zero());
  EXPECT_THAT(drain(q), ElementsAre("now"));
  clock.Step(milliseconds(3));
  EXPECT_EQ(q.Len(), 0u);
  clock.Step(milliseconds(1));
  EXPECT_THAT(drain(q), ElementsAre("b"));
  // The clock is now at 9 ms: the replaced 8 ms time of b has passed without a second b, and a is
  // due at 10.
  clock.Step(milliseconds(5));
  EXPECT_EQ(q.Len(), 0u);
  clock.Step(milliseconds(1));
  EXPECT_THAT(drain(q), ElementsAre("a"));
  clock.Step(seconds(1));
  EXPECT_EQ(q.Len(), 0u);
}

TEST(WorkQueueTest, DelayedKeysBecomeDueInDueOrderBeforeLaterAdds) {
  sync::FakeClock clock;
  RateLimitingQueue q(std::make_unique<NoDelay>(), clock);
  q.AddAfter("second", milliseconds(2));
  q.AddAfter("first", milliseconds(1));
  clock.Step(milliseconds(5));
  // The delayed keys go first although no call on the queue came between the step and this add.
  q.Add("third");
  EXPECT_THAT(drain(q), ElementsAre("first", "second", "third"));
}

TEST(WorkQueueTest, BlockedGetWakesWhenADelayedKeyBecomesDue) {
  sync::FakeClock clock;
  RateLimitingQueue q(std::make_unique<NoDelay>(), clock);
  q.AddAfter("a", seconds(10));
  std::optional<std::string> got;
  std::thread worker([&] { got = q.Get(); });
  // Stepping before the worker waits on the clock would let Get find the key already due, and no
  // wake-up would be tested.
  clock.BlockUntilWaiters(1);
  clock.Step(seconds(10));
  worker.join();
  EXPECT_EQ(got, "a");
}

TEST(WorkQueueTest, RetriesFollowTheDefaultLimiterAndForgetResetsThem) {
  sync::FakeClock clock;
  RateLimitingQueue q(DefaultControllerRateLimiter(clock), clock);
  const std::vector<milliseconds> delays = {milliseconds(5),  milliseconds(10), milliseconds(20),
                                            milliseconds(40), milliseconds(80), milliseconds(160)};
  for (size_t i = 0; i < delays.size(); ++i) {
    EXPECT_EQ(q.NumRequeues("k"), static_cast<int>(i));
    q.AddRateLimited("k");
    // Stops 1 ms short of the due time, so the pair of checks pins each delay exactly.
    clock.Step(delays[i] - milliseconds(1));
    EXPECT_EQ(q.Len(), 0u) << "retry " << i << " came early";
    clock.Step(milliseconds(1));
    ASSERT_EQ(q.Len(), 1u) << "retry " << i << " not due after " << delays[i].count() << "ms";
    ASSERT_EQ(q.Get(), "k");
    q.Done("k");
  }
  EXPECT_EQ(q.NumRequeues("k"), 6);
  q.Forget("k");
  EXPECT_EQ(q.NumRequeues("k"), 0);
  // Without Forget the seventh delay would be 320 ms; after it the first delay of 5 ms applies
  // again.
  q.AddRateLimited("k");
  clock.Step(milliseconds(5));
  EXPECT_EQ(q.Len(), 1u);
}

struct LimiterCase {
  const char* name;
  int failures_before;  // When calls on the same key before the one measured
  sync::Duration want;
};

TEST(RateLimiterTest, ExponentialBackoffDoublesUpToTheCap) {
  // The delay is 5 ms times 2 to the number of earlier failures. 17 give 655360 ms; 18 would give
  // 1310720 ms, above the cap of 1000000 ms.
  const std::vector<LimiterCase> cases = {
      {"first failure", 0, milliseconds(5)},
      {"second failure", 1, milliseconds(10)},
      {"seventh failure", 6, milliseconds(320)},
      {"just below the cap", 17, milliseconds(655360)},
      {"capped", 18, seconds(1000)},
      {"long run, no overflow", 200, seconds(1000)},
  };
  for (const auto& c : cases) {
    ItemExponentialFailureRateLimiter limiter(milliseconds(5), seconds(1000));
    for (int i = 0; i < c.failures_before; ++i) limiter.When("k");
    EXPECT_EQ(limiter.When("k"), c.want) << c.name;
    EXPECT_EQ(limiter.When("other"), milliseconds(5)) << c.name << ": keys are counted apart";
    EXPECT_EQ(limiter.NumRequeues("k"), c.failures_before + 1) << c.name;
  }
}

TEST(RateLimiterTest, BucketAllowsTheBurstThenTenPerSecond) {
  sync::FakeClock clock;
  BucketRateLimiter bucket(10, 100, clock);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bucket.When("k" + std::to_string(i)), sync::Duration::zero()) << i;
  // With the bucket empty, a call reserves a token not yet made. At ten per second these come 100
  // ms apart, so x waits 100 ms and y 200 ms.
  EXPECT_EQ(bucket.When("x"), milliseconds(100));
  EXPECT_EQ(bucket.When("y"), milliseconds(200));
  clock.Step(seconds(1));  // ten tokens come back, two were reserved ahead
  for (int i = 0; i < 8; ++i) ASSERT_EQ(bucket.When("z"), sync::Duration::zero()) << i;
  EXPECT_EQ(bucket.When("z"), milliseconds(100));
  clock.Step(seconds(1000));  // never more than the burst
  // A refill of 1000 s would make 10000 tokens, but only 100 are kept: 99 go here, one on the next
  // line, and the call after that waits.
  for (int i = 0; i < 99; ++i) bucket.When("w");
  EXPECT_EQ(bucket.When("w"), sync::Duration::zero());
  EXPECT_EQ(bucket.When("w"), milliseconds(100));
}

TEST(RateLimiterTest, DefaultControllerLimiterTakesTheLargerDelay) {
  sync::FakeClock clock;
  auto limiter = DefaultControllerRateLimiter(clock);
  // The bucket still answers zero for these calls, so the 5 ms first back-off of each new key is
  // the larger delay.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(limiter->When("k" + std::to_string(i)), milliseconds(5)) << i;
  EXPECT_EQ(limiter->When("fresh"), milliseconds(100));  // the bucket is empty
  // Brings the key to 16 failures, so the measured call gives 5 ms times 65536. The step before it
  // refills the bucket, which then adds no delay.
  for (int i = 0; i < 16; ++i) limiter->When("hot");
  clock.Step(seconds(100));
  EXPECT_EQ(limiter->When("hot"), milliseconds(5 << 16));  // the key's own back-off
  EXPECT_EQ(limiter->NumRequeues("hot"), 17);
  limiter->Forget("hot");
  EXPECT_EQ(limiter->NumRequeues("hot"), 0);
}

}  // namespace
}  // namespace arkvale::cache
