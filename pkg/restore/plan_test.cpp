/*
 * Checks which objects PlanRestore drops from a restore and how it orders the rest, on small
 * objects built in memory, with no cluster involved. Each test builds a list, passes it to
 * PlanRestore, which rewrites it in place, and compares the list, the returned plan and the
 * captured info lines with exact expectations. Objects are compared as "Kind name" strings in
 * sequence, so a changed order fails a test just as a missing object does. The first test covers
 * what is skipped, the second what is moved.
 */
#include "pkg/restore/plan.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace arkvale::restore {
namespace {

using kube::Object;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds the least an object needs for planning: identity and, optionally, owner references. The
// default null `owners` leaves the ownerReferences key out altogether.
Object make(const std::string& api_version, const std::string& kind, const std::string& ns, const std::string& name,
            const Object& owners = Object()) {
  Object o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  // A cluster-scoped object gets no namespace key at all, rather than an empty one.
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!owners.is_null()) o["metadata"]["ownerReferences"] = owners;
  return o;
}

// Returns a whole ownerReferences list with one entry, ready to pass to make() as `owners`. With
// `is_controller` false the reference still names an owner, but not one that manages the object.
Object controller(const std::string& api_version, const std::string& kind, const std::string& name,
                  bool is_controller = true) {
  // The uid is made up from the name ("src-web" for "web"), and make() gives no object a uid.
  // Owners in these tests can therefore be matched only by group, kind, namespace and name.
  return Object::array({{{"apiVersion", api_version},
                         {"kind", kind},
                         {"name", name},
                         {"uid", "src-" + name},
                         {"controller", is_controller}}});
}

// Reduces objects to "Kind name", the form that Plan::deferred uses too. Group and namespace are
// lost, so objects of one kind need distinct names within a test for a mismatch to be readable.
std::vector<std::string> names(const std::vector<Object>& objects) {
  std::vector<std::string> out;
  for (const Object& o : objects)
    out.push_back(o["kind"].get<std::string>() + " " + o["metadata"]["name"].get<std::string>());
  return out;
}

