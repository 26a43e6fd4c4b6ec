/*
 * Checks the decisions a restore takes about one object or one error: reading a reclaim policy and
 * a kind, sorting the outcome of a create, and rewriting Jobs, volumes and claims for their new
 * cluster. Each test is a table whose rows go through one function, with no server involved.
 * Objects are written as JSON text and parsed row by row; the two rewriting functions change the
 * object they are given, so their rows hold a before and an after. A row that fails prints its
 * name or its JSON, and the loop goes on to the next.
 */
#include "pkg/restore/create.h"

#include <gtest/gtest.h>

namespace arkvale::restore {
namespace {

using kube::Object;

// A match needs a JSON string equal to Delete, character for character, at
// spec.persistentVolumeReclaimPolicy. Other letter case, a trailing space, or an array that holds
// the word gives false, and so does the field outside spec.
TEST(HasDeleteReclaimPolicyTest, OnlyTheExactTextDelete) {
  struct Case {
    const char* object;
    bool want;
  };
  // The last rows break the shape of the object, not the value: spec empty, spec a string, no spec
  // at all, and a document that is JSON null. These must answer false too; an exception would fail
  // the test.
  const Case cases[] = {
      {R"({"spec":{"persistentVolumeReclaimPolicy":"Delete"}})", true},
      {R"({"spec":{"persistentVolumeReclaimPolicy":"Retain"}})", false},
      {R"({"spec":{"persistentVolumeReclaimPolicy":"delete"}})", false},
      {R"({"spec":{"persistentVolumeReclaimPolicy":"DELETE"}})", false},
      {R"({"spec":{"persistentVolumeReclaimPolicy":"Delete "}})", false},
      {R"({"spec":{"persistentVolumeReclaimPolicy":1}})", false},
      {R"({"spec":{"persistentVolumeReclaimPolicy":null}})", false},
      {R"({"spec":{"persistentVolumeReclaimPolicy":["Delete"]}})", false},
      {R"({"spec":{}})", false},
      {R"({"spec":"Delete"})", false},
      {R"({"persistentVolumeReclaimPolicy":"Delete"})", false},
      {R"({})", false},
      {R"(null)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasDeleteReclaimPolicy(Object::parse(c.object)), c.want) << c.object;
  }
}

// The text before the slash is the group and the text after it the version, so apps/v1 gives apps
// and v1. Without a slash the whole text is the version and the group is empty, which is how
// Kubernetes writes its core group.
TEST(ObjectGroupVersionKindTest, SplitsApiVersion) {
  struct Case {
    const char* object;
    kube::GroupVersionKind want;
  };
  // Two sorts of bad apiVersion end differently. With two slashes, as in a/b/c, the whole result
  // is empty, even the kind Widget; with apiVersion absent or a number, group and version are
  // empty but the kind is kept. A missing kind leaves group and version standing.
  const Case cases[] = {
      {R"({"apiVersion":"v1","kind":"ConfigMap"})", {"", "v1", "ConfigMap"}},
      {R"({"apiVersion":"apps/v1","kind":"Deployment"})", {"apps", "v1", "Deployment"}},
      {R"({"apiVersion":"demo.arkvale.io/v1beta1","kind":"Widget"})", {"demo.arkvale.io", "v1beta1", "Widget"}},
      {R"({"apiVersion":"a/b/c","kind":"Widget"})", {"", "", ""}},
      {R"({"kind":"Widget"})", {"", "", "Widget"}},
      {R"({"apiVersion":7,"kind":"Widget"})", {"", "", "Widget"}},
      {R"({"apiVersion":"apps/v1"})", {"apps", "v1", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(objectGroupVersionKind(Object::parse(c.object)), c.want) << c.object;
  }
}

// Only a missing namespace and an unserved kind may resolve later in the same restore;
// everything else is final at once.
TEST(ClassifyCreateErrorTest, TellsWaitingFromFailing) {
  struct Case {
    const char* name;
    Status error;
    // True for errors met while looking up how the kind is served, false for the answer to the
    // create itself.
    bool from_mapping;
    CreateOutcome want;
  };
  // The status code alone is not enough. A 409 counts as existing with the reason AlreadyExists
  // but fails with an empty reason; a 404 means a missing namespace when its last argument is
  // namespaces and fails without it. A namespace being terminated answers 403 and is final, unlike
  // a missing one.
  const Case cases[] = {
      {"ok", Status(), false, CreateOutcome::kCreated},
      {"already exists", Status::ApiError(409, "AlreadyExists", "configmaps \"cfg\" already exists"), false,
       CreateOutcome::kExisted},
      {"namespace missing", Status::ApiError(404, "NotFound", "namespaces \"shop\" not found", "namespaces"), false,
       CreateOutcome::kNamespaceMissing},
      {"other resource not found",
       Status::ApiError(404, "NotFound", "the server could not find the requested resource"), false,
       CreateOutcome::kFailed},
      {"namespace terminating",
       Status::ApiError(403, "Forbidden",
                        "configmaps \"cfg\" is forbidden: unable to create new content in namespace shop because it "
                        "is being terminated"),
       false, CreateOutcome::kFailed},
      {"invalid", Status::ApiError(422, "Invalid", "Deployment.apps \"web\" is invalid"), false,
       CreateOutcome::kFailed},
      {"conflict without reason", Status::ApiError(409, "", "conflict"), false, CreateOutcome::kFailed},
      {"unreachable", Status::Error("connect to 127.0.0.1:1: Connection refused"), false, CreateOutcome::kFailed},
      {"kind not served",
       Status::Error(ErrorKind::kNotServed, "no matches for kind \"Widget\" in version \"demo.arkvale.io/v1\""), true,
       CreateOutcome::kKindNotServed},
      {"discovery failed", Status::ApiError(503, "ServiceUnavailable", "the server is currently unable"), true,
       CreateOutcome::kFailed},
      {"discovery unreachable", Status::Error("connect to 127.0.0.1:1: Connection refused"), true,
       CreateOutcome::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyCreateError(c.error, c.from_mapping), c.want) << c.name;
  }
}

// The selector generated for a Job names that Job's uid. A recreated Job gets a new uid, and the
// API server refuses a selector it did not generate unless manualSelector is set, so the old
// selector has to go along with the uid labels.
TEST(DropGeneratedJobSelectorTest, OnlyGeneratedSelectorsOfJobs) {
  struct Case {
    const char* name;
    const char* before;
    // nullptr: the call must leave the object equal to `before`.
    const char* after;
  };
  // The first row loses spec.selector and both controller-uid labels, on the Job and on its pod
  // template, while the job-name labels and app stay. In the own selector row the selector matches
  // on app, so even the controller-uid label of the template is kept. The last row has an array as
  // its spec, which must come through untouched.
  const Case cases[] = {
      {"generated",
       R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"labels":{"batch.kubernetes.io/controller-uid":"u",
          "controller-uid":"u","job-name":"j","app":"a"}},
          "spec":{"selector":{"matchLabels":{"batch.kubernetes.io/controller-uid":"u"}},
          "template":{"metadata":{"labels":{"batch.kubernetes.io/controller-uid":"u","controller-uid":"u",
          "batch.kubernetes.io/job-name":"j","job-name":"j","app":"a"}}}}})",
       R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"labels":{"job-name":"j","app":"a"}},
          "spec":{"template":{"metadata":{"labels":{"batch.kubernetes.io/job-name":"j","job-name":"j","app":"a"}}}}})"},
      {"legacy label only",
       R"({"apiVersion":"batch/v1","kind":"Job","spec":{"selector":{"matchLabels":{"controller-uid":"u"}}}})",
       R"({"apiVersion":"batch/v1","kind":"Job","spec":{}})"},
      {"manual selector",
       R"({"apiVersion":"batch/v1","kind":"Job","spec":{"manualSelector":true,"selector":{"matchLabels":{"controller-uid":"u"}}}})",
       nullptr},
      {"own selector",
       R"({"apiVersion":"batch/v1","kind":"Job","spec":{"selector":{"matchLabels":{"app":"a"}},
          "template":{"metadata":{"labels":{"app":"a","controller-uid":"u"}}}}})",
       nullptr},
      {"other kind",
       R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"selector":{"matchLabels":{"controller-uid":"u"}}}})",
       nullptr},
      {"other group",
       R"({"apiVersion":"demo.arkvale.io/v1","kind":"Job","spec":{"selector":{"matchLabels":{"controller-uid":"u"}}}})",
       nullptr},
      {"no spec", R"({"apiVersion":"batch/v1","kind":"Job","spec":[]})", nullptr},
  };
  for (const Case& c : cases) {
    Object o = Object::parse(c.before);
    dropGeneratedJobSelector(o);
    // Both sides are compared as parsed values, so the line breaks and indentation inside the raw
    // strings do not count.
    EXPECT_EQ(o, Object::parse(c.after != nullptr ? c.after : c.before)) << c.name;
  }
}

