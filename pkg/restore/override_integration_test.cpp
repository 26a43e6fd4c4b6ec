// The typed conversion against a real API server: objects the server returns lose nothing
// on the way through their typed form, and objects rewritten by a restore configuration
// are accepted by the server with the rewritten values.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/restore/override.h"
#include "platform/kube/cluster_testing.h"
#include "platform/kube/testing.h"

namespace arkvale::restore {
namespace {

using Json = kube::Object;
using kube::testing::Kubectl;

const std::string kWorkloads = std::string(ARKVALE_SOURCE_DIR) + "/pkg/restore/testdata/workloads.yaml";
const char* kKinds = "deployments,statefulsets,daemonsets,replicasets,jobs,pods,persistentvolumeclaims";

// Reads all kinds of kKinds in one call. The expectations record a failure without ending the
// test, and output that is not a JSON object gives an empty vector.
std::vector<Json> ListObjects(const std::string& ns) {
  kube::testing::CommandResult got = Kubectl("-n " + ns + " get " + kKinds + " -o json");
  EXPECT_EQ(got.status, 0) << got.output;
  // With exceptions turned off, malformed output gives a discarded value instead of a throw;
  // is_object() is false for it, so the next expectation reports the raw output.
  Json list = Json::parse(got.output, nullptr, false);
  EXPECT_TRUE(list.is_object() && list["items"].is_array()) << got.output;
  return list.is_object() ? list["items"].get<std::vector<Json>>() : std::vector<Json>();
}

TEST(OverrideIntegrationTest, ServedWorkloadsKeepEveryField) {
  std::string ns = kube::testing::CreateNamespace("override-keep");
  kube::testing::CommandResult created = Kubectl("-n " + ns + " create -f " + kWorkloads);
  ASSERT_EQ(created.status, 0) << created.output;

  std::vector<Json> objects = ListObjects(ns);
  // Requires exactly seven, the number of kinds in kKinds. It also keeps the loop below from
  // passing over an empty list, and extra objects in the namespace would fail it.
  ASSERT_EQ(objects.size(), 7u);
  for (const Json& object : objects) {
    // The section name matches neither ImageRepo nor StorageClass. It makes the configuration
    // non-empty, which forces the conversion, while no rewrite applies, so a difference can only
    // come from the conversion itself.
    Result<Json> got = applyOverride(object, {{"Unrelated", {}}});
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, object) << "lost in conversion: " << Json::diff(object, *got).dump();
  }
  Kubectl("delete namespace " + ns + " --wait=false");
}

TEST(OverrideIntegrationTest, RewrittenWorkloadsAreAcceptedByTheServer) {
  // The copies keep their names, so they need a second namespace to be created in while the
  // originals still exist.
  std::string source = kube::testing::CreateNamespace("override-src");
  std::string target = kube::testing::CreateNamespace("override-dst");
  ASSERT_EQ(Kubectl("-n " + source + " create -f " + kWorkloads).status, 0);

  const util::RestoreConfig config = {
      {"ImageRepo", {{"old-registry:5000/team", "new-registry:5000/team"}, {"NoRepo", "new-registry:5000/mirror"}}},
      {"StorageClass", {{"csi-disk", "csi-disk-ssd"}}},
  };
  kube::testing::TempDir dir;
  Json list = {{"apiVersion", "v1"}, {"kind", "List"}, {"items", Json::array()}};
  // Each object is a copy, so it can be stripped down without touching anything else.
  for (Json object : ListObjects(source)) {
    // What a backup keeps: no status, no fields the server sets.
    object.erase("status");
    Json& meta = object["metadata"];
    for (const char* field : {"uid", "resourceVersion", "creationTimestamp", "managedFields", "generation"}) {
      // These values belong to the object already stored. A create request carrying a
      // resourceVersion, for one, is refused by the API server.
      meta.erase(field);
    }
    // The create below passes no -n option, so this field alone decides where the object goes.
    meta["namespace"] = target;
    if (object["kind"] == "Job") {
      // The server generated the Job's selector and pod labels from the first Job's uid; a
      // new Job must not carry them.
      object["spec"].erase("selector");
      // The same uid label exists under an older plain key and a newer prefixed one. Both are
      // erased, and erasing a key that is absent does nothing.
      for (const char* label : {"controller-uid", "batch.kubernetes.io/controller-uid"}) {
        object["spec"]["template"]["metadata"]["labels"].erase(label);
      }
    }
    Result<Json> rewritten = applyOverride(object, config);
    ASSERT_TRUE(rewritten.ok()) << rewritten.status().message();
    // Gathering everything in one List lets a single kubectl create submit all the objects.
    list["items"].push_back(*rewritten);
  }
  std::string file = dir.Write("objects.json", list.dump());
  kube::testing::CommandResult created = Kubectl("create -f " + file);
  ASSERT_EQ(created.status, 0) << created.output;

  // Read back with kubectl, independently of the conversion.
  struct Check {
    std::string object;
    std::string jsonpath;
    std::string want;
  };
  // The rows cover both image rules: a replaced registry path (team/web) and a prefix for images
  // that name no registry (mirror/busybox). The images registry.example/agent:3 and
  // localhost/tools:2 carry neither configured target, so they must come through as they were. The
  // values 25% and 1Gi check that a number-or-text field and a quantity survive the typed form,
  // and an empty want means kubectl prints nothing for that path. For containers[*], jsonpath
  // joins the images with a space.
  const Check checks[] = {
      {"deployment/web", "{.spec.template.spec.containers[0].image}", "new-registry:5000/team/web:1.4"},
      {"deployment/web", "{.spec.template.spec.initContainers[0].image}", "new-registry:5000/mirror/busybox:1.36"},
      {"deployment/web", "{.spec.strategy.rollingUpdate.maxSurge}", "25%"},
      {"deployment/web", "{.spec.template.spec.containers[0].resources.limits.memory}", "1Gi"},
      {"statefulset/db", "{.spec.template.spec.containers[0].image}", "new-registry:5000/mirror/postgres:16"},
      {"statefulset/db", "{.spec.volumeClaimTemplates[0].spec.storageClassName}", "csi-disk-ssd-fast"},
      {"statefulset/db", "{.spec.volumeClaimTemplates[1].spec.storageClassName}", ""},
      {"daemonset/agent", "{.spec.template.spec.containers[0].image}", "registry.example/agent:3"},
      {"replicaset/cache", "{.spec.template.spec.containers[0].image}", "new-registry:5000/mirror/library/redis:7"},
      {"job/migrate", "{.spec.template.spec.containers[0].image}", "new-registry:5000/team/migrate:2"},
      {"pod/tools", "{.spec.containers[*].image}", "new-registry:5000/mirror/library/nginx localhost/tools:2"},
      {"persistentvolumeclaim/data", "{.spec.storageClassName}", "csi-disk-ssd"},
  };
  // Uses EXPECT throughout, so one wrong row does not hide the others and the cleanup after the
  // loop is still reached.
  for (const auto& c : checks) {
    kube::testing::CommandResult got =
        Kubectl("-n " + target + " get " + c.object + " -o jsonpath='" + c.jsonpath + "'");
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_EQ(got.output, c.want) << c.object << " " << c.jsonpath;
  }
  Kubectl("delete namespace " + source + " " + target + " --wait=false");
}

}  // namespace
}  // namespace arkvale::restore
