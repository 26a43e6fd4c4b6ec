/*
 * Tests the controller on a fake source with scripted listings and watch events. The selection and
 * recording tests run the informer themselves and call processItem for one key through the peer,
 * without a worker. The others run the whole controller, mostly with Start on a second thread
 * while the test thread feeds the watch or calls Stop. A send to the notifier waits for its
 * receiver: a test must therefore receive while the controller works, or can hold the worker at a
 * known object by not receiving. An object named "bad" makes the serializer fail, which drives the
 * error and retry paths.
 */
#include "pkg/controller/controller.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/controller/testing.h"
#include "platform/cache/fake_lister_watcher.h"
#include "platform/testing/testing.h"

namespace arkvale::controller {

// Gives the tests access to the parts of Controller they have to drive or inspect directly. It
// stands outside the unnamed namespace so that it is the one type
// arkvale::controller::ControllerTestPeer, which a friend declaration can name; inside, it would
// be a different type.
class ControllerTestPeer {
 public:
  static Status processItem(Controller& c, const std::string& key) { return c.processItem(key); }
  static cache::Informer& informer(Controller& c) { return *c.informer; }
  // Tests that call processItem without Start and Stop close this signal themselves to end the
  // informer's Run.
  static sync::Signal& stopCh(Controller& c) { return c.stopCh; }
  static constexpr size_t kMaxBacklog = Controller::kMaxBacklog;
};

namespace {

using cache::FakeListerWatcher;
using kube::EventType;
using kube::Object;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::Collector;
using testing::JsonSerializer;

// "upsert kind key {json}" or "delete kind key".
std::string describe(const event::Notification& n) {
  // The blank is added together with the object text, so a deletion ends right after its key and
  // can be compared as a whole string.
  return Collector::Describe(n) + (n.Yaml.empty() ? "" : " " + n.Yaml);
}

// Builds a minimal object with version "1". An empty `ns` leaves the namespace field out, as for
// cluster-scoped objects, whose key is then the bare name, such as "kube-system".
Object object(const std::string& kind, const std::string& ns, const std::string& name,
              const Object& extra = Object::object()) {
  Object meta = {{"name", name}, {"resourceVersion", "1"}};
  if (!ns.empty()) meta["namespace"] = ns;
  Object obj = {{"apiVersion", "v1"}, {"kind", kind}, {"metadata", meta}};
  // The second argument merges nested objects instead of replacing them: an extra of {"metadata":
  // {"resourceVersion": "2"}} changes the version and keeps name and namespace. A plain update
  // would drop both.
  obj.update(extra, true);
  return obj;
}

std::shared_ptr<FakeListerWatcher> fakeSource(const std::vector<Object>& items) {
  // Scripts one successful listing. Tests that need a failed listing build the vector of results
  // themselves.
  return std::make_shared<FakeListerWatcher>(std::vector<Result<kube::ObjectList>>{kube::ObjectList{"10", items}});
}

// The store every selection case runs against.
std::vector<Object> selectionObjects() {
  // Objects of several kinds share this one store and are looked up by key, so a new entry needs a
  // key that no other kind uses here. The names matter: "kube" starts one namespace and sits
  // inside another, "rs" has an owner, "orphan" has an empty owner list, and "bad" fails in the
  // serializer.
  return {
      object("Deployment", "shop", "web", {{"status", {{"replicas", 1}}}}),
      object("ConfigMap", "shop", "settings"),
      object("ConfigMap", "kube-system", "dns"),
      object("ConfigMap", "my-kube-apps", "x"),
      object("Namespace", "", "kube-system"),
      object("ReplicaSet", "shop", "rs",
             {{"metadata", {{"ownerReferences", {{{"kind", "Deployment"}, {"name", "web"}}}}}}}),
      object("ReplicaSet", "shop", "orphan", {{"metadata", {{"ownerReferences", Object::array()}}}}),
      object("Service", "shop", "svc"),  // no spec
      object("ConfigMap", "shop", "bad"),
  };
}

// Both fields are needed to tell the results apart: a skipped key and a failed key both send
// nothing, but the skipped one returns an OK status.
struct Outcome {
  Status status;
  std::vector<std::string> sent;
};

// Runs processItem on a helper thread while this thread receives what it sends.
Outcome process(Controller& c, const std::shared_ptr<event::Notifier>& notifier, const std::string& key) {
  Outcome out;
  // Calling processItem on this thread would block for good, since its send would wait for a
  // receiver that is this same thread.
  sync::Signal done;
  std::thread worker([&] {
    // Written by the worker and read by the caller after the join, so it needs no lock; `sent` is
    // touched by the receiving thread alone.
    out.status = ControllerTestPeer::processItem(c, key);
    done.Close();
  });
  std::optional<event::Notification> n;
  // Select returns the index of the case that fired, so 0 is a notification and 1 ends the loop. A
  // send completes when it is received, so nothing is pending once `done` is closed.
  while (sync::Select({sync::SelectCase(notifier->ReadChan(), &n), sync::SelectCase(done)}) == 0) {
    out.sent.push_back(describe(*n));
  }
  worker.join();
  return out;
}

// One row of the selection table. The lists fill ExcludeObj, IncludeObj and ExcludeNamespaces;
// object entries have the form "kind:key", while namespace entries are patterns.
struct SelectionCase {
  const char* name;
  // Also the kind expected in the notification. For a gone object this name is the only source of
  // the kind, as no object is left to ask.
  const char* controller;
  std::vector<std::string> exclude, include, namespaces;
  bool no_owner_ref;
  const char* key;
  const char* want;  // "upsert", "delete", "" (skipped) or "error: <message>"
};

// The rows fix the precedence of the filters. Exclusion by name beats inclusion, and both name
// lists apply to gone objects too. Namespace patterns and the owner flag do not: shop/gone is sent
// as a delete although "shop" is excluded and the flag is set, whereas excluding
// "deployment:shop/gone" sends nothing.
TEST(ControllerTest, ProcessItemSelections) {
  // Namespace patterns are searched for, not compared: "kube" hits both kube-system and
  // my-kube-apps, while "^kube$" hits neither kube-system nor any longer name. Kinds in object
  // entries must match in full apart from letter case, so "deployments" and "deploy" exclude
  // nothing.
  const std::vector<SelectionCase> cases = {
      {"excluded and included: exclusion wins",
       "deployment",
       {"deployment:shop/web"},
       {"deployment:shop/web"},
       {},
       false,
       "shop/web",
       ""},
      {"included object", "configmap", {}, {"configmap:shop/settings"}, {}, false, "shop/settings", "upsert"},
      {"not included, same type", "configmap", {}, {"configmap:shop/settings"}, {}, false, "kube-system/dns", ""},
      {"not included, other type", "deployment", {}, {"configmap:shop/settings"}, {}, false, "shop/web", ""},
      {"exclusion ignores letter case", "deployment", {"Deployment:SHOP/Web"}, {}, {}, false, "shop/web", ""},
      {"inclusion ignores letter case", "deployment", {}, {"DEPLOYMENT:shop/WEB"}, {}, false, "shop/web", "upsert"},
      {"plural kind names nothing", "deployment", {"deployments:shop/web"}, {}, {}, false, "shop/web", "upsert"},
      {"short kind names nothing", "deployment", {"deploy:shop/web"}, {}, {}, false, "shop/web", "upsert"},
      {"namespace pattern matches a prefix", "configmap", {}, {}, {"kube"}, false, "kube-system/dns", ""},
      {"namespace pattern matches inside", "configmap", {}, {}, {"kube"}, false, "my-kube-apps/x", ""},
      {"namespace pattern misses", "configmap", {}, {}, {"kube"}, false, "shop/settings", "upsert"},
      {"anchored pattern is taken as written", "configmap", {}, {}, {"^kube$"}, false, "kube-system/dns", "upsert"},
      {"cluster-scoped Namespace object is never excluded by namespace",
       "namespace",
       {},
       {},
       {"kube"},
       false,
       "kube-system",
       "upsert"},
      {"owned object without owner refs flag", "replicaset", {}, {}, {}, false, "shop/rs", "upsert"},
      {"owned object with the flag", "replicaset", {}, {}, {}, true, "shop/rs", ""},
      {"empty owner references count too", "replicaset", {}, {}, {}, true, "shop/orphan", ""},
      {"owner of others is kept", "deployment", {}, {}, {}, true, "shop/web", "upsert"},
      {"gone object", "deployment", {}, {}, {}, false, "shop/gone", "delete"},
      {"gone object in an excluded namespace", "deployment", {}, {}, {"shop"}, true, "shop/gone", "delete"},
      {"gone object excluded by name", "deployment", {"deployment:shop/gone"}, {}, {}, false, "shop/gone", ""},
      {"gone object not included", "deployment", {}, {"deployment:shop/web"}, {}, false, "shop/gone", ""},
      {"service without spec",
       "service",
       {},
       {},
       {},
       false,
       "shop/svc",
       "error: failed to delete invalid attributes: failed to filter service: failed to convert the service spec to "
       "a string-keyed map"},
      {"serializer failure", "configmap", {}, {}, {}, false, "shop/bad", "error: failed to marshal shop/bad: boom"},
  };
  for (const SelectionCase& c : cases) {
    // A controller is built per case because the filter differs, and because recording an object
    // releases it from the cache, so a shared store would change what later cases find.
    auto objectFilter = std::make_shared<ObjectFilter>();
    objectFilter->selection.ExcludeObj = c.exclude;
    objectFilter->selection.IncludeObj = c.include;
    objectFilter->selection.ExcludeNamespaces = c.namespaces;
    objectFilter->NoOwnerRef = c.no_owner_ref;
    auto notifier = event::New();
    auto ctrl = Controller::New(fakeSource(selectionObjects()), notifier, c.controller, "", objectFilter,
                                std::make_shared<JsonSerializer>());
    cache::Informer& informer = ControllerTestPeer::informer(*ctrl);
    // Running the informer without Start leaves no worker to take keys, so the call in process()
    // is the one that handles the key under test.
    std::thread cache([&] { informer.Run(ControllerTestPeer::stopCh(*ctrl)); });
    // Before the sync the key could still be missing from the store, and a missing key is handled
    // as a deletion.
    ASSERT_TRUE(informer.WaitForCacheSync(ControllerTestPeer::stopCh(*ctrl)).ok());

    Outcome out = process(*ctrl, notifier, c.key);
    const std::string want = c.want;
    if (want.rfind("error: ", 0) == 0) {
      // 7 is the length of "error: "; the rest of `want` must equal the whole message.
      EXPECT_EQ(out.status.message(), want.substr(7)) << c.name;
      EXPECT_THAT(out.sent, IsEmpty()) << c.name;
    } else {
      EXPECT_TRUE(out.status.ok()) << c.name << ": " << out.status.message();
      if (want.empty()) {
        EXPECT_THAT(out.sent, IsEmpty()) << c.name;
      } else {
        ASSERT_EQ(out.sent.size(), 1u) << c.name;
        // For example "upsert configmap shop/settings", the start of what describe() returns.
        const std::string head = want + " " + c.controller + " " + c.key;
        if (want == "delete") {
          EXPECT_EQ(out.sent[0], head) << c.name << ": a deletion carries no object";
        } else {
          // The compared part includes the blank after the key, which describe() writes just when
          // an object follows, so this also proves that the upsert has a body.
          EXPECT_EQ(out.sent[0].substr(0, head.size() + 1), head + " ") << c.name;
        }
      }
    }
    // Run returns once the signal is closed. The join has to come before the end of the loop body,
    // where the controller that owns the informer goes away.
    ControllerTestPeer::stopCh(*ctrl).Close();
    cache.join();
  }
}

TEST(ControllerTest, RecordedObjectLosesStatusAndVolatileMetadataOnly) {
  // Expected to go are the status and five metadata fields: selfLink, uid, resourceVersion,
  // generation and managedFields. The others, including creationTimestamp, finalizers and
  // ownerReferences, must survive.
  const Object stored = Object::parse(R"({
    "apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "web", "namespace": "shop", "selfLink": "/apis/apps/v1/x", "uid": "u-1",
                 "resourceVersion": "77", "generation": 3, "managedFields": [{"manager": "kubectl"}],
                 "labels": {"app": "web"}, "annotations": {"a": "b"}, "creationTimestamp": "2024-01-01T00:00:00Z",
                 "finalizers": ["f"], "ownerReferences": [{"kind": "X", "name": "y"}]},
    "spec": {"replicas": 2},
    "status": {"readyReplicas": 2}
  })");
  auto notifier = event::New();
  auto ctrl = Controller::New(fakeSource({stored}), notifier, "deployment", "", std::make_shared<ObjectFilter>(),
                              std::make_shared<JsonSerializer>());
  cache::Informer& informer = ControllerTestPeer::informer(*ctrl);
  std::thread cache([&] { informer.Run(ControllerTestPeer::stopCh(*ctrl)); });
  ASSERT_TRUE(informer.WaitForCacheSync(ControllerTestPeer::stopCh(*ctrl)).ok());
  Outcome out = process(*ctrl, notifier, "shop/web");
  ASSERT_TRUE(out.status.ok()) << out.status.message();
  ASSERT_EQ(out.sent.size(), 1u);
  const std::string prefix = "upsert deployment shop/web ";
  // A fatal check, because the substr below throws if the string is shorter than the prefix.
  ASSERT_EQ(out.sent[0].substr(0, prefix.size()), prefix);
  // Comparing parsed objects makes the order of the keys irrelevant.
  EXPECT_EQ(Object::parse(out.sent[0].substr(prefix.size())), Object::parse(R"({
    "apiVersion": "apps/v1", "kind": "Deployment",
    "metadata": {"name": "web", "namespace": "shop", "labels": {"app": "web"}, "annotations": {"a": "b"},
                 "creationTimestamp": "2024-01-01T00:00:00Z", "finalizers": ["f"],
                 "ownerReferences": [{"kind": "X", "name": "y"}]},
    "spec": {"replicas": 2}
  })"));
  // Once recorded, the cache keeps the key and the version, not the object: a copy of the
  // same version (the watch's) is nothing new, and reading the key again records nothing.
  bool released = false;
  // `released` separates a key whose object was let go from a key the store does not know; the
  // optional is empty in both cases.
  Result<std::optional<Object>> kept = informer.GetStore().GetByKey("shop/web", &released);
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(kept->has_value());
  EXPECT_TRUE(released);
  // The version was removed from the recorded text, but the cache must still know it to recognize
  // the same version when it arrives again.
  EXPECT_EQ(informer.GetStore().ResourceVersionOf("shop/web"), "77");
  // An empty read alone would look like a gone object, which is sent as a delete. For a released
  // object nothing may be sent.
  Outcome again = process(*ctrl, notifier, "shop/web");
  EXPECT_TRUE(again.status.ok());
  EXPECT_THAT(again.sent, IsEmpty());
  ControllerTestPeer::stopCh(*ctrl).Close();
  cache.join();
}