// What a new cluster's controllers need changed: a finished Job suspended, a volume and a
// claim freed of the source's binding; everything else as it was.
TEST(AdaptToTargetTest, FinishedJobsAndVolumeBindings) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;  // nullptr: unchanged
    // Whether adaptToTarget must return a note; of these rows only the finished Job expects one.
    bool noted;
  };
  // The finished Job gains suspend: true and keeps its annotation and completions. The volume's
  // claimRef loses uid and resourceVersion, which belong to the source's claim, but keeps
  // namespace and name, so the volume stays reserved for shop/data. The claim loses the two binder
  // annotations and keeps team and volumeName. The custom kind named PersistentVolumeClaim shows
  // that the group counts as well as the kind.
  const Case cases[] = {
      {"finished job",
       R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j","namespace":"shop",
          "annotations":{"backup.arkvale.io/finished":"Complete"}},"spec":{"completions":1}})",
       R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j","namespace":"shop",
          "annotations":{"backup.arkvale.io/finished":"Complete"}},"spec":{"completions":1,"suspend":true}})",
       true},
      {"running job", R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j"},"spec":{"completions":1}})",
       nullptr, false},
      {"annotation on another kind",
       R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"annotations":{"backup.arkvale.io/finished":"Complete"}}})",
       nullptr, false},
      {"bound volume",
       R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"name":"pv"},"spec":{"persistentVolumeReclaimPolicy":
          "Retain","claimRef":{"kind":"PersistentVolumeClaim","namespace":"shop","name":"data","uid":"u",
          "resourceVersion":"7","apiVersion":"v1"}}})",
       R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"name":"pv"},"spec":{"persistentVolumeReclaimPolicy":
          "Retain","claimRef":{"kind":"PersistentVolumeClaim","namespace":"shop","name":"data","apiVersion":"v1"}}})",
       false},
      {"bound claim",
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data","annotations":{
          "pv.kubernetes.io/bind-completed":"yes","pv.kubernetes.io/bound-by-controller":"yes","team":"a"}},
          "spec":{"volumeName":"pv"}})",
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data","annotations":{"team":"a"}},
          "spec":{"volumeName":"pv"}})",
       false},
      {"custom kind named like a claim",
       R"({"apiVersion":"demo.arkvale.io/v1","kind":"PersistentVolumeClaim","metadata":{"annotations":{
          "pv.kubernetes.io/bind-completed":"yes"}}})",
       nullptr, false},
      {"volume without claim", R"({"apiVersion":"v1","kind":"PersistentVolume","spec":{}})", nullptr, false},
  };
  for (const Case& c : cases) {
    Object o = Object::parse(c.before);
    std::string note = adaptToTarget(o);
    EXPECT_EQ(o, Object::parse(c.after != nullptr ? c.after : c.before)) << c.name;
    // Only the presence of a note is checked; its wording is free to change.
    EXPECT_EQ(!note.empty(), c.noted) << c.name << ": " << note;
  }
}

}  // namespace
}  // namespace arkvale::restore
