/*
 * Feeds JSON objects through applyOverride and compares whole results, so an unintended change
 * anywhere in an object fails a test as surely as a missing rewrite. Expected values are mostly
 * copies of the input with just the intended edits made, which states each rule as a difference.
 * The cases follow the branches of the code: workloads through the typed form, claims edited
 * directly, other kinds passed through, and the error texts of both rewriting paths. No cluster is
 * involved.
 */
#include "pkg/restore/override.h"

#include <string>

#include <gtest/gtest.h>

namespace arkvale::restore {
namespace {

using Json = kube::Object;

// ImageRepo maps an image's registry path to its replacement, with NoRepo as the entry for images
// that name no registry. StorageClass maps old class names to new ones.
const util::RestoreConfig kWorkedExample = {
    {"ImageRepo", {{"old-registry:5000/team", "new-registry:5000/team"}, {"NoRepo", "new-registry:5000/mirror"}}},
    {"StorageClass", {{"csi-disk", "csi-disk-ssd"}}},
};

// On an error the test is marked failed and a null JSON value is returned, so the caller's
// comparison still runs without reading a value that is not there.
Json Apply(const Json& object, const util::RestoreConfig& config) {
  Result<Json> got = applyOverride(object, config);
  EXPECT_TRUE(got.ok()) << got.status().message();
  return got.ok() ? *got : Json();
}

TEST(ApplyOverrideTest, WorkedExample) {
  Json deployment = Json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment",
      "metadata": {"name": "web", "namespace": "shop"},
      "spec": {"selector": {"matchLabels": {"app": "web"}}, "template": {"metadata": {"labels": {"app": "web"}},
        "spec": {"containers": [{"name": "web", "image": "old-registry:5000/team/web:1.4"}],
                 "initContainers": [{"name": "init", "image": "busybox:1.36"}]}}}})");
  Json want = deployment;
  // The configured key old-registry:5000/team is replaced and the rest, /web:1.4, is kept.
  want["spec"]["template"]["spec"]["containers"][0]["image"] = "new-registry:5000/team/web:1.4";
  // The image busybox:1.36 names no registry, so the NoRepo value and a slash are put in front of
  // it.
  want["spec"]["template"]["spec"]["initContainers"][0]["image"] = "new-registry:5000/mirror/busybox:1.36";
  EXPECT_EQ(Apply(deployment, kWorkedExample), want);

  Json pod = Json::parse(R"({"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "p"},
      "spec": {"containers": [{"name": "a", "image": "library/nginx"}, {"name": "b", "image": "localhost/tools:2"}]}})");
  want = pod;
  // The slash in library/nginx does not make library a registry, so NoRepo applies. In
  // localhost/tools:2 the first part does count as one, and with no entry for it the second
  // container's image stays.
  want["spec"]["containers"][0]["image"] = "new-registry:5000/mirror/library/nginx";
  EXPECT_EQ(Apply(pod, kWorkedExample), want);

  Json statefulset = Json::parse(R"({"apiVersion": "apps/v1", "kind": "StatefulSet", "metadata": {"name": "db"},
      "spec": {"serviceName": "db", "template": {"spec": {"containers": [{"name": "db", "image": "postgres:16"}]}},
               "volumeClaimTemplates": [{"metadata": {"name": "data"},
                                         "spec": {"storageClassName": "csi-disk-fast"}}]}})");
  want = statefulset;
  want["spec"]["template"]["spec"]["containers"][0]["image"] = "new-registry:5000/mirror/postgres:16";
  // Claim templates match on part of the name: csi-disk inside csi-disk-fast becomes csi-disk-ssd
  // and the suffix -fast stays. A standalone claim of the same class is not changed, as checked
  // further down.
  want["spec"]["volumeClaimTemplates"][0]["spec"]["storageClassName"] = "csi-disk-ssd-fast";
  EXPECT_EQ(Apply(statefulset, kWorkedExample), want);

  // The fields extra and unknown are there to show that a claim skips the typed form, which would
  // drop them.
  Json claim = Json::parse(R"({"apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "data"},
      "spec": {"storageClassName": "csi-disk", "extra": 1}, "unknown": true})");
  want = claim;
  want["spec"]["storageClassName"] = "csi-disk-ssd";
  EXPECT_EQ(Apply(claim, kWorkedExample), want);

  // Whole names only for claims; kinds without a rule pass as loaded, unknown fields too.
  Json claim_fast = claim;
  claim_fast["spec"]["storageClassName"] = "csi-disk-fast";
  EXPECT_EQ(Apply(claim_fast, kWorkedExample), claim_fast);
  // This image would match the ImageRepo key, but CronJob is not among the converted kinds, so the
  // image and the stray field x both stay.
  Json cronjob = Json::parse(R"({"apiVersion": "batch/v1", "kind": "CronJob", "metadata": {"name": "c"}, "x": 1,
      "spec": {"jobTemplate": {"spec": {"template": {"spec": {"containers": [
        {"name": "j", "image": "old-registry:5000/team/job:1"}]}}}}}})");
  EXPECT_EQ(Apply(cronjob, kWorkedExample), cronjob);
  Json configmap = Json::parse(R"({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"name": "c"},
      "data": {"image": "nginx"}, "x": [1]})");
  EXPECT_EQ(Apply(configmap, kWorkedExample), configmap);
}

