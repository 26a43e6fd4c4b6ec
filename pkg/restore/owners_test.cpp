/*
 * Checks the linker against an in-memory cluster, comparing both the rewritten objects and the
 * exact log lines. The helpers build objects and references as JSON, and FakeOwners stands in for
 * the lookup while counting its calls, which shows when an answer came from the linker's own
 * records. The first test is one long sequence on a single linker, so its steps depend on the
 * records, cached uids and logged objects left by the steps before. The other two cover a failing
 * lookup and a dry run.
 */
#include "pkg/restore/owners.h"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/testing.h"

namespace arkvale::restore {
namespace {

using kube::Object;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both flags are set so that comparing whole references also proves that a rewrite touches nothing
// but the uid.
Object ref(const std::string& api_version, const std::string& kind, const std::string& name, const std::string& uid) {
  return {{"apiVersion", api_version}, {"kind", kind}, {"name", name}, {"uid", uid}, {"controller", true},
          {"blockOwnerDeletion", true}};
}

// A null `refs`, the default, leaves out ownerReferences altogether, and an empty `ns` leaves out
// the namespace, as for a cluster-scoped object.
Object make(const std::string& api_version, const std::string& kind, const std::string& ns, const std::string& name,
            const Object& refs = Object()) {
  Object o = {{"apiVersion", api_version}, {"kind", kind}, {"metadata", {{"name", name}}}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  if (!refs.is_null()) o["metadata"]["ownerReferences"] = refs;
  return o;
}

// The target cluster's objects by "kind ns/name" -> uid; counts lookups.
struct FakeOwners {
  std::map<std::string, std::string> uids;
  int lookups = 0;
  Status error;
  // The function holds a pointer to this struct, so the struct must outlive the linker; in return,
  // a test can read `lookups` while the linker is in use.
  OwnerLinker::LookupFn Fn() {
    return [this](const Object& r, const std::string& ns) -> Result<std::string> {
      // Counted before the error check, so failed lookups count as well.
      ++lookups;
      if (!error.ok()) return error;
      // Regions are cluster-scoped.
      const std::string key =
          r["kind"].get<std::string>() + " " + (r["kind"] == "Region" ? "" : ns) + "/" + r["name"].get<std::string>();
      // A miss is a success with an empty uid, which the linker takes as "no such owner", unlike
      // `error`.
      auto it = uids.find(key);
      return it == uids.end() ? std::string() : it->second;
    };
  }
};

CreateResult created(const std::string& uid) { return {CreateOutcome::kCreated, Status(), false, uid, {}}; }

// Each kind of owner an object of a restore can name, and what its reference becomes.
TEST(OwnerLinkerTest, RewritesWaitsAndRemoves) {
  testutil::LogCapture logs;
  FakeOwners cluster;
  cluster.uids = {
      {"Widget shop/existing", "uid-existing"}, {"Deployment shop/outside", "uid-outside"}, {"Region /eu", "uid-eu"}};
  OwnerLinker linker(cluster.Fn(), /*dry_run=*/false);
  Object owner = make("demo.arkvale.io/v1", "Widget", "shop", "w");
  Object existing = make("demo.arkvale.io/v1", "Widget", "shop", "existing");
  Object failing = make("demo.arkvale.io/v1", "Widget", "shop", "broken");
  // "outside", "nowhere" and "eu" are deliberately not announced, so the linker has to ask the
  // cluster about them.
  for (const Object& o : {owner, existing, failing}) linker.Expect(o);

  // Waits while the owner of this restore is not created; unchanged meanwhile.
  const Object child =
      make("v1", "Secret", "shop", "creds", Object::array({ref("demo.arkvale.io/v1", "Widget", "w", "src-w")}));
  // Link edits its argument, so `child` stays as the unchanged copy to compare with.
  Object attempt = child;
  OwnerLinker::Linked l = linker.Link(attempt);
  EXPECT_TRUE(l.pending);
  EXPECT_EQ(l.error.message(), "its owner Widget w of this restore is not created yet");
  EXPECT_EQ(attempt, child);
  // A missing namespace may still appear, so this outcome leaves the owner pending and the next
  // Link waits again.
  linker.Record(owner, {CreateOutcome::kNamespaceMissing, Status::Error("namespaces \"shop\" not found")});
  EXPECT_TRUE(linker.Link(attempt).pending);

  linker.Record(owner, created("new-w"));
  l = linker.Link(attempt);
  EXPECT_FALSE(l.pending);
  EXPECT_TRUE(l.error.ok());
  Object want = child;
  want["metadata"]["ownerReferences"][0]["uid"] = "new-w";
  EXPECT_EQ(attempt, want);  // flags kept
  // A pending owner and a created one are both answered from the linker's records.
  EXPECT_EQ(cluster.lookups, 0);

  // An owner of the restore that existed: the cluster's uid. One that could not be created
  // and is not in the cluster, and one in neither: removed; one only in the cluster, and a
  // cluster-scoped one: the cluster's uid.
  linker.Record(existing, {CreateOutcome::kExisted, Status()});
  // Failed alone does not remove references to "broken": the cluster is asked first, and `uids`
  // has no entry for it.
  linker.Failed(failing);
  Object mixed = make(
      "v1", "ConfigMap", "shop", "mixed",
      Object::array({ref("demo.arkvale.io/v1", "Widget", "existing", "src-1"),
                     ref("demo.arkvale.io/v1", "Widget", "broken", "src-2"),
                     ref("apps/v1", "Deployment", "outside", "src-3"), ref("apps/v1", "Deployment", "nowhere", "src-4"),
                     ref("demo.arkvale.io/v1", "Region", "eu", "src-5")}));
  // Five references go in and three come out, in their old order: "broken" and "nowhere" have no
  // uid in the cluster and are dropped.
  ASSERT_TRUE(linker.Link(mixed).error.ok());
  EXPECT_EQ(mixed["metadata"]["ownerReferences"],
            Object::array({ref("demo.arkvale.io/v1", "Widget", "existing", "uid-existing"),
                           ref("apps/v1", "Deployment", "outside", "uid-outside"),
                           ref("demo.arkvale.io/v1", "Region", "eu", "uid-eu")}));

  // With no reference left, the list goes; the lookups above are remembered.
  const int lookups = cluster.lookups;
  Object lonely =
      make("v1", "ConfigMap", "shop", "lonely", Object::array({ref("apps/v1", "Deployment", "nowhere", "src-4")}));
  ASSERT_TRUE(linker.Link(lonely).error.ok());
  EXPECT_FALSE(lonely["metadata"].contains("ownerReferences"));
  EXPECT_EQ(cluster.lookups, lookups);

  // Linked again (a retried create): nothing logged twice.
  Object again =
      make("v1", "ConfigMap", "shop", "lonely", Object::array({ref("apps/v1", "Deployment", "nowhere", "x")}));
  // `again` has the kind, namespace and name of `lonely`, which is what the log record goes by;
  // the different uid "x" does not matter. The reference is still removed, only silently.
  ASSERT_TRUE(linker.Link(again).error.ok());

  // The Secret appears once although it was linked three times: the two waiting attempts logged
  // nothing and left its turn to log unused.
  EXPECT_THAT(
      logs.Messages('I'),
      ElementsAre("Re-linked resource(kind=Secret, shop/creds) to its owner Widget w: uid src-w -> new-w",
                  "Re-linked resource(kind=ConfigMap, shop/mixed) to its owner Widget existing: uid src-1 -> "
                  "uid-existing",
                  "Re-linked resource(kind=ConfigMap, shop/mixed) to its owner Deployment outside: uid src-3 "
                  "-> uid-outside",
                  "Re-linked resource(kind=ConfigMap, shop/mixed) to its owner Region eu: uid src-5 -> uid-eu"));
  // One warning for "lonely" covers both of its links. The two reasons differ because "broken" was
  // announced to the linker and "nowhere" was not.
  EXPECT_THAT(logs.Messages('W'),
              ElementsAre("Removed the owner reference of resource(kind=ConfigMap, shop/mixed) to Widget broken: the "
                          "owner could not be restored and is not in the cluster; the garbage collector would delete "
                          "the object",
                          "Removed the owner reference of resource(kind=ConfigMap, shop/mixed) to Deployment nowhere: "
                          "the owner is neither in the archive nor in the cluster; the garbage collector would delete "
                          "the object",
                          "Removed the owner reference of resource(kind=ConfigMap, shop/lonely) to Deployment "
                          "nowhere: the owner is neither in the archive nor in the cluster; the garbage collector "
                          "would delete the object"));
}

// A failed lookup fails the object; objects without references are not looked at.
TEST(OwnerLinkerTest, LookupErrorFailsTheObject) {
  FakeOwners cluster;
  cluster.error = Status::ApiError(403, "Forbidden", "deployments.apps is forbidden");
  OwnerLinker linker(cluster.Fn(), false);
  Object plain = make("v1", "ConfigMap", "shop", "plain");
  // Every lookup fails here, so success shows that an object without references returns before any
  // lookup.
  EXPECT_TRUE(linker.Link(plain).error.ok());
  Object o = make("v1", "ConfigMap", "shop", "x", Object::array({ref("apps/v1", "Deployment", "web", "u")}));
  OwnerLinker::Linked l = linker.Link(o);
  // A failed lookup is an error and not a wait: pending would tell the caller to try again once an
  // owner is created.
  EXPECT_FALSE(l.pending);
  EXPECT_EQ(l.error.message(), "failed to find the owner Deployment web: deployments.apps is forbidden");
  // The added text about the owner must not hide the kind of error, which callers can still test
  // for.
  EXPECT_TRUE(l.error.IsForbidden());
}

// A dry run never waits: an owner this restore would create is named as it is, with the
// decision logged as it would be made.
TEST(OwnerLinkerTest, DryRunTellsWithoutWaiting) {
  testutil::LogCapture logs;
  FakeOwners cluster;
  cluster.uids = {{"Widget shop/existing", "uid-existing"}};
  OwnerLinker linker(cluster.Fn(), /*dry_run=*/true);
  // Only "w" is announced, and its create is never recorded. Outside a dry run, this would make
  // Link report the object as pending.
  linker.Expect(make("demo.arkvale.io/v1", "Widget", "shop", "w"));
  Object o = make("v1", "Secret", "shop", "creds",
                  Object::array({ref("demo.arkvale.io/v1", "Widget", "w", "src-w"),
                                 ref("demo.arkvale.io/v1", "Widget", "existing", "src-e"),
                                 ref("demo.arkvale.io/v1", "Widget", "gone", "src-g")}));
  // The three references take three paths: "w" is answered from the records without a uid,
  // "existing" gets the cluster's uid, and "gone" is found nowhere.
  OwnerLinker::Linked l = linker.Link(o);
  EXPECT_FALSE(l.pending);
  // The object is changed in a dry run too: "existing" is rewritten and "gone" removed. "w" keeps
  // its source uid, as there is no new one to name.
  EXPECT_EQ(o["metadata"]["ownerReferences"],
            Object::array({ref("demo.arkvale.io/v1", "Widget", "w", "src-w"),
                           ref("demo.arkvale.io/v1", "Widget", "existing", "uid-existing")}));
  EXPECT_THAT(logs.Messages('I'),
              ElementsAre("Dry run: would re-link resource(kind=Secret, shop/creds) to its owner Widget w: uid src-w "
                          "-> the uid of the owner this restore creates",
                          "Dry run: would re-link resource(kind=Secret, shop/creds) to its owner Widget existing: uid "
                          "src-e -> uid-existing"));
  // The removal is worded as a plan, although the reference has already left the object passed in.
  EXPECT_THAT(logs.Messages('W'),
              ElementsAre("Dry run: would remove the owner reference of resource(kind=Secret, shop/creds) to Widget "
                          "gone: the owner is neither in the archive nor in the cluster; the garbage collector would "
                          "delete the object"));
  EXPECT_THAT(logs.Messages('E'), IsEmpty());
}

}  // namespace
}  // namespace arkvale::restore
