/*
 * Runs Verify against an in-memory cluster of uid maps and checks the count, the callback, the log
 * and the calls made. FakeCluster::Create stores an object's uid and returns the result that goes
 * to Add, so records and cluster agree at first. Each test then upsets that agreement, by bad
 * owner references in one and by changes during the wait in the other.
 */
#include "pkg/restore/verify.h"

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/testing/testing.h"

namespace arkvale::restore {
namespace {

using kube::Object;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const kube::GroupVersionResource kWidgets{"demo.arkvale.io", "v1", "widgets"};

// The target cluster: objects by resource and "ns/name" -> uid. `during_settle` changes it
// while the restore waits.
struct FakeCluster {
  // Keyed by the plural resource name alone; group and version play no part in the fake.
  std::map<std::string, std::map<std::string, std::string>> objects;  // resource -> key -> uid
  std::vector<std::chrono::milliseconds> sleeps;
  // One entry per list call, in call order, so a repeated listing of a resource would show up as a
  // duplicate.
  std::vector<std::string> listed;
  std::function<void()> during_settle;

  // The functions hold `this`, so the FakeCluster must stay in place while they are used, and
  // changes made after this call are visible to them.
  Verifier::Cluster Fn() {
    Verifier::Cluster c;
    c.owner_uid = [this](const Object& ref, const std::string& ns) -> Result<std::string> {
      // Kinds other than Widget are looked up among the configmaps. That is enough here, as the
      // owner references in these tests all name Widgets.
      const std::string resource = ref["kind"] == "Widget" ? "widgets" : "configmaps";
      auto& of = objects[resource];
      auto it = of.find(ns + "/" + ref["name"].get<std::string>());
      // A missing owner is a successful answer with an empty uid, not an error; Verify treats the
      // two differently.
      return it == of.end() ? std::string() : it->second;
    };
    c.list = [this](const kube::GroupVersionResource& gvr) -> Result<std::map<std::string, std::string>> {
      // Recorded before the refusal below, so a failed list counts as a call too.
      listed.push_back(gvr.resource);
      // Secrets are always refused, which drives the path where existence cannot be checked.
      if (gvr.resource == "secrets") return Status::ApiError(403, "Forbidden", "secrets is forbidden");
      return objects[gvr.resource];
    };
    c.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      // Runs between the two passes of Verify: the owner check has seen the old state, the lists
      // will see the new one.
      if (during_settle) during_settle();
      return true;
    };
    return c;
  }