TEST(ApplyOverrideTest, ConversionOnlyWithAConfiguration) {
  Json deployment = Json::parse(R"({"apiVersion": "apps/v1", "kind": "Deployment", "metadata": {"name": "d"},
      "notAField": 1, "spec": {"replicas": 1, "template": {"spec": {"containers": [{"name": "c", "image": "nginx"}]}}}})");
  // No configuration: the object is returned as loaded, without conversion.
  EXPECT_EQ(Apply(deployment, {}), deployment);
  // Any section makes the configuration non-empty: workloads go through the typed form,
  // which drops fields it does not know, and nothing else changes.
  for (const util::RestoreConfig& config :
       {util::RestoreConfig{{"Foo", {}}}, util::RestoreConfig{{"imageRepo", {{"nginx", "web"}}}}}) {
    Json want = deployment;
    want.erase("notAField");
    EXPECT_EQ(Apply(deployment, config), want);
  }
}

TEST(ApplyOverrideTest, KindDecidesNotGroup) {
  // A custom resource whose kind is Job is converted as a batch/v1 Job.
  Json job = Json::parse(R"({"apiVersion": "example.com/v1", "kind": "Job", "metadata": {"name": "j"},
      "spec": {"cron": "* * * * *", "parallelism": 2}})");
  // The field cron is unknown to a batch/v1 Job and is lost, while parallelism is known and keeps
  // its value 2.
  Json want = job;
  want["spec"].erase("cron");
  EXPECT_EQ(Apply(job, {{"Foo", {}}}), want);
  job["spec"]["parallelism"] = "two";
  // The message carries the path of the offending field after the kind, so the faulty value can be
  // found in the object.
  EXPECT_EQ(applyOverride(job, {{"Foo", {}}}).status().message(),
            "failed to convert Job from unstructured object: spec.parallelism: cannot convert string to int32");
  // Kinds compare exactly.
  Json lower = Json::parse(R"({"kind": "deployment", "x": 1})");
  // The surviving x proves that no conversion took place, since the typed form would have dropped
  // it.
  EXPECT_EQ(Apply(lower, {{"Foo", {}}}), lower);
  Json no_kind = Json::parse(R"({"metadata": {"name": "n"}, "x": 1})");
  EXPECT_EQ(Apply(no_kind, {{"Foo", {}}}), no_kind);
}

TEST(ApplyOverrideTest, ConversionErrorsNameTheKind) {
  for (const char* kind : {"Job", "Pod", "DaemonSet", "Deployment", "ReplicaSet", "StatefulSet"}) {
    // A numeric metadata.name is wrong for every workload kind, so one object shape covers all
    // six. The conversion fails before the image and storage sections are consulted.
    Json object = {{"kind", kind}, {"metadata", {{"name", 5}}}};
    Result<Json> got = applyOverride(object, kWorkedExample);
    ASSERT_FALSE(got.ok()) << kind;
    EXPECT_EQ(got.status().message(), std::string("failed to convert ") + kind +
                                          " from unstructured object: metadata.name: cannot convert integer to string");
  }
}

TEST(ApplyOverrideTest, Claims) {
  // A non-empty error is checked first and ends the case, so want_class matters only for rows that
  // must succeed.
  struct Case {
    std::string json;
    std::string want_class;  // empty: the object is returned unchanged
    std::string error;
  };
  // Null and absent values at both levels count as nothing to rewrite, while a value of another
  // type is an error. The CSI-DISK row shows that class names are compared by case.
  const Case cases[] = {
      {R"({"kind": "PersistentVolumeClaim", "spec": {"storageClassName": 5}})", "",
       "error retrieving storageClassName from pvc: spec.storageClassName is a number, not a text"},
      {R"({"kind": "PersistentVolumeClaim", "spec": "x"})", "",
       "error retrieving storageClassName from pvc: spec is a text, not a map"},
      {R"({"kind": "PersistentVolumeClaim", "spec": {"storageClassName": null}})", "", ""},
      {R"({"kind": "PersistentVolumeClaim", "spec": null})", "", ""},
      {R"({"kind": "PersistentVolumeClaim"})", "", ""},
      {R"({"kind": "PersistentVolumeClaim", "spec": {}})", "", ""},
      {R"({"kind": "PersistentVolumeClaim", "spec": {"storageClassName": "CSI-DISK"}})", "", ""},
      {R"({"kind": "PersistentVolumeClaim", "spec": {"storageClassName": "csi-disk"}})", "csi-disk-ssd", ""},
  };
  for (const auto& c : cases) {
    Json claim = Json::parse(c.json);
    Result<Json> got = applyOverride(claim, kWorkedExample);
    if (!c.error.empty()) {
      EXPECT_EQ(got.status().message(), c.error) << c.json;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.status().message();
    Json want = claim;
    if (!c.want_class.empty()) want["spec"]["storageClassName"] = c.want_class;
    EXPECT_EQ(*got, want) << c.json;
  }
  // Without a StorageClass section a claim is left alone, but its class is still read.
  Json claim = Json::parse(R"({"kind": "PersistentVolumeClaim", "spec": {"storageClassName": "csi-disk"}})");
  EXPECT_EQ(Apply(claim, {{"ImageRepo", {}}}), claim);
  claim["spec"]["storageClassName"] = true;
  // The class is checked before the StorageClass section is looked up, so a boolean fails even
  // though nothing would be replaced.
  EXPECT_FALSE(applyOverride(claim, {{"ImageRepo", {}}}).ok());
}

}  // namespace
}  // namespace arkvale::restore
