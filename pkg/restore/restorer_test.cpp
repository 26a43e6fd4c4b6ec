#include "pkg/restore/restorer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "platform/testing/testing.h"

namespace arkvale::restore {
namespace {

using kube::Object;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The whole error lines among those `logs` captured.
std::vector<std::string> errorLines(const testutil::LogCapture& logs) {
  std::vector<std::string> out;
  for (std::string& line : logs.Lines()) {
    if (!line.empty() && line[0] == 'E') out.push_back(std::move(line));
  }
  return out;
}

// A cluster as the create step sees it: namespaced objects need their Namespace, custom
// kinds need their definition, which is served only after `serve_after` more attempts to
// use the kind (a server begins to serve a new kind a moment after storing it).
class FakeCluster {
 public:
  explicit FakeCluster(int serve_after = 0) : serve_after_(serve_after) {}

  // With `dry_run` a create that would succeed stores nothing.
  CreateResult Create(const Object& o, bool dry_run = false) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string kind = o["kind"];
    const std::string name = o["metadata"]["name"];
    const std::string ns = o["metadata"].value("namespace", "");
    ++attempts_;
    if (kind == "Broken") return {CreateOutcome::kFailed, Status::ApiError(422, "Invalid", name + " is invalid")};
    if (kind == "Gadget" || o["apiVersion"] == "demo.arkvale.io/v2") {
      return {CreateOutcome::kKindNotServed,
              Status::Error(ErrorKind::kNotServed, "no matches for kind \"" + kind + "\""), true};
    }
    if (kind == "Widget") {
      if (!definitions_.contains("Widget")) {
        return {CreateOutcome::kKindNotServed, Status::Error(ErrorKind::kNotServed, "no matches for kind \"Widget\""),
                true};
      }
      if (pending_serve_ > 0) {
        --pending_serve_;
        return {CreateOutcome::kKindNotServed, Status::Error(ErrorKind::kNotServed, "no matches for kind \"Widget\""),
                true};
      }
    }
    if (!ns.empty() && !namespaces_.contains(ns)) {
      return {CreateOutcome::kNamespaceMissing,
              Status::ApiError(404, "NotFound", "namespaces \"" + ns + "\" not found", "namespaces")};
    }
    std::string key = kind + ":" + ns + "/" + name;
    if (stored_.contains(key)) return {CreateOutcome::kExisted, Status()};
    if (dry_run) return {CreateOutcome::kCreated, Status()};
    stored_.insert(key);
    if (kind == "Namespace") namespaces_.insert(name);
    if (kind == "CustomResourceDefinition") {
      definitions_.insert("Widget");
      pending_serve_ = serve_after_;
    }
    created_.push_back(key);
    return {CreateOutcome::kCreated, Status()};
  }

  // The server begins to serve the defined kind now.
  void Establish() {
    std::lock_guard<std::mutex> lock(mu_);
    pending_serve_ = 0;
  }
  bool Has(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return stored_.contains(key);
  }
  std::vector<std::string> created() {
    std::lock_guard<std::mutex> lock(mu_);
    return created_;
  }
  int attempts() {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_;
  }