TEST(ControllerTest, EmptyTypeSyncsAndEveryCallUsesTheFixedOptions) {
  testutil::LogCapture logs(4);
  auto lw = fakeSource({});
  auto notifier = event::New();
  Collector collector(notifier);
  auto ctrl = NewFactory("app=web", std::make_shared<ObjectFilter>(), std::make_shared<JsonSerializer>())
                  ->NewController(lw, notifier, "configmap");
  // Start runs on its own thread because this one has to take the watches from the fake source.
  std::thread starter([&] { ctrl->Start(); });
  // Make the cache list and watch again: the restarted calls use the same options.
  (*lw->watches().Receive())->End();
  // Receiving the second watch waits until the cache has listed again, so both listings are on
  // record before Stop.
  auto second = *lw->watches().Receive();
  ctrl->Stop();
  starter.join();
  EXPECT_THAT(collector.Finish(), IsEmpty());
  EXPECT_TRUE(ctrl->SyncError().ok());
  EXPECT_THAT(logs.Messages(), Contains("I:Starting configmap controller"));
  EXPECT_THAT(logs.Messages(), Contains("I:Initial sync completed for configmap controller"));
  EXPECT_THAT(logs.Messages(), Contains("I:Stopping configmap controller"));
  auto lists = lw->list_options();
  // One listing at the start and one after the first watch ended.
  ASSERT_EQ(lists.size(), 2u);
  // Covers both listings and the restarted watch, so an option that was set for the first call and
  // lost on the restart would show up here.
  for (const kube::ListOptions& o : {lists[0], lists[1], second->options}) {
    EXPECT_EQ(o.label_selector, "app=web");
    EXPECT_EQ(o.resource_version, "0");
    EXPECT_TRUE(o.allow_watch_bookmarks);
    EXPECT_EQ(o.timeout_seconds, 0);
    EXPECT_EQ(o.limit, 0);
  }
}