// What is left to controllers or never restored, and what is not; each skipped kind is
// logged once with its count, and --include-kind keeps everything.
TEST(PlanTest, SkipsControllersChildrenAndTheSourcesMachines) {
  Object slice = make("discovery.k8s.io/v1", "EndpointSlice", "shop", "web-abc");
  // The label's value decides, not its presence: `own_slice` below carries the same key with
  // another manager and is kept.
  slice["metadata"]["labels"] = {{"endpointslice.kubernetes.io/managed-by", "endpointslice-controller.k8s.io"}};
  Object own_slice = make("discovery.k8s.io/v1", "EndpointSlice", "shop", "mine");
  own_slice["metadata"]["labels"] = {{"endpointslice.kubernetes.io/managed-by", "someone-else"}};
  struct Case {
    Object object;
    bool skipped;
  };
  Object automanaged = make("apiregistration.k8s.io/v1", "APIService", "", "v1.ops.arkvale.io");
  automanaged["metadata"]["labels"] = {{"kube-aggregator.kubernetes.io/automanaged", "true"}};
  // Skipped rows sit beside near misses that must stay. A Lease is skipped in kube-node-lease but
  // kept in shop; a Pod is skipped under an apps/v1 ReplicaSet, but kept when the reference is not
  // a controller's or when the ReplicaSet belongs to another group.
  const std::vector<Case> cases = {
      {make("v1", "Node", "", "worker-1"), true},
      {make("v1", "Event", "shop", "web.1"), true},
      {make("events.k8s.io/v1", "Event", "shop", "web.2"), true},
      {make("storage.k8s.io/v1", "CSINode", "", "worker-1"), true},
      {make("storage.k8s.io/v1", "VolumeAttachment", "", "csi-1"), true},
      {make("coordination.k8s.io/v1", "Lease", "kube-node-lease", "worker-1"), true},
      {make("coordination.k8s.io/v1", "Lease", "shop", "leader"), false},
      {make("v1", "Pod", "shop", "web-1", controller("apps/v1", "ReplicaSet", "web")), true},
      {make("v1", "Pod", "shop", "db-0", controller("apps/v1", "StatefulSet", "db")), true},
      {make("v1", "Pod", "shop", "agent-x", controller("apps/v1", "DaemonSet", "agent")), true},
      {make("v1", "Pod", "shop", "job-x", controller("batch/v1", "Job", "job")), true},
      {make("v1", "Pod", "shop", "owned-not-controlled", controller("apps/v1", "ReplicaSet", "web", false)), false},
      {make("v1", "Pod", "shop", "operator-pod", controller("demo.arkvale.io/v1", "ReplicaSet", "x")), false},
      {make("v1", "Pod", "shop", "bare"), false},
      {make("apps/v1", "ReplicaSet", "shop", "web-123", controller("apps/v1", "Deployment", "web")), true},
      {make("apps/v1", "ReplicaSet", "shop", "alone"), false},
      {make("batch/v1", "Job", "shop", "nightly-1", controller("batch/v1", "CronJob", "nightly")), true},
      {make("batch/v1", "Job", "shop", "migrate"), false},
      {make("apps/v1", "ControllerRevision", "shop", "db-1"), true},
      {slice, true},
      {own_slice, false},
      {make("v1", "PersistentVolumeClaim", "shop", "data-db-0"), false},
      {automanaged, true},
      {make("apiregistration.k8s.io/v1", "APIService", "", "v1.metrics.example"), false},
  };
  std::vector<Object> objects;
  std::vector<std::string> kept;
  // Tests skipReason on each object alone and, in the same pass, builds the input for PlanRestore
  // and the names expected to survive it. No kept object names an owner in the list, so `kept` in
  // input order is also the expected creation order.
  for (const Case& c : cases) {
    EXPECT_EQ(!skipReason(c.object).empty(), c.skipped) << c.object.dump();
    objects.push_back(c.object);
    if (!c.skipped) kept.push_back(names({c.object})[0]);
  }

  // PlanRestore erases from the list it is given, so the run with keep_all_kinds below needs its
  // own full copy, taken before the first call.
  std::vector<Object> all = objects;
  testutil::LogCapture logs;
  Plan plan = PlanRestore(objects, {});
  EXPECT_EQ(names(objects), kept);
  // Counts objects, not log lines: the four Pods share one kind and reason, so 15 skipped objects
  // give 12 lines.
  EXPECT_EQ(plan.skipped_count, 15);
  // An exact match, so it also shows that nothing was deferred: the APIService that is kept has no
  // spec.service and causes no "Creating ..." line. The two Event kinds get a line each because
  // entries are separated by apiVersion.
  EXPECT_THAT(logs.Messages('I'),
              ElementsAre("Skipped 1 Node objects (v1): they describe the source cluster's machines; --include-kind "
                          "node restores them",
                          "Skipped 1 Event objects (v1): they are the source cluster's history; --include-kind event "
                          "restores them",
                          "Skipped 1 Event objects (events.k8s.io/v1): they are the source cluster's history; "
                          "--include-kind event restores them",
                          "Skipped 1 CSINode objects (storage.k8s.io/v1): they describe the source cluster's "
                          "machines; --include-kind csinode restores them",
                          "Skipped 1 VolumeAttachment objects (storage.k8s.io/v1): they describe the source cluster's "
                          "machines; --include-kind volumeattachment restores them",
                          "Skipped 1 Lease objects (coordination.k8s.io/v1): they describe the source cluster's "
                          "machines; --include-kind lease restores them",
                          "Skipped 4 Pod objects (v1): their ReplicaSet, StatefulSet, DaemonSet or Job creates them; "
                          "--include-kind pod restores them",
                          "Skipped 1 ReplicaSet objects (apps/v1): their Deployment creates them; --include-kind "
                          "replicaset restores them",
                          "Skipped 1 Job objects (batch/v1): their CronJob creates them when they are due; "
                          "--include-kind job restores them",
                          "Skipped 1 ControllerRevision objects (apps/v1): their StatefulSet or DaemonSet writes them; "
                          "--include-kind controllerrevision restores them",
                          "Skipped 1 EndpointSlice objects (discovery.k8s.io/v1): the endpoint-slice controller writes "
                          "them for their Service; --include-kind endpointslice restores them",
                          "Skipped 1 APIService objects (apiregistration.k8s.io/v1): the API server writes them for "
                          "the groups it serves; --include-kind apiservice restores them"));

  // Without this the first run's lines would still be captured and the IsEmpty check below would
  // fail.
  logs.Clear();
  Plan everything = PlanRestore(all, {.keep_all_kinds = true});
  EXPECT_EQ(all.size(), cases.size());
  EXPECT_EQ(everything.skipped_count, 0);
  EXPECT_THAT(logs.Messages('I'), IsEmpty());
}