 private:
  const int serve_after_;
  std::mutex mu_;
  std::set<std::string> namespaces_{"default"};  // guarded by mu_
  std::set<std::string> definitions_;            // guarded by mu_
  int pending_serve_ = 0;                        // guarded by mu_
  std::set<std::string> stored_;                 // guarded by mu_
  std::vector<std::string> created_;             // guarded by mu_
  int attempts_ = 0;                             // guarded by mu_
};

Object obj(const std::string& kind, const std::string& ns, const std::string& name) {
  std::string api_version = kind == "Widget" || kind == "Gadget" ? "demo.arkvale.io/v1"
                            : kind == "CustomResourceDefinition" ? "apiextensions.k8s.io/v1"
                                                                 : "v1";
  Object o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (kind == "CustomResourceDefinition") {
    // Widgets in v1; v2 is defined but not served.
    o["spec"] = {{"group", "demo.arkvale.io"},
                 {"names", {{"kind", "Widget"}, {"plural", "widgets"}}},
                 {"versions", {{{"name", "v1"}, {"served", true}}, {{"name", "v2"}, {"served", false}}}}};
  }
  return o;
}

// The lines of `logs` of severity `severity` ('E', 'W', 'I'), from "] " on.
std::vector<std::string> messages(const testutil::LogCapture& logs, char severity) {
  std::vector<std::string> out;
  for (const std::string& line : logs.Lines()) {
    if (line.empty() || line[0] != severity) continue;
    std::string message = line.substr(line.find("] ") + 2);
    if (message.ends_with('\n')) message.pop_back();
    out.push_back(std::move(message));
  }
  return out;
}

Restorer::Counts restore(FakeCluster& cluster, const std::vector<Object>& objects, int parallelism) {
  Restorer restorer([&](const Object& o) { return cluster.Create(o); },
                    {.parallelism = parallelism,
                     .kind_grace = std::chrono::minutes(10),
                     .retry_interval = std::chrono::milliseconds(1)});
  for (const Object& o : objects) restorer.Add(o);
  return restorer.Finish();
}

// Objects that come before their Namespace or their kind's definition are created after
// it, in their own order; only an object that can never be created is logged and counted.
TEST(RestorerTest, HeldBackObjectsAreRetriedInOrder) {
  for (int parallelism : {1, 3}) {
    SCOPED_TRACE(parallelism);
    testutil::LogCapture errors;
    FakeCluster cluster;
    Restorer::Counts counts = restore(cluster,
                                      {
                                          obj("ConfigMap", "shop", "b"),
                                          obj("Widget", "shop", "w1"),
                                          obj("ConfigMap", "default", "cfg"),
                                          obj("ConfigMap", "shop", "a"),
                                          obj("Namespace", "", "shop"),
                                          obj("ConfigMap", "gone", "lost"),
                                          obj("CustomResourceDefinition", "", "widgets.demo.arkvale.io"),
                                          obj("Widget", "", "cluster-widget"),
                                      },
                                      parallelism);
    EXPECT_EQ(counts.total, 8);
    EXPECT_EQ(counts.failed, 1);
    // Several workers create the independent objects of a pass in any order.
    std::vector<std::string> want = {
        "ConfigMap:default/cfg",  "Namespace:/shop",  "CustomResourceDefinition:/widgets.demo.arkvale.io",
        "Widget:/cluster-widget", "ConfigMap:shop/b", "Widget:shop/w1",
        "ConfigMap:shop/a"};
    if (parallelism == 1) {
      EXPECT_THAT(cluster.created(), ElementsAreArray(want));
    } else {
      EXPECT_THAT(cluster.created(), UnorderedElementsAreArray(want));
    }
    std::vector<std::string> lines = errorLines(errors);
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr("] create resource obj lost error: namespaces \"gone\" not found"));
  }
}

// A chain: the custom resource needs its namespace, whose object comes after it, and a
// kind that is served only some attempts after its definition was stored.
TEST(RestorerTest, RetriesWhileKindIsComing) {
  testutil::LogCapture errors;
  FakeCluster cluster(/*serve_after=*/3);
  Restorer::Counts counts = restore(cluster,
                                    {
                                        obj("Widget", "team", "w"),
                                        obj("CustomResourceDefinition", "", "widgets.demo.arkvale.io"),
                                        obj("Namespace", "", "team"),
                                    },
                                    1);
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_THAT(cluster.created(),
              ElementsAre("CustomResourceDefinition:/widgets.demo.arkvale.io", "Namespace:/team", "Widget:team/w"));
  EXPECT_THAT(errorLines(errors), IsEmpty());
}