// A 503 is worth another attempt, unlike the 403 further down: the failed listing is repeated and
// Stop, called meanwhile, has to wait for the 50 objects of the second one.
TEST(ControllerTest, StopRightAfterStartReturnsOnlyOnceTheWholeListingWasSent) {
  std::vector<Object> items;
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    items.push_back(object("ConfigMap", "ns", "cm-" + std::to_string(i)));
    want.push_back("ns/cm-" + std::to_string(i));
  }
  // The first listing fails: Stop is called while Start still waits for the sync.
  auto lw = std::make_shared<FakeListerWatcher>(std::vector<Result<kube::ObjectList>>{
      Status::ApiError(503, "ServiceUnavailable", "not ready"), kube::ObjectList{"10", items}});
  auto notifier = event::New();
  Collector collector(notifier);
  auto ctrl = Controller::New(lw, notifier, "configmap", "", std::make_shared<ObjectFilter>(),
                              std::make_shared<JsonSerializer>());
  std::thread starter([&] { ctrl->Start(); });
  ctrl->Stop();
  // Taken before the join, so that Stop alone must have waited for the last send.
  std::vector<event::Notification> got = collector.Finish();
  starter.join();
  std::vector<std::string> keys;
  for (const event::Notification& n : got) keys.push_back(n.Key);
  // Order is free, but a key that is missing or sent twice fails the match.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAreArray(want));
  // The failed listing and its one successful repeat.
  EXPECT_EQ(lw->list_options().size(), 2u);
}

