/*
 * Drives an Informer through scripted listings and hand-fed watch events, and checks what its
 * handlers, its store and its sync result show. In most tests the informer runs on a thread of its
 * own while the test thread waits on channels: one brings the watches it opens, another the
 * handler calls as short strings. Those waits, rather than sleeps, order the two threads. A new
 * listing must be scripted before the current watch is ended, because the informer lists again by
 * itself soon after. The time-out tests replace the real clock with one that the test steps.
 */
#include "platform/cache/informer.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cache/fake_lister_watcher.h"
#include "platform/sync/channel.h"

namespace arkvale::cache {
namespace {

using kube::EventType;
using kube::Object;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

// The key becomes "ns/" plus the name. `rv` decides whether the informer takes the object for a
// repeat of the stored one; `value` is what Recorder prints, so it tells two states of one object
// apart.
Object configMap(const std::string& name, const std::string& rv, const std::string& value = "v") {
  return Object{{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", "ns"}, {"resourceVersion", rv}}},
                {"data", {{"value", value}}}};
}

// `rv` is the version of the listing as a whole, from which the next watch starts; it is
// independent of the versions of the items.
kube::ObjectList listing(const std::vector<Object>& items, const std::string& rv = "100") {
  return kube::ObjectList{rv, items};
}

// What the handlers saw, in order, e.g. "add ns/a v1", "update ns/a v2", "delete ns/a v2".
class Recorder {
 public:
  // Must be constructed before the informer runs, since handlers are registered here, and must
  // outlive the run, since they capture `this`.
  explicit Recorder(Informer& informer, bool needs_object = true) : informer_(informer) {
    informer.AddEventHandler(EventHandlers{
        [this](const std::string& key, const Object& obj) { record("add", key, obj); },
        [this](const std::string& key, const Object& obj) { record("update", key, obj); },
        [this](const std::string& key, const Object& obj) { record("delete", key, obj); },
        needs_object,
    });
  }
  // Blocks until `n` events have been seen; returns them.
  std::vector<std::string> WaitFor(size_t n) {
    while (seen_.size() < n) seen_.push_back(*events_.Receive());
    // The count is cumulative: after WaitFor(3), WaitFor(4) receives one more event and returns
    // all four. Events beyond `n` stay in the channel unnoticed, so a test that must rule out
    // extra events needs a later one to wait for.
    return seen_;
  }
  std::vector<bool> synced_at_add() {
    std::lock_guard<std::mutex> guard(mu_);
    return synced_at_add_;
  }

 private:
  void record(const char* what, const std::string& key, const Object& obj) {
    if (std::string(what) == "add") {
      std::lock_guard<std::mutex> guard(mu_);
      // Runs inside the add handler, on the informer's thread. HasSynced takes the informer's
      // mutex, which works because the informer does not hold it while calling handlers.
      synced_at_add_.push_back(informer_.HasSynced());
    }
    std::string value = obj.is_null() ? "?" : obj["data"]["value"].get<std::string>();
    // Sent last, so that once WaitFor has returned an add, its sync flag is already in
    // synced_at_add_.
    events_.Send(std::string(what) + " " + key + " " + value);
  }

  Informer& informer_;
  sync::Channel<std::string> events_{1024};
  std::vector<std::string> seen_;  // used by the test thread only
  std::mutex mu_;
  std::vector<bool> synced_at_add_;  // guarded by mu_
};

// Waits between rounds stay below 10 ms, twice backoff_max, so tests on the real clock can relist
// without delay. The sync time-out keeps its default.
InformerOptions fastOptions() {
  InformerOptions o;
  o.name = "configmap";
  o.backoff_initial = milliseconds(1);
  o.backoff_max = milliseconds(5);
  return o;
}

// Runs an informer on its own thread; stops it and waits for it at scope exit.
class Running {
 public:
  // Declare it after the informer and the recorder: it is then destroyed first, and the thread is
  // joined while both still exist.
  explicit Running(Informer& informer) : thread_([this, &informer] { informer.Run(stop_); }) {}
  ~Running() {
    stop_.Close();
    if (thread_.joinable()) thread_.join();
  }
  sync::Signal& stop() { return stop_; }
  // For runs that end by themselves; it does not close `stop_`, so it blocks for as long as Run
  // continues. The destructor then finds nothing left to join.
  void Join() { thread_.join(); }

 private:
  // Declared before thread_, because the new thread uses it at once.
  sync::Signal stop_;
  std::thread thread_;
};

TEST(InformerTest, SyncsOnlyAfterEveryListedObjectReachedTheAddHandler) {
  auto lw = std::make_shared<FakeListerWatcher>(
      std::vector<Result<kube::ObjectList>>{listing({configMap("a", "1"), configMap("b", "2"), configMap("c", "3")})});
  Informer informer(lw, fastOptions());
  Recorder rec(informer);
  Running run(informer);
  ASSERT_TRUE(informer.WaitForCacheSync(run.stop()).ok());
  EXPECT_THAT(rec.WaitFor(3), ElementsAre("add ns/a v", "add ns/b v", "add ns/c v"));
  EXPECT_THAT(rec.synced_at_add(), ElementsAre(false, false, false));
  EXPECT_EQ(informer.GetStore().Len(), 3u);
  // The informer's own requests: the list from the server's cache, the watch from the
  // listing's version, with bookmarks.
  EXPECT_EQ(lw->list_options().at(0).resource_version, "0");
  // Blocks until the watch is open, which happens after the sync, so the sync alone does not
  // guarantee it.
  auto watch = *lw->watches().Receive();
  EXPECT_EQ(watch->options.resource_version, "100");
  EXPECT_TRUE(watch->options.allow_watch_bookmarks);
}

TEST(InformerTest, HandlersOfKeysOnlyGetListedObjectsAsNullWhileTheStoreHoldsThemWhole) {
  auto lw = std::make_shared<FakeListerWatcher>(
      std::vector<Result<kube::ObjectList>>{listing({configMap("a", "1", "x"), configMap("b", "2", "y")})});
  Informer informer(lw, fastOptions());
  Recorder rec(informer, /*needs_object=*/false);
  Running run(informer);
  ASSERT_TRUE(informer.WaitForCacheSync(run.stop()).ok());
  EXPECT_THAT(rec.WaitFor(2), ElementsAre("add ns/a ?", "add ns/b ?"));
  // The null object is what the handler gets; the store was given the packed object itself, so the
  // value can still be read back.
  Result<std::optional<Object>> stored = informer.GetStore().GetByKey("ns/b");
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ((**stored)["data"]["value"], "y");
}

TEST(InformerTest, AppliesWatchEventsAndSkipsRepeatsOfTheStoredState) {
  auto lw = std::make_shared<FakeListerWatcher>(std::vector<Result<kube::ObjectList>>{listing({configMap("a", "1")})});
  Informer informer(lw, fastOptions());
  Recorder rec(informer);
  Running run(informer);
  ASSERT_TRUE(informer.WaitForCacheSync(run.stop()).ok());
  auto watch = *lw->watches().Receive();
  watch->Send(EventType::kAdded, configMap("a", "1"));  // a watch from "0" repeats the listing
  watch->Send(EventType::kAdded, configMap("b", "5", "b1"));
  watch->Send(EventType::kModified, configMap("a", "6", "a2"));
  watch->Send(EventType::kBookmark, Object{{"metadata", {{"resourceVersion", "7"}}}});
  watch->Send(EventType::kModified, configMap("a", "6", "a2"));
  watch->Send(EventType::kAdded, Object{{"metadata", {{"namespace", "ns"}}}});  // no key: ignored
  // The handler gets the object of the delete event, "b-final", not the stored "b1".
  watch->Send(EventType::kDeleted, configMap("b", "8", "b-final"));
  watch->Send(EventType::kDeleted, configMap("never-seen", "9"));  // nothing to report
  // Marks the end: events are applied in order, so when this add arrives as the fifth record, the
  // repeats, the keyless object and the unknown deletion before it have reported nothing.
  watch->Send(EventType::kAdded, configMap("c", "10", "c1"));
  EXPECT_THAT(rec.WaitFor(5),
              ElementsAre("add ns/a v", "add ns/b b1", "update ns/a a2", "delete ns/b b-final", "add ns/c c1"));
  EXPECT_THAT(informer.GetStore().ListKeys(), ElementsAre("ns/a", "ns/c"));
  EXPECT_EQ((**informer.GetStore().GetByKey("ns/a"))["data"]["value"], "a2");
}

TEST(InformerTest, RelistAfterAClosedWatchDeliversDeletionsWithTheLastKnownState) {
  auto lw = std::make_shared<FakeListerWatcher>(std::vector<Result<kube::ObjectList>>{
      listing({configMap("keep", "1"), configMap("gone", "2"), configMap("changed", "3")})});
  Informer informer(lw, fastOptions());
  Recorder rec(informer);
  Running run(informer);
  ASSERT_TRUE(informer.WaitForCacheSync(run.stop()).ok());
  auto first = *lw->watches().Receive();
  first->Send(EventType::kModified, configMap("gone", "4", "gone-last"));
  EXPECT_EQ(rec.WaitFor(4).back(), "update ns/gone gone-last");
  // Set before End, or the informer could list the old script again, see "gone" at version 2
  // against the stored 4, and report a false update. "keep" has the same version in both listings
  // and so yields no event.
  lw->SetLists({listing({configMap("keep", "1"), configMap("changed", "5", "c2"), configMap("new", "6")}, "200")});
  first->End();
  auto second = *lw->watches().Receive();  // opened only after the relist was applied
  EXPECT_EQ(second->options.resource_version, "200");
  std::vector<std::string> seen = rec.WaitFor(7);
  // Skips the three initial adds and the update. The listing no longer holds "gone", so its last
  // state comes from the store, which has the watched "gone-last" rather than the listed "v".
  EXPECT_THAT(std::vector<std::string>(seen.begin() + 4, seen.end()),
              UnorderedElementsAre("update ns/changed c2", "add ns/new v", "delete ns/gone gone-last"));
  EXPECT_THAT(informer.GetStore().ListKeys(), ElementsAre("ns/changed", "ns/keep", "ns/new"));
}

TEST(InformerTest, FirstListingIsStoredItemByItemAfterEachPaceLaterListingsReplaceUnpaced) {
  auto lw = std::make_shared<FakeListerWatcher>(
      std::vector<Result<kube::ObjectList>>{listing({configMap("a", "1"), configMap("b", "2"), configMap("c", "3")})});
  InformerOptions options = fastOptions();
  options.max_pace = seconds(7);
  std::vector<size_t> stored_at_pace;  // written by the informer's thread before it syncs
  std::vector<std::chrono::steady_clock::duration> left;
  // `pace` has to be in the options before the informer exists, so it reaches the store through
  // this pointer, set before the thread starts.
  Informer* self = nullptr;
  options.pace = [&](std::chrono::steady_clock::time_point until) {
    stored_at_pace.push_back(self->GetStore().Len());
    left.push_back(until - std::chrono::steady_clock::now());
  };
  Informer informer(lw, options);
  self = &informer;
  Recorder rec(informer);
  Running run(informer);
  ASSERT_TRUE(informer.WaitForCacheSync(run.stop()).ok());
  EXPECT_THAT(rec.WaitFor(3), ElementsAre("add ns/a v", "add ns/b v", "add ns/c v"));
  // Each call comes before its item is stored, so it sees 0, 1 and 2 objects.
  EXPECT_THAT(stored_at_pace, ElementsAre(0u, 1u, 2u));
  for (auto d : left) {
    // `until` is fixed once, when the listing starts, so the time left shrinks from at most 7 s
    // with each item.
    EXPECT_GT(d, seconds(0));
    EXPECT_LE(d, seconds(7));
  }
  lw->SetLists({listing({configMap("a", "1"), configMap("c", "3")}, "200")});
  (*lw->watches().Receive())->End();
  // Deletions are reported after the items of the new listing have been handled, so any pace call
  // for those would already be counted below. "a" and "c" are unchanged and report nothing.
  EXPECT_EQ(rec.WaitFor(4).back(), "delete ns/b v");
  EXPECT_EQ(stored_at_pace.size(), 3u) << "only the first listing is paced";
}

TEST(InformerTest, GoneAndFailedWatchesRelist) {
  struct Case {
    const char* name;
    std::function<void(WatchFeed&)> end;
  };
  const std::vector<Case> cases = {
      {"410 Gone error event",
       [](WatchFeed& w) {
         w.Send(EventType::kError,
                Object{{"kind", "Status"}, {"code", 410}, {"reason", "Expired"}, {"message", "too old"}});
       }},
      {"transport failure", [](WatchFeed& w) { w.events.Send(Status::Error("connection reset")); }},
  };
  // The two endings take different paths, an error event that was received and a Next that fails,
  // but both must lead to a back-off and a new list.
  for (const Case& c : cases) {
    auto lw =
        std::make_shared<FakeListerWatcher>(std::vector<Result<kube::ObjectList>>{listing({configMap("a", "1")})});
    Informer informer(lw, fastOptions());
    Recorder rec(informer);
    Running run(informer);
    ASSERT_TRUE(informer.WaitForCacheSync(run.stop()).ok()) << c.name;
    auto first = *lw->watches().Receive();
    lw->SetLists({listing({configMap("a", "2", "after")}, "300")});
    c.end(*first);
    auto second = *lw->watches().Receive();
    EXPECT_EQ(second->options.resource_version, "300") << c.name;
    EXPECT_THAT(rec.WaitFor(2), ElementsAre("add ns/a v", "update ns/a after")) << c.name;
    // The second watch is open and idle here, so no further list can be under way.
    EXPECT_EQ(lw->list_options().size(), 2u) << c.name;
  }
}

TEST(InformerTest, ListRefusedForGoodGivesUpAtOnce) {
  // 400 and 422: the server cannot parse the request (a malformed label selector).
  for (int code : {400, 401, 403, 404, 405, 422}) {
    auto lw = std::make_shared<FakeListerWatcher>(std::vector<Result<kube::ObjectList>>{
        Status::ApiError(code, "", "configmaps is forbidden: User \"u\" cannot list resource")});
    InformerOptions o = fastOptions();
    // Far longer than the test runs, so the refusal and not the time-out must have ended Run.
    o.sync_timeout = std::chrono::hours(1);
    Informer informer(lw, o);
    sync::Signal stop;
    informer.Run(stop);  // returns by itself: the sync was given up
    // Run settles once more on its way out with a "stopped before" error, but the first result
    // stands, so the refusal is what comes back.
    Status s = informer.WaitForCacheSync(stop);
    EXPECT_FALSE(s.ok()) << code;
    EXPECT_EQ(s.code(), code);
    EXPECT_EQ(s.message(), "failed to list configmap: configmaps is forbidden: User \"u\" cannot list resource");
    EXPECT_FALSE(informer.HasSynced());
    EXPECT_EQ(lw->list_options().size(), 1u) << code;
  }
}

TEST(InformerTest, OtherListFailuresAreRetriedUntilTheSyncTimeout) {
  sync::FakeClock clock;
  auto lw = std::make_shared<FakeListerWatcher>(
      std::vector<Result<kube::ObjectList>>{Status::ApiError(503, "ServiceUnavailable", "etcd is down")});
  InformerOptions o = fastOptions();
  o.clock = &clock;
  o.sync_timeout = seconds(60);
  o.backoff_initial = seconds(10);
  o.backoff_max = seconds(20);
  Informer informer(lw, o);
  Running run(informer);
  // Stepping the clock earlier could move the start from which Run computes its deadline. Now the
  // start is 0 s and the deadline 60 s.
  clock.BlockUntilWaiters(1);  // backing off after the first failure: 10 to 20 s
  EXPECT_EQ(lw->list_options().size(), 1u);
  EXPECT_FALSE(informer.HasSynced());
  // Covers the longest first wait. The second list fails at 20 s; its back-off of 20 to 40 s is
  // capped at the 40 s left before the deadline.
  clock.Step(seconds(20));
  clock.BlockUntilWaiters(1);
  EXPECT_EQ(lw->list_options().size(), 2u);
  clock.Step(seconds(40));  // the deadline: one more try, then give up
  Status s = informer.WaitForCacheSync(run.stop());
  EXPECT_EQ(s.message(), "no successful listing within 60s: failed to list configmap: etcd is down");
  EXPECT_EQ(s.code(), 503);
  // `stop` is still open, so this returns only because the time-out ended Run.
  run.Join();  // Run ended by itself
  EXPECT_EQ(lw->list_options().size(), 3u);
}

TEST(InformerTest, RetriedListThatSucceedsSyncs) {
  auto lw = std::make_shared<FakeListerWatcher>(
      std::vector<Result<kube::ObjectList>>{Status::ApiError(429, "TooManyRequests", "slow down"),
                                            Status::Error("connection refused"), listing({configMap("a", "1")})});
  Informer informer(lw, fastOptions());
  Recorder rec(informer);
  Running run(informer);
  ASSERT_TRUE(informer.WaitForCacheSync(run.stop()).ok());
  EXPECT_THAT(rec.WaitFor(1), ElementsAre("add ns/a v"));
  // Neither error counts as a final refusal, so both are retried; after the third list the
  // informer sits in its watch.
  EXPECT_EQ(lw->list_options().size(), 3u);
}

TEST(InformerTest, StopBeforeSyncReleasesTheWaiter) {
  sync::FakeClock clock;
  auto lw =
      std::make_shared<FakeListerWatcher>(std::vector<Result<kube::ObjectList>>{Status::Error("connection refused")});
  InformerOptions o = fastOptions();
  o.clock = &clock;
  o.backoff_initial = seconds(1);
  Informer informer(lw, o);
  Running run(informer);
  // The first list has failed and the informer is backing off. The clock is never stepped, so only
  // closing `stop` can wake it.
  clock.BlockUntilWaiters(1);
  run.stop().Close();
  // Both `stop` and the settled signal may be closed by now; whichever is seen first, the message
  // is the same.
  Status s = informer.WaitForCacheSync(run.stop());
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("stopped before the cache of configmap synced"));
}

}  // namespace
}  // namespace arkvale::cache