// A kind that no object of the restore defines is not waited for; its failure is logged
// with the mapping line first.
TEST(RestorerTest, UnservedKindWithoutDefinitionFailsAtOnce) {
  testutil::LogCapture errors;
  FakeCluster cluster;
  Restorer::Counts counts = restore(cluster, {obj("Widget", "", "w"), obj("Broken", "", "x")}, 1);
  EXPECT_EQ(counts.total, 2);
  EXPECT_EQ(counts.failed, 2);
  std::vector<std::string> lines = errorLines(errors);
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_THAT(lines[0], HasSubstr("] create resource obj x error: x is invalid"));
  EXPECT_THAT(lines[1], HasSubstr("] Failed to get GVR from GVK demo.arkvale.io/v1 Widget. Error: no matches"));
  EXPECT_THAT(lines[2], HasSubstr("] create resource obj w error: no matches for kind \"Widget\""));
}

// Objects that wait for an owner of the same restore are created once it is, even when
// they come before it; when the owner fails, they are tried once more (the create then
// decides what their reference becomes) and do not fail with it.
TEST(RestorerTest, ObjectsWaitForTheirOwners) {
  for (int parallelism : {1, 3}) {
    SCOPED_TRACE(parallelism);
    testutil::LogCapture logs;
    FakeCluster cluster;
    std::mutex mu;
    std::set<std::string> failed_owners;  // guarded by mu
    auto key = [](const Object& o) {
      return o["metadata"].value("namespace", "") + "/" + o["metadata"]["name"].get<std::string>();
    };
    auto create = [&](const Object& o) -> CreateResult {
      if (auto owner = o["metadata"].find("owner"); owner != o["metadata"].end()) {
        std::lock_guard<std::mutex> lock(mu);
        if (!failed_owners.contains(*owner) && !cluster.Has("ConfigMap:" + owner->get<std::string>()) &&
            !cluster.Has("Broken:" + owner->get<std::string>())) {
          return {CreateOutcome::kOwnerPending, Status::Error("its owner is not created yet")};
        }
      }
      return cluster.Create(o);
    };
    auto owned = [](Object o, const std::string& owner) {
      o["metadata"]["owner"] = owner;
      return o;
    };
    Restorer restorer(
        create, {.parallelism = parallelism,
                 .kind_grace = std::chrono::minutes(10),
                 .retry_interval = std::chrono::milliseconds(1),
                 .alone = [](const Object& o) { return o["metadata"]["name"].get<std::string>().starts_with("owner"); },
                 .on_failed =
                     [&](const Object& o, const Status&) {
                       std::lock_guard<std::mutex> lock(mu);
                       failed_owners.insert(key(o));
                     }});
    for (const Object& o : {
             owned(obj("ConfigMap", "late", "child-1"), "late/owner-1"),  // before its owner
             obj("ConfigMap", "late", "owner-1"),
             obj("Namespace", "", "late"),
             obj("Broken", "default", "owner-2"),  // fails at once
             owned(obj("ConfigMap", "default", "child-2"), "default/owner-2"),
             obj("ConfigMap", "gone", "owner-3"),  // fails in the end
             owned(obj("ConfigMap", "default", "child-3"), "gone/owner-3"),
             obj("ConfigMap", "default", "plain"),
         }) {
      restorer.Add(o);
    }
    Restorer::Counts counts = restorer.Finish();
    EXPECT_EQ(counts.total, 8);
    EXPECT_EQ(counts.failed, 2);
    std::vector<std::string> want = {"Namespace:/late",         "ConfigMap:default/child-2",
                                     "ConfigMap:default/plain", "ConfigMap:late/owner-1",
                                     "ConfigMap:late/child-1",  "ConfigMap:default/child-3"};
    if (parallelism == 1) {
      EXPECT_THAT(cluster.created(), ElementsAreArray(want));
    } else {
      EXPECT_THAT(cluster.created(), UnorderedElementsAreArray(want));
    }
    EXPECT_THAT(messages(logs, 'E'), ElementsAre("create resource obj owner-2 error: owner-2 is invalid",
                                                 "create resource obj owner-3 error: namespaces \"gone\" not found"));
  }
}