// Waits until the controller's store satisfies `ready` (the cache applies watch events on
// its own thread).
template <typename F>
void waitForStore(Controller& c, F ready) {
  while (!ready(ControllerTestPeer::informer(c).GetStore())) std::this_thread::yield();
}

// The queue holds keys, and the object is read from the store when its key is taken. While ns/a is
// being sent, b goes from 1 to 3 and c is removed, so the worker then finds b at 3 and no c: it
// sends a, b with "3" and a delete for c, without ever sending "2".
TEST(ControllerTest, ChangesBeforeProcessingCollapseAndADeletedQueuedKeyIsSentAsDelete) {
  auto lw = fakeSource({object("ConfigMap", "ns", "a"), object("ConfigMap", "ns", "b", {{"data", {{"v", "1"}}}}),
                        object("ConfigMap", "ns", "c")});
  auto notifier = event::New();
  auto ctrl = Controller::New(lw, notifier, "configmap", "", std::make_shared<ObjectFilter>(),
                              std::make_shared<JsonSerializer>());
  std::thread starter([&] { ctrl->Start(); });
  auto watch = *lw->watches().Receive();
  // Nobody receives yet: the worker waits in the send of ns/a while b changes twice and c
  // goes away.
  Object b2 = object("ConfigMap", "ns", "b", {{"data", {{"v", "2"}}}, {"metadata", {{"resourceVersion", "2"}}}});
  Object b3 = object("ConfigMap", "ns", "b", {{"data", {{"v", "3"}}}, {"metadata", {{"resourceVersion", "3"}}}});
  watch->Send(EventType::kModified, b2);
  watch->Send(EventType::kModified, b3);
  watch->Send(EventType::kDeleted, object("ConfigMap", "ns", "c"));
  // The changes must be in the store before the first receive. Otherwise the worker, once free of
  // ns/a, could read b too early and send it a second time later. Version 3 proves both changes of
  // b, and a length of 2 proves the removal of c.
  waitForStore(*ctrl, [](const cache::Store& s) { return s.ResourceVersionOf("ns/b") == "3" && s.Len() == 2; });

  // Receiving by hand lets the worker move on one notification at a time and checks the order as
  // well.
  auto& events = notifier->ReadChan();
  EXPECT_EQ(events.Receive()->Key, "ns/a");
  std::optional<event::Notification> b = events.Receive();
  EXPECT_EQ(b->Key, "ns/b");
  EXPECT_EQ(Object::parse(b->Yaml)["data"]["v"], "3");
  std::optional<event::Notification> c = events.Receive();
  EXPECT_EQ(c->Action, event::Delete);
  EXPECT_EQ(c->Key, "ns/c");
  EXPECT_EQ(c->Kind, "configmap");
  EXPECT_EQ(c->Yaml, "");
  // Takes over the receiving before Stop, so that an unexpected extra notification is recorded
  // instead of blocking the worker.
  Collector rest(notifier);
  ctrl->Stop();
  starter.join();
  EXPECT_THAT(rest.Finish(), IsEmpty());
}