  // Creates an object and returns the CreateResult a create gives.
  CreateResult Create(const kube::GroupVersionResource& gvr, const Object& o) {
    // The uid follows from the name, "child" giving "uid-child", so tests can write owner uids and
    // expected messages as literals.
    std::string uid = "uid-" + o["metadata"]["name"].get<std::string>();
    objects[gvr.resource]
           [o["metadata"]["namespace"].get<std::string>() + "/" + o["metadata"]["name"].get<std::string>()] = uid;
    return {CreateOutcome::kCreated, Status(), false, uid, gvr};
  }
};

// With the default null `refs` no ownerReferences field is set at all, rather than an empty one.
Object make(const std::string& kind, const std::string& name, const Object& refs = Object()) {
  Object o = {{"apiVersion", kind == "Widget" ? "demo.arkvale.io/v1" : "v1"},
              {"kind", kind},
              {"metadata", {{"name", name}, {"namespace", "shop"}}}};
  if (!refs.is_null()) o["metadata"]["ownerReferences"] = refs;
  return o;
}

// Builds an array of one reference. `controller` is written even when false, so the field is
// present as a boolean in both cases.
Object ownedBy(const std::string& kind, const std::string& name, const std::string& uid, bool controller = false) {
  return Object::array({{{"apiVersion", kind == "Widget" ? "demo.arkvale.io/v1" : "v1"},
                         {"kind", kind},
                         {"name", name},
                         {"uid", uid},
                         {"controller", controller}}});
}

// At once: an owner reference that names no existing owner, or another uid, is caught
// before any wait; those objects are not checked again after it.
TEST(VerifierTest, BrokenOwnersFoundAtOnce) {
  testutil::LogCapture logs;
  FakeCluster cluster;
  Verifier verifier;
  verifier.Add(make("Widget", "w"), cluster.Create(kWidgets, make("Widget", "w")));
  // "good" names the uid that w really has. "stale" names an existing owner under the wrong uid,
  // and "orphan" names an owner that was never created, which gives the two kinds of broken
  // reference.
  for (const Object& o : {make("ConfigMap", "good", ownedBy("Widget", "w", "uid-w")),
                          make("ConfigMap", "stale", ownedBy("Widget", "w", "src-w")),
                          make("ConfigMap", "orphan", ownedBy("Widget", "gone", "uid-gone"))}) {
    verifier.Add(o, cluster.Create(kConfigMaps, o));
  }
  // Existing objects and failures are not the restore's.
  verifier.Add(make("ConfigMap", "old"), {CreateOutcome::kExisted, Status()});
  // The owner pass asks about owners only, so the absence of the object itself does not change its
  // result.
  cluster.objects["configmaps"].erase("shop/orphan");  // would be the collector's doing

  std::vector<std::string> lost;
  // A settle time of zero ends Verify after the owner pass; the two counted are "stale" and
  // "orphan".
  EXPECT_EQ(
      verifier.Verify(cluster.Fn(), std::chrono::milliseconds(0),
                      [&](const Verifier::Lost& l) {
                        lost.push_back(fmt::format("{} {} {}/{}: {}", l.api_version, l.kind, l.ns, l.name, l.why));
                      }),
      2);
  // Objects are reported in the order they were added, which ElementsAre relies on.
  EXPECT_THAT(lost, ElementsAre("v1 ConfigMap shop/stale: it will be deleted by the garbage collector: its owner "
                                "Widget w has uid uid-w, not the uid src-w it names",
                                "v1 ConfigMap shop/orphan: it will be deleted by the garbage collector: its owner "
                                "Widget gone (uid uid-gone) does not exist"));
  EXPECT_THAT(cluster.sleeps, IsEmpty());
  EXPECT_THAT(cluster.listed, IsEmpty());
  EXPECT_THAT(logs.Messages('E'),
              ElementsAre("Restored resource(kind=ConfigMap, shop/stale) will be deleted by the garbage collector: "
                          "its owner Widget w has uid uid-w, not the uid src-w it names",
                          "Restored resource(kind=ConfigMap, shop/orphan) will be deleted by the garbage collector: "
                          "its owner Widget gone (uid uid-gone) does not exist"));
}

// After the settle time, one list per resource: what was deleted or replaced meanwhile is
// logged with the reason that can be seen, and counted; what cannot be listed only logged.
TEST(VerifierTest, SettleCheckFindsDeletedAndReplacedObjects) {
  testutil::LogCapture logs;
  FakeCluster cluster;
  Verifier verifier;
  // Each entry takes its own path after the wait: "owner" vanishes without an owner of its own,
  // "child" goes with its owner, "controlled" goes while its controller stays, "plain" goes
  // unexplained, "replaced" gets a new uid, "kept" is unchanged, and the Secret cannot be listed.
  std::vector<std::pair<kube::GroupVersionResource, Object>> restored = {
      {kWidgets, make("Widget", "owner")},
      {kConfigMaps, make("ConfigMap", "child", ownedBy("Widget", "owner", "uid-owner"))},
      {kConfigMaps, make("ConfigMap", "controlled", ownedBy("Widget", "stays", "uid-stays", true))},
      {kConfigMaps, make("ConfigMap", "plain")},
      {kConfigMaps, make("ConfigMap", "replaced")},
      {kConfigMaps, make("ConfigMap", "kept")},
      {{"", "v1", "secrets"}, make("Secret", "unlisted")},
  };
  // Present in the cluster but never passed to Add, so it serves as a live owner without being
  // checked itself. As its uid holds in both passes, the loss of "controlled" is put down to the
  // controller.
  cluster.objects["widgets"]["shop/stays"] = "uid-stays";
  for (const auto& [gvr, o] : restored) verifier.Add(o, cluster.Create(gvr, o));
  cluster.during_settle = [&] {
    auto& cms = cluster.objects["configmaps"];
    // The first pass still found uid-owner. The second looks the owner up again, gets an empty uid
    // and can explain why "child" is gone.
    cluster.objects["widgets"].erase("shop/owner");
    cms.erase("shop/child");
    cms.erase("shop/controlled");
    cms.erase("shop/plain");
    // The key stays and only the uid changes, which must read as a replacement and not as a
    // deletion.
    cms["shop/replaced"] = "uid-other";
  };

  std::vector<std::string> lost;
  // Seven objects are recorded; "kept" still matches and "unlisted" only earns a warning, which
  // leaves five.
  EXPECT_EQ(verifier.Verify(cluster.Fn(), std::chrono::seconds(5),
                            [&](const Verifier::Lost& l) {
                              lost.push_back(fmt::format("{} {} {}/{}", l.api_version, l.kind, l.ns, l.name));
                              // Only the start of the reason is compared here; the log
                              // expectations below cover the full text.
                              if (l.name == "replaced") {
                                EXPECT_THAT(l.why, StartsWith("it was replaced after it was created: it has uid "
                                                              "uid-other, not uid-replaced; "));
                              } else {
                                EXPECT_THAT(l.why, StartsWith("it was deleted after it was created: "));
                              }
                            }),
            5);
  EXPECT_THAT(lost,
              ElementsAre("demo.arkvale.io/v1 Widget shop/owner", "v1 ConfigMap shop/child",
                          "v1 ConfigMap shop/controlled", "v1 ConfigMap shop/plain", "v1 ConfigMap shop/replaced"));
  EXPECT_THAT(cluster.sleeps, ElementsAre(std::chrono::seconds(5)));
  // Five ConfigMaps were recorded, yet their resource appears once, which shows that the list is
  // shared.
  EXPECT_THAT(cluster.listed, UnorderedElementsAre("widgets", "configmaps", "secrets"));
  EXPECT_THAT(
      logs.Messages('E'),
      ElementsAre(
          "Restored resource(kind=Widget, shop/owner) was deleted after it was created: something in the cluster (a "
          "controller, an admission webhook or a user) removed it; the restore cannot see what",
          "Restored resource(kind=ConfigMap, shop/child) was deleted after it was created: its owner Widget owner "
          "(uid uid-owner) does not exist, and the garbage collector deletes what it owns",
          "Restored resource(kind=ConfigMap, shop/controlled) was deleted after it was created: its controller Widget "
          "stays removed it",
          "Restored resource(kind=ConfigMap, shop/plain) was deleted after it was created: something in the cluster "
          "(a controller, an admission webhook or a user) removed it; the restore cannot see what",
          "Restored resource(kind=ConfigMap, shop/replaced) was replaced after it was created: it has uid uid-other, "
          "not uid-replaced; something in the cluster (a controller, an admission webhook or a user) removed it; the "
          "restore cannot see what"));
  // The warning carries the message of the status only, without the code 403 or the reason
  // "Forbidden".
  EXPECT_THAT(logs.Messages('W'), ElementsAre("Could not check that restored resource(kind=Secret, shop/unlisted) "
                                              "still exists: secrets is forbidden"));
  EXPECT_THAT(logs.Messages('I'), ElementsAre("Waiting 5s for the restored objects to settle, then checking that "
                                              "they still exist"));
}

}  // namespace
}  // namespace arkvale::restore