// Flush settles what was held back before the objects that must come after all others: a
// custom resource that waited for its kind is created before them; an object that can
// never be created fails only at the end.
TEST(RestorerTest, FlushSettlesHeldBackObjectsFirst) {
  testutil::LogCapture logs;
  FakeCluster cluster(/*serve_after=*/3);
  Restorer restorer(
      [&](const Object& o) { return cluster.Create(o); },
      {.parallelism = 1, .kind_grace = std::chrono::minutes(10), .retry_interval = std::chrono::milliseconds(1)});
  restorer.Add(obj("Widget", "", "w"));
  restorer.Add(obj("ConfigMap", "gone", "lost"));
  restorer.Add(obj("CustomResourceDefinition", "", "widgets.demo.arkvale.io"));
  restorer.Flush();
  EXPECT_THAT(messages(logs, 'E'), IsEmpty());
  restorer.Add(obj("ConfigMap", "", "last"));
  Restorer::Counts counts = restorer.Finish();
  EXPECT_EQ(counts.total, 4);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_THAT(cluster.created(),
              ElementsAre("CustomResourceDefinition:/widgets.demo.arkvale.io", "Widget:/w", "ConfigMap:/last"));
  EXPECT_THAT(messages(logs, 'E'), ElementsAre("create resource obj lost error: namespaces \"gone\" not found"));
}

// Objects of a namespace that does not exist yet cost one request in a pass, not one each;
// AddFailed counts without creating.
TEST(RestorerTest, MissingNamespaceAskedOncePerPass) {
  testutil::LogCapture errors;
  FakeCluster cluster;
  Restorer restorer([&](const Object& o) { return cluster.Create(o); }, {.parallelism = 1});
  for (int i = 0; i < 50; ++i) restorer.Add(obj("ConfigMap", "late", fmt::format("cm-{:02}", i)));
  restorer.AddFailed();
  restorer.Add(obj("Namespace", "", "late"));
  Restorer::Counts counts = restorer.Finish();
  EXPECT_EQ(counts.total, 52);
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(cluster.attempts(), 1 + 1 + 50);
  EXPECT_THAT(cluster.created(), SizeIs(51));
}

// Many independent objects created by several workers: each exactly once, the Namespace
// objects (which others depend on) never beside the ConfigMaps.
TEST(RestorerTest, ConcurrentCreatesEachObjectOnce) {
  testutil::LogCapture errors;
  FakeCluster cluster;
  std::vector<Object> objects;
  std::vector<std::string> want;
  for (int ns = 0; ns < 5; ++ns) {
    for (int i = 0; i < 100; ++i) {
      objects.push_back(obj("ConfigMap", fmt::format("ns-{}", ns), fmt::format("cm-{}", i)));
      want.push_back(fmt::format("ConfigMap:ns-{}/cm-{}", ns, i));
    }
    if (ns % 2 == 0) objects.push_back(obj("Namespace", "", fmt::format("ns-{}", ns)));
  }
  for (int ns = 1; ns < 5; ns += 2) objects.push_back(obj("Namespace", "", fmt::format("ns-{}", ns)));
  Restorer::Counts counts = restore(cluster, objects, 4);
  EXPECT_EQ(counts.total, 505);
  EXPECT_EQ(counts.failed, 0);
  std::vector<std::string> created = cluster.created();
  std::vector<std::string> configmaps;
  for (const std::string& key : created) {
    if (key.starts_with("ConfigMap:")) configmaps.push_back(key);
  }
  std::sort(configmaps.begin(), configmaps.end());
  std::sort(want.begin(), want.end());
  EXPECT_THAT(configmaps, ElementsAreArray(want));
  EXPECT_THAT(created, SizeIs(505));
  EXPECT_THAT(errorLines(errors), IsEmpty());
}