TEST(ControllerTest, ListingWaitsWhileTheWorkerIsFarBehindAndEveryObjectIsRecorded) {
  const size_t backlog = ControllerTestPeer::kMaxBacklog;
  std::vector<Object> items;
  // 50 more than the queue may hold, so the listing cannot finish while nobody receives.
  for (size_t i = 0; i < backlog + 50; ++i) items.push_back(object("ConfigMap", "ns", "cm-" + std::to_string(i)));
  auto notifier = event::New();
  auto ctrl = Controller::New(fakeSource(items), notifier, "configmap", "", std::make_shared<ObjectFilter>(),
                              std::make_shared<JsonSerializer>());
  std::thread starter([&] { ctrl->Start(); });
  // Nobody receives: the worker waits in the send of the first object, `backlog` keys wait
  // in its queue, and the listing waits for room.
  cache::Informer& informer = ControllerTestPeer::informer(*ctrl);
  // The one extra object is the one being sent: its key has left the queue, which made room for
  // another.
  waitForStore(*ctrl, [&](const cache::Store& s) { return s.Len() == backlog + 1; });
  // Gives the listing time to run past the limit if nothing held it back; the length must be
  // unchanged afterwards.
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(informer.GetStore().Len(), backlog + 1);
  // The sync is complete only when the whole listing has been applied, and 49 objects are still
  // waiting outside the store.
  EXPECT_FALSE(informer.HasSynced());

  // Receiving starts here and frees room in the queue, which lets the listing go on to its last
  // object.
  Collector collector(notifier);
  ASSERT_TRUE(collector.WaitFor(
      [&](const event::Notification& n) { return n.Key == "ns/cm-" + std::to_string(backlog + 49); }));
  ctrl->Stop();
  starter.join();
  // Slowing the listing down must neither drop nor repeat an object.
  EXPECT_EQ(collector.Finish().size(), items.size());
  EXPECT_TRUE(ctrl->Settled());
  EXPECT_EQ(ctrl->LostObjects(), 0);
  // What was recorded is held as key and version only.
  bool released = false;
  EXPECT_FALSE(informer.GetStore().GetByKey("ns/cm-0", &released)->has_value());
  EXPECT_TRUE(released);
}