// Owners come before the objects naming them (their own owners first), a StatefulSet's
// claims before it, admission objects and API services after all others; everything else
// keeps its order.
TEST(PlanTest, OwnersFirstAdmissionLast) {
  auto owned_by = [](const std::string& api_version, const std::string& kind, const std::string& name) {
    return controller(api_version, kind, name);
  };
  Object metrics = make("apiregistration.k8s.io/v1", "APIService", "", "v1.metrics.example");
  // The service backend is what sets this APIService apart from v1.apps below, which has no spec
  // and keeps its place.
  metrics["spec"] = {{"service", {{"namespace", "kube-system"}, {"name", "metrics"}}}};
  Object db = make("apps/v1", "StatefulSet", "shop", "db");
  // The claim template "data" on StatefulSet "db" ties claims named data-db-N in the same
  // namespace to it. In the list, data-db-extra has no ordinal and data-db-2 is in another
  // namespace, so neither is moved ahead of db.
  db["spec"]["volumeClaimTemplates"] = Object::array({{{"metadata", {{"name", "data"}}}}});
  std::vector<Object> objects = {
      make("admissionregistration.k8s.io/v1", "ValidatingWebhookConfiguration", "", "guard"),
      make("v1", "ConfigMap", "shop", "cfg", owned_by("demo.arkvale.io/v1", "Widget", "w")),
      make("v1", "Secret", "shop", "creds", owned_by("demo.arkvale.io/v1", "Widget", "w")),
      make("v1", "ConfigMap", "shop", "orphan", owned_by("demo.arkvale.io/v1", "Widget", "not-archived")),
      metrics,
      make("apiregistration.k8s.io/v1", "APIService", "", "v1.apps"),
      make("demo.arkvale.io/v1", "Widget", "shop", "w", owned_by("demo.arkvale.io/v1", "Region", "eu")),
      make("v1", "ConfigMap", "shop", "hooked",
           owned_by("admissionregistration.k8s.io/v1", "ValidatingWebhookConfiguration", "guard")),
      make("demo.arkvale.io/v1", "Region", "", "eu"),
      // A loop of references: each placed once.
      make("v1", "ConfigMap", "shop", "a", owned_by("v1", "ConfigMap", "b")),
      make("v1", "ConfigMap", "shop", "b", owned_by("v1", "ConfigMap", "a")),
      make("admissionregistration.k8s.io/v1", "ValidatingAdmissionPolicyBinding", "", "policy-binding"),
      make("v1", "Service", "shop", "web"),
      db,
      make("v1", "PersistentVolumeClaim", "shop", "data-db-1"),
      make("v1", "PersistentVolumeClaim", "shop", "data-db-0"),
      make("v1", "PersistentVolumeClaim", "shop", "data-db-extra"),
      make("v1", "PersistentVolumeClaim", "other", "data-db-2"),
  };
  testutil::LogCapture logs;
  Plan plan = PlanRestore(objects, {});
  // ConfigMap cfg pulls Widget w forward, which first pulls its own owner, Region eu. In the loop,
  // a is met first and asks for b, whose owner a is already being placed, so b lands before a. The
  // claims keep their input order, 1 before 0. ConfigMap hooked stays put although its owner is
  // deferred: coming last outranks owners first.
  EXPECT_THAT(
      names(objects),
      ElementsAre("Region eu", "Widget w", "ConfigMap cfg", "Secret creds", "ConfigMap orphan", "APIService v1.apps",
                  "ConfigMap hooked", "ConfigMap b", "ConfigMap a", "Service web", "PersistentVolumeClaim data-db-1",
                  "PersistentVolumeClaim data-db-0", "StatefulSet db", "PersistentVolumeClaim data-db-extra",
                  "PersistentVolumeClaim data-db-2", "ValidatingWebhookConfiguration guard",
                  "APIService v1.metrics.example", "ValidatingAdmissionPolicyBinding policy-binding"));
  // Owners are listed only if they are in the list, so the Widget "not-archived" is absent. Groups
  // carry no version, and the core group is "". Region eu has an empty namespace although a Widget
  // in shop refers to it.
  EXPECT_EQ(plan.alone,
            (std::set<ObjectRef>{{"demo.arkvale.io", "Region", "", "eu"},
                                 {"demo.arkvale.io", "Widget", "shop", "w"},
                                 {"admissionregistration.k8s.io", "ValidatingWebhookConfiguration", "", "guard"},
                                 {"", "ConfigMap", "shop", "a"},
                                 {"", "ConfigMap", "shop", "b"},
                                 {"apps", "StatefulSet", "shop", "db"}}));
  // Must match the tail of `objects`, since ProcessRestore finds where the deferred part starts
  // from this list's size: here 18 - 3 = 15, the index of the webhook configuration.
  EXPECT_THAT(plan.deferred, ElementsAre("ValidatingWebhookConfiguration guard", "APIService v1.metrics.example",
                                         "ValidatingAdmissionPolicyBinding policy-binding"));
  EXPECT_THAT(logs.Messages('I'),
              ElementsAre("Creating 3 objects after every other one, so that an admission webhook or API service "
                          "whose backend does not run yet cannot refuse the others: ValidatingWebhookConfiguration "
                          "guard, APIService v1.metrics.example, ValidatingAdmissionPolicyBinding policy-binding"));
}

}  // namespace
}  // namespace arkvale::restore
