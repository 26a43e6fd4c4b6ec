/*
 * Checks the conversion of untyped JSON objects into the typed form of six workload kinds and
 * back. A test gets an empty TypedObject for a kind from New, fills it with ConvertToTypedObject,
 * then reads it through content() or podSpec(), or turns it back with ToUnstructured. Both
 * directions check field types, and an error message starts with the path of the field at fault.
 * The tests pin down which fields survive, what null means, and that a failed conversion leaves
 * its target as it was.
 */
#include "pkg/util/helper/helper.h"

#include <string>

#include <gtest/gtest.h>

namespace arkvale::helper {
namespace {

using Json = kube::Object;

// Goes to the typed form and back, so what is missing from the result was dropped on the way. The
// kind is taken from the source itself; a source without one asks New for "" and ends in "no typed
// form".
Result<Json> RoundTrip(const Json& source) {
  std::optional<TypedObject> typed = TypedObject::New(source.value("kind", ""));
  if (!typed) return Status::Error("no typed form");
  ARK_RETURN_IF_ERROR(ConvertToTypedObject(&source, &*typed));
  return ToUnstructured(*typed);
}

// The set of kinds is closed, and New alone sets kind and apiVersion, before any source is
// converted.
TEST(TypedObjectTest, WorkloadKindsOnly) {
  for (const char* kind : {"Job", "Pod", "DaemonSet", "Deployment", "ReplicaSet", "StatefulSet"}) {
    std::optional<TypedObject> typed = TypedObject::New(kind);
    ASSERT_TRUE(typed.has_value()) << kind;
    EXPECT_EQ(typed->kind(), kind);
    // The embedded table compiles: an empty object converts.
    Json empty = Json::object();
    EXPECT_TRUE(ConvertToTypedObject(&empty, &*typed).ok()) << kind;
  }
  // One kind for each API group in use: batch, the core group, whose apiVersion has no group
  // prefix, and apps.
  EXPECT_EQ(TypedObject::New("Job")->apiVersion(), "batch/v1");
  EXPECT_EQ(TypedObject::New("Pod")->apiVersion(), "v1");
  EXPECT_EQ(TypedObject::New("StatefulSet")->apiVersion(), "apps/v1");
  // Kinds match exactly and case-sensitively: "deployment" is refused although "Deployment" is
  // known, and so is CronJob, although Job is known.
  for (const char* kind : {"CronJob", "deployment", "ConfigMap", ""}) EXPECT_FALSE(TypedObject::New(kind)) << kind;
}

TEST(ConvertTest, KeepsKnownFieldsDropsUnknownKeepsFreeForm) {
  // Unknown fields sit at four depths: top level, metadata, spec and inside a container. The
  // apiVersion differs from the apps group's own, to show that the source's value is kept. Below
  // fieldsV1 anything goes, so the null in "odd" must survive, while the null nodeName must not.
  // maxSurge and maxUnavailable cover both forms of int32-or-string, and cpu and memory both forms
  // of number-or-string.
  Json source = Json::parse(R"({
    "apiVersion": "example.com/v9", "kind": "Deployment", "extra": {"x": 1},
    "metadata": {"name": "web", "namespace": "shop", "labels": {"app": "web"}, "bogus": true,
                 "managedFields": [{"manager": "m", "fieldsType": "FieldsV1",
                                    "fieldsV1": {"f:spec": {"f:replicas": {}}, "odd": [1, "two", null]}}]},
    "spec": {"replicas": 3, "unknownSpec": "x", "paused": false,
             "strategy": {"type": "RollingUpdate", "rollingUpdate": {"maxSurge": "25%", "maxUnavailable": 1}},
             "selector": {"matchLabels": {"app": "web"}},
             "template": {"metadata": {"labels": {"app": "web"}},
                          "spec": {"containers": [{"name": "c", "image": "nginx", "notAField": 1,
                                                   "resources": {"limits": {"cpu": 2, "memory": "1Gi"}},
                                                   "ports": [{"containerPort": 80}]}],
                                   "nodeName": null}}},
    "status": {"replicas": 3}
  })");
  Result<Json> got = RoundTrip(source);
  ASSERT_TRUE(got.ok()) << got.status().message();
  // The expectation is the source minus the named fields, so the comparison also fails when a
  // known field is lost or changed, or a default is added.
  Json want = source;
  want.erase("extra");
  want["metadata"].erase("bogus");
  want["spec"].erase("unknownSpec");
  want["spec"]["template"]["spec"]["containers"][0].erase("notAField");
  want["spec"]["template"]["spec"].erase("nodeName");  // null is as absent
  EXPECT_EQ(*got, want) << got->dump(1);
}

TEST(ConvertTest, EveryKindHasItsPodSpec) {
  // These five kinds nest the pod spec at spec.template.spec. Pod holds it directly at spec, so it
  // is checked on its own below.
  for (const char* kind : {"Job", "DaemonSet", "Deployment", "ReplicaSet", "StatefulSet"}) {
    Json source = Json::parse(R"({"spec": {"template": {"spec": {"containers": [{"name": "c", "image": "i"}]}}}})");
    source["kind"] = kind;
    std::optional<TypedObject> typed = TypedObject::New(kind);
    ASSERT_TRUE(ConvertToTypedObject(&source, &*typed).ok()) << kind;
    // Must be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(typed->podSpec(), nullptr) << kind;
    EXPECT_EQ((*typed->podSpec())["containers"][0]["image"], "i") << kind;
  }
  Json pod = Json::parse(R"({"kind": "Pod", "spec": {"containers": [{"name": "c", "image": "i"}]}})");
  std::optional<TypedObject> typed = TypedObject::New("Pod");
  ASSERT_TRUE(ConvertToTypedObject(&pod, &*typed).ok());
  ASSERT_NE(typed->podSpec(), nullptr);
  EXPECT_EQ((*typed->podSpec())["containers"][0]["image"], "i");

  // Without a spec there is no pod spec to point to. podSpec() then returns nullptr, so callers
  // have to test it even after a successful conversion.
  Json bare = {{"kind", "Deployment"}};
  typed = TypedObject::New("Deployment");
  ASSERT_TRUE(ConvertToTypedObject(&bare, &*typed).ok());
  EXPECT_EQ(typed->podSpec(), nullptr);
}

TEST(ConvertTest, NullAndBareSources) {
  std::optional<TypedObject> typed = TypedObject::New("Pod");
  // A default-constructed Json is the JSON value null, not a null pointer. It converts like an
  // empty object, and no kind or apiVersion is written into the content; the nullptr arguments
  // below are errors instead.
  Json null_source;
  ASSERT_TRUE(ConvertToTypedObject(&null_source, &*typed).ok());
  EXPECT_EQ(typed->content(), Json::object());

  EXPECT_EQ(ConvertToTypedObject(nullptr, &*typed).message(), "convert objects should not be nil");
  Json source = Json::object();
  EXPECT_EQ(ConvertToTypedObject(&source, nullptr).message(), "convert objects should not be nil");
  // Apart from null, only an object is accepted at the top level. The message for other sources
  // names the JSON type and carries no field path.
  Json list = Json::array();
  EXPECT_EQ(ConvertToTypedObject(&list, &*typed).message(), "unsupported source type: array");
  Json text = "pod";
  EXPECT_EQ(ConvertToTypedObject(&text, &*typed).message(), "unsupported source type: string");
}

TEST(ConvertTest, WrongTypesFail) {
  struct Case {
    std::string kind;
    std::string json;
    std::string error;
  };
  // Each error names the path, with list elements counted from 0, so the second container is
  // containers[1]. The range cases parse as integers but do not fit: 3000000000 is above the int32
  // maximum of 2147483647, and 9223372036854775808 is one above the int64 maximum. In the "kind":
  // 5 case the typed object still comes from the case's own kind, so it is the conversion that
  // meets the 5.
  const Case cases[] = {
      {"Deployment", R"({"spec": {"replicas": "3"}})", "spec.replicas: cannot convert string to int32"},
      {"Deployment", R"({"spec": {"replicas": 3.5}})", "spec.replicas: cannot convert number to int32"},
      {"Deployment", R"({"spec": {"replicas": 3000000000}})", "spec.replicas: 3000000000 is out of range for int32"},
      {"Deployment", R"({"spec": {"paused": "yes"}})", "spec.paused: cannot convert string to boolean"},
      {"Deployment", R"({"spec": []})", "spec: cannot convert array to object"},
      {"Deployment", R"({"kind": 5})", "kind: cannot convert integer to string"},
      {"Deployment", R"({"metadata": {"labels": {"app": 5}}})",
       "metadata.labels.app: cannot convert integer to string"},
      {"Deployment", R"({"spec": {"strategy": {"rollingUpdate": {"maxSurge": 1.5}}}})",
       "spec.strategy.rollingUpdate.maxSurge: cannot convert number to int32-or-string"},
      {"Deployment", R"({"spec": {"strategy": {"rollingUpdate": {"maxSurge": true}}}})",
       "spec.strategy.rollingUpdate.maxSurge: cannot convert boolean to int32-or-string"},
      {"Pod", R"({"spec": {"containers": {"name": "c"}}})", "spec.containers: cannot convert object to array"},
      {"Pod", R"({"spec": {"containers": [{"name": "a"}, {"name": "b", "image": 7}]}})",
       "spec.containers[1].image: cannot convert integer to string"},
      {"Pod", R"({"spec": {"containers": [{"resources": {"limits": {"cpu": [1]}}}]}})",
       "spec.containers[0].resources.limits.cpu: cannot convert array to number-or-string"},
      {"Job", R"({"spec": {"activeDeadlineSeconds": 9223372036854775808}})",
       "spec.activeDeadlineSeconds: 9223372036854775808 is out of range for int64"},
      {"StatefulSet", R"({"spec": {"volumeClaimTemplates": [{"spec": {"storageClassName": 1}}]}})",
       "spec.volumeClaimTemplates[0].spec.storageClassName: cannot convert integer to string"},
  };
  for (const auto& c : cases) {
    Json source = Json::parse(c.json);
    std::optional<TypedObject> typed = TypedObject::New(c.kind);
    // Taken before the conversion, because several cases fail deep inside the object, where a
    // conversion writing as it goes would already have changed the target.
    Json before = typed->content();
    Status st = ConvertToTypedObject(&source, &*typed);
    EXPECT_EQ(st.message(), c.error) << c.json;
    EXPECT_EQ(typed->content(), before) << "a failed conversion changed the target: " << c.json;
  }
}

// podSpec() points into the object's own content, so writes through it bypass
// ConvertToTypedObject. ToUnstructured therefore has to check types again: "b" passes through, the
// integer 1 is reported with its path.
TEST(ConvertTest, ToUnstructuredChecksChangedContent) {
  Json source = Json::parse(R"({"kind": "Pod", "spec": {"containers": [{"name": "c", "image": "a"}]}})");
  std::optional<TypedObject> typed = TypedObject::New("Pod");
  ASSERT_TRUE(ConvertToTypedObject(&source, &*typed).ok());
  (*typed->podSpec())["containers"][0]["image"] = "b";
  Result<Json> back = ToUnstructured(*typed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["spec"]["containers"][0]["image"], "b");
  (*typed->podSpec())["containers"][0]["image"] = 1;
  EXPECT_EQ(ToUnstructured(*typed).status().message(), "spec.containers[0].image: cannot convert integer to string");
}

}  // namespace
}  // namespace arkvale::helper