// Cluster-scoped objects that depend on nothing (Namespaces, definitions, ClusterRoles) are
// created in parallel with each other, but never beside the namespaced objects that come
// after them (which may need them), nor beside an object of another kind before them.
TEST(RestorerTest, ClusterScopedDefinitionsInParallelNotBesideOthers) {
  testutil::LogCapture errors;
  FakeCluster cluster;
  std::mutex mu;
  std::condition_variable changed;
  int cluster_scoped = 0, namespaced = 0, max_cluster_scoped = 0;  // guarded by mu
  std::vector<std::string> overlaps;                               // guarded by mu
  auto create = [&](const Object& o) {
    const bool scoped = o["metadata"].value("namespace", "").empty();
    const std::string kind = o["kind"];
    {
      std::unique_lock<std::mutex> lock(mu);
      if (scoped ? namespaced > 0 : cluster_scoped > 0) overlaps.push_back(kind);
      if (scoped && kind == "PriorityClass" && cluster_scoped > 0) overlaps.push_back(kind);
      (scoped ? cluster_scoped : namespaced) += 1;
      if (scoped) {
        max_cluster_scoped = std::max(max_cluster_scoped, cluster_scoped);
        changed.notify_all();
        // Held until two ran side by side once: created one at a time, each gives up after
        // a while and the maximum stays 1.
        if (kind != "PriorityClass") {
          changed.wait_for(lock, std::chrono::seconds(2), [&] { return max_cluster_scoped > 1; });
        }
      }
    }
    CreateResult result = cluster.Create(o);
    std::lock_guard<std::mutex> lock(mu);
    (scoped ? cluster_scoped : namespaced) -= 1;
    return result;
  };
  std::vector<Object> objects = {obj("ConfigMap", "default", "before"), obj("PriorityClass", "", "high")};
  for (int i = 0; i < 4; ++i) {
    objects.push_back(obj("Namespace", "", fmt::format("ns-{}", i)));
    Object role = obj("ClusterRole", "", fmt::format("role-{}", i));
    role["apiVersion"] = "rbac.authorization.k8s.io/v1";
    objects.push_back(std::move(role));
  }
  objects.push_back(obj("CustomResourceDefinition", "", "widgets.demo.arkvale.io"));
  for (int i = 0; i < 4; ++i) objects.push_back(obj("ConfigMap", fmt::format("ns-{}", i), "after"));
  objects.push_back(obj("Widget", "ns-0", "w"));

  Restorer restorer(create, {.parallelism = 3});
  for (Object& o : objects) restorer.Add(std::move(o));
  Restorer::Counts counts = restorer.Finish();
  EXPECT_EQ(counts.total, 16);
  EXPECT_EQ(counts.failed, 0);
  EXPECT_GE(max_cluster_scoped, 2);
  EXPECT_THAT(overlaps, IsEmpty());
  // Nothing was held back for its namespace or kind: the creates after the lane came after it.
  EXPECT_EQ(cluster.attempts(), 16);
  EXPECT_THAT(errorLines(errors), IsEmpty());
}

// A kind defined by a definition of the same restore is awaited (await_established) once
// per definition, however many objects find it not served yet, and each such object is
// created again at once: no pass of retries waits for the server.
TEST(RestorerTest, AwaitsEstablishedDefinitionOnce) {
  for (int parallelism : {1, 3}) {
    SCOPED_TRACE(parallelism);
    testutil::LogCapture errors;
    FakeCluster cluster(/*serve_after=*/1000000);
    std::mutex mu;
    std::vector<std::string> awaited;  // guarded by mu
    Restorer restorer([&](const Object& o) { return cluster.Create(o); },
                      {.parallelism = parallelism,
                       .kind_grace = std::chrono::milliseconds(1),
                       .retry_interval = std::chrono::milliseconds(1),
                       .await_established = [&](const std::string& name) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(20));
                         cluster.Establish();
                         std::lock_guard<std::mutex> lock(mu);
                         awaited.push_back(name);
                         return Status();
                       }});
    restorer.Add(obj("CustomResourceDefinition", "", "widgets.demo.arkvale.io"));
    for (int i = 0; i < 6; ++i) restorer.Add(obj("Widget", "default", fmt::format("w-{}", i)));
    Restorer::Counts counts = restorer.Finish();
    EXPECT_EQ(counts.total, 7);
    EXPECT_EQ(counts.failed, 0);
    EXPECT_THAT(awaited, ElementsAre("widgets.demo.arkvale.io"));
    EXPECT_THAT(cluster.created(), SizeIs(7));
    EXPECT_THAT(errorLines(errors), IsEmpty());
  }
}