TEST(ControllerTest, FailingKeyIsRetriedSixTimesThenGivenUp) {
  testutil::LogCapture logs(4);
  auto lw = fakeSource({object("ConfigMap", "ns", "bad"), object("ConfigMap", "ns", "good")});
  auto notifier = event::New();
  Collector collector(notifier);
  auto ctrl = Controller::New(lw, notifier, "configmap", "", std::make_shared<ObjectFilter>(),
                              std::make_shared<JsonSerializer>());
  std::thread starter([&] { ctrl->Start(); });
  // Stop drops retries that are still waiting, so calling it before the key is given up would
  // leave fewer than six retry messages.
  ASSERT_TRUE(logs.WaitForSubstring("(giving up)"));
  ctrl->Stop();
  starter.join();
  EXPECT_EQ(collector.Finish().size(), 1u);  // ns/good
  // Lost objects are counted by key, not by attempt: seven failures of ns/bad add one.
  EXPECT_EQ(ctrl->LostObjects(), 1);
  // Six failures announce a retry and the seventh gives up, so the key is processed seven times in
  // total.
  EXPECT_EQ(logs.Count("E:Error processing ns/bad (will retry): failed to marshal ns/bad: boom"), 6);
  EXPECT_EQ(logs.Count("E:Error processing ns/bad (giving up): failed to marshal ns/bad: boom"), 1);
}

TEST(ControllerTest, KeyWaitingForItsRetryAtStopIsCountedAsLost) {
  // ns/bad is listed last, so its retry is still waiting when the listing ends and Stop may
  // finish.
  auto lw = fakeSource({object("ConfigMap", "ns", "good"), object("ConfigMap", "ns", "bad")});
  auto notifier = event::New();
  Collector collector(notifier);
  auto ctrl = Controller::New(lw, notifier, "configmap", "", std::make_shared<ObjectFilter>(),
                              std::make_shared<JsonSerializer>());
  std::thread starter([&] { ctrl->Start(); });
  ctrl->Stop();  // the retries of ns/bad after the end of the listing are dropped
  starter.join();
  EXPECT_EQ(collector.Finish().size(), 1u);
  // A key dropped with its retry pending counts as lost, just like one that used up its retries.
  EXPECT_EQ(ctrl->LostObjects(), 1);
  EXPECT_TRUE(ctrl->Settled());
}

// An object may carry any name that the end-of-listing marker used to have: it is recorded
// like any other, the listing ends after it, and later changes of it do not stall Stop.
TEST(ControllerTest, ObjectNamedLikeTheOldCanaryIsRecordedAndItsChangesDoNotStallStop) {
  testutil::LogCapture logs(4);
  const std::string odd = "$arkvale canary$";
  // The odd name stands between two others: if it were taken for the end of the listing, it would
  // be missing itself or "view" would not be waited for. Without a namespace the key is the name
  // as it stands.
  auto lw = fakeSource({object("ClusterRole", "", "admin"), object("ClusterRole", "", odd, {{"rules", 1}}),
                        object("ClusterRole", "", "view")});
  auto notifier = event::New();
  Collector collector(notifier);
  auto ctrl = Controller::New(lw, notifier, "clusterrole", "", std::make_shared<ObjectFilter>(),
                              std::make_shared<JsonSerializer>());
  std::thread starter([&] { ctrl->Start(); });
  auto watch = *lw->watches().Receive();
  // "view" is the last object listed, so the changes below are sent after the listing and the
  // order expected at the end is fixed.
  ASSERT_TRUE(collector.WaitFor([](const event::Notification& n) { return n.Key == "view"; }));
  for (int v = 2; v <= 3; ++v) {
    watch->Send(EventType::kModified,
                object("ClusterRole", "", odd, {{"rules", v}, {"metadata", {{"resourceVersion", std::to_string(v)}}}}));
    // Waiting for each change before sending the next keeps the two from collapsing into one
    // notification. The value is part of the match because earlier upserts of the same key remain
    // in the collected list.
    ASSERT_TRUE(collector.WaitFor([&](const event::Notification& n) {
      return n.Key == odd && Object::parse(n.Yaml)["rules"] == v;
    })) << "change "
        << v;
  }
  sync::Signal stopped;
  // Stop runs on a helper thread so that a stall shows up as a failed wait after 30 seconds
  // instead of hanging the test.
  std::thread stopper([&] {
    ctrl->Stop();
    stopped.Close();
  });
  ASSERT_TRUE(stopped.WaitFor(std::chrono::seconds(30))) << "Stop did not return";
  stopper.join();
  starter.join();
  std::vector<std::string> sent;
  for (const event::Notification& n : collector.Finish()) sent.push_back(Collector::Describe(n));
  // Compared in order: three upserts from the listing, then one for each of the two changes.
  EXPECT_EQ(sent, (std::vector<std::string>{"upsert clusterrole admin", "upsert clusterrole " + odd,
                                            "upsert clusterrole view", "upsert clusterrole " + odd,
                                            "upsert clusterrole " + odd}));
  // Changing the oddly named object afterwards must not report the sync a second time.
  EXPECT_EQ(logs.Count("I:Initial sync completed for clusterrole controller"), 1);
  EXPECT_EQ(ctrl->LostObjects(), 0);
}

TEST(ControllerTest, ListRefusedGivesUpAtOnceWithoutCanaryAndRecordsNothing) {
  testutil::LogCapture logs(4);
  // A 403 is final, so this one result is the whole script; the 503 in the earlier test is
  // followed by another listing.
  auto lw = std::make_shared<FakeListerWatcher>(std::vector<Result<kube::ObjectList>>{Status::ApiError(
      403, "Forbidden", "secrets is forbidden: User \"restricted\" cannot list resource \"secrets\"")});
  auto notifier = event::New();
  Collector collector(notifier);
  auto ctrl =
      Controller::New(lw, notifier, "secret", "", std::make_shared<ObjectFilter>(), std::make_shared<JsonSerializer>());
  ctrl->Start();  // returns: the sync was given up
  ctrl->Stop();   // returns at once
  EXPECT_THAT(collector.Finish(), IsEmpty());
  EXPECT_TRUE(ctrl->Settled());
  EXPECT_EQ(ctrl->SyncError().code(), 403);
  // The message joins the cache sync prefix, the kind that failed to list and the server's own
  // text; the cluster test looks for the same beginning.
  EXPECT_THAT(logs.Messages(),
              Contains("E:timed out waiting for cache sync: failed to list secret: secrets is forbidden: User "
                       "\"restricted\" cannot list resource \"secrets\""));
  for (const std::string& m : logs.Messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("Initial sync")));
  // A single listing shows that the refusal was not retried.
  EXPECT_EQ(lw->list_options().size(), 1u);
}

}  // namespace
}  // namespace arkvale::controller