// A dry run stores nothing, so a Namespace or a definition of kinds that would be created
// never comes: the objects that need it count as would-be-created but not validated, while
// objects that would fail in a real restore fail here too (an unserved kind also in a
// namespace that would be created), each reported once with its reason, in the order added.
//
// With a kind check, the objects of a namespace that would be created are not sent: their
// kind is checked instead, with the same outcomes.
TEST(RestorerTest, DryRunCountsWhatItCannotValidate) {
  for (auto [parallelism, with_kind_check] : {std::pair{1, false}, {3, false}, {1, true}, {3, true}}) {
    SCOPED_TRACE(testing::Message() << "parallelism " << parallelism << ", kind check " << with_kind_check);
    testutil::LogCapture logs;
    FakeCluster cluster;
    ASSERT_EQ(cluster.Create(obj("ConfigMap", "default", "old")).outcome, CreateOutcome::kCreated);
    Object v2 = obj("Widget", "", "v2-widget");
    v2["apiVersion"] = "demo.arkvale.io/v2";
    std::atomic<int> kind_checks = 0;
    std::mutex told_mu;
    std::vector<std::string> failed, unvalidated;  // guarded by told_mu
    Restorer::CreateFn check_kind;
    if (with_kind_check) {
      // A dry run defines no kind: Widget and Gadget are never served.
      check_kind = [&](const Object& o) -> CreateResult {
        ++kind_checks;
        if (o["kind"] == "Widget" || o["kind"] == "Gadget") {
          return {CreateOutcome::kKindNotServed,
                  Status::Error(ErrorKind::kNotServed, "no matches for kind \"" + std::string(o["kind"]) + "\""), true};
        }
        return {CreateOutcome::kCreated, Status()};
      };
    }
    Restorer restorer([&](const Object& o) { return cluster.Create(o, /*dry_run=*/true); },
                      {.parallelism = parallelism,
                       .kind_grace = std::chrono::minutes(10),
                       .retry_interval = std::chrono::milliseconds(1),
                       .dry_run = true,
                       .check_kind = check_kind,
                       .on_failed =
                           [&](const Object& o, const Status& error) {
                             std::lock_guard<std::mutex> lock(told_mu);
                             failed.push_back(std::string(o["metadata"]["name"]) + ": " + error.message());
                           },
                       .on_unvalidated =
                           [&](const Object& o, const std::string& why) {
                             std::lock_guard<std::mutex> lock(told_mu);
                             unvalidated.push_back(std::string(o["metadata"]["name"]) + ": " + why);
                           }});
    for (const Object& o : {
             obj("ConfigMap", "shop", "b"),                                   // 0 namespace comes later
             obj("Widget", "", "early-widget"),                               // 1 definition comes later
             obj("ConfigMap", "default", "cfg"),                              // 2 would be created
             obj("ConfigMap", "default", "old"),                              // 3 exists
             obj("Namespace", "", "shop"),                                    // 4 would be created
             obj("ConfigMap", "gone", "lost"),                                // 5 no such namespace
             obj("CustomResourceDefinition", "", "widgets.demo.arkvale.io"),  // 6 would be created
             obj("Widget", "shop", "w"),                                      // 7 both would be created
             obj("Broken", "", "x"),                                          // 8 invalid
             obj("Gadget", "", "g"),                                          // 9 nothing defines it
             v2,                                                              // 10 version not served
             obj("ConfigMap", "shop", "a"),                                   // 11 namespace had its dry run
             obj("Gadget", "shop", "unknown"),                                // 12 nothing defines it
         }) {
      restorer.Add(o);
    }
    restorer.AddFailed(obj("ConfigMap", "default", "rewrite"), Status::Error("bad image"));  // 13
    Restorer::Counts counts = restorer.Finish();
    EXPECT_EQ(counts.total, 14);
    EXPECT_EQ(counts.failed, 6);
    EXPECT_EQ(counts.existed, 1);
    EXPECT_EQ(counts.unvalidated, 4);
    EXPECT_THAT(cluster.created(), ElementsAre("ConfigMap:default/old"));
    EXPECT_THAT(messages(logs, 'W'),
                ElementsAre("Dry run: would create resource(kind=ConfigMap, shop/b), not validated by the server: its "
                            "namespace \"shop\" would be created by this restore",
                            "Dry run: would create resource(kind=Widget, /early-widget), not validated by the server: "
                            "its kind Widget of demo.arkvale.io/v1 would be defined by this restore",
                            "Dry run: would create resource(kind=Widget, shop/w), not validated by the server: its "
                            "kind Widget of demo.arkvale.io/v1 would be defined by this restore",
                            "Dry run: would create resource(kind=ConfigMap, shop/a), not validated by the server: its "
                            "namespace \"shop\" would be created by this restore"));
    // What the callbacks are told: the same, but the object that was never added.
    EXPECT_THAT(unvalidated, UnorderedElementsAre(
                                 "b: its namespace \"shop\" would be created by this restore",
                                 "early-widget: its kind Widget of demo.arkvale.io/v1 would be defined by this restore",
                                 "w: its kind Widget of demo.arkvale.io/v1 would be defined by this restore",
                                 "a: its namespace \"shop\" would be created by this restore"));
    EXPECT_THAT(failed,
                UnorderedElementsAre("lost: namespaces \"gone\" not found", "x: x is invalid",
                                     "g: no matches for kind \"Gadget\"", "v2-widget: no matches for kind \"Widget\"",
                                     "unknown: no matches for kind \"Gadget\""));
    EXPECT_THAT(messages(logs, 'E'),
                ElementsAre("Dry run: would fail to create resource(kind=ConfigMap, gone/lost): namespaces \"gone\" "
                            "not found",
                            "Dry run: would fail to create resource(kind=Broken, /x): x is invalid",
                            "Dry run: would fail to create resource(kind=Gadget, /g): no matches for kind \"Gadget\"",
                            "Dry run: would fail to create resource(kind=Widget, /v2-widget): no matches for kind "
                            "\"Widget\"",
                            "Dry run: would fail to create resource(kind=Gadget, shop/unknown): no matches for kind "
                            "\"Gadget\"",
                            "Dry run: would fail to create resource(kind=ConfigMap, default/rewrite): bad image"));
    // Widgets after the dry run of their definition are never sent; an object of "shop" is
    // sent (its kind may be unserved) unless its kind was found unserved in the same pass.
    // Pass one sends 11; pass two "shop/b", "lost", "g" and "v2-widget"; pass three, in
    // which nothing more resolves, the last three again. With the kind check, "shop/a" and
    // "shop/b" are checked instead of sent.
    if (with_kind_check) {
      EXPECT_EQ(cluster.attempts(), 1 + 10 + 3 + 3);
      EXPECT_EQ(kind_checks, 2);
    } else {
      EXPECT_EQ(cluster.attempts(), 1 + 11 + 4 + 3);
    }
  }
}

}  // namespace
}  // namespace arkvale::restore
