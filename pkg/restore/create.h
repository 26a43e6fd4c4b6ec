// Creating one restored object in the target cluster.
//
// Objects are created as they are, never updated: an object that already exists is left
// untouched and counts as restored. PersistentVolumes whose reclaim policy is Delete are
// refused, so that a restore never hands existing storage to a volume that would delete it.
//
// Thread-safety: the functions keep no state; they may be called from several threads at
// once with the same (thread-safe) dynamic client and REST mapper.
#ifndef ARKVALE_PKG_RESTORE_CREATE_H_
#define ARKVALE_PKG_RESTORE_CREATE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "platform/kube/dynamic.h"
#include "platform/kube/object.h"
#include "platform/kube/restmapper.h"
#include "platform/status/status.h"

namespace arkvale::restore {

// How one attempt to create an object ended.
enum class CreateOutcome {
  kCreated,           // the server stored it
  kExisted,           // an object of that name existed; it was left as it was
  kNamespaceMissing,  // its namespace does not exist (yet)
  kKindNotServed,     // the cluster serves no resource for its kind and version (yet)
  kOwnerPending,      // an owner it names is an object of the same restore not created yet
  kFailed,            // any other failure
};

struct CreateResult {
  CreateOutcome outcome = CreateOutcome::kFailed;
  Status error;                 // set for the last four outcomes
  bool mapping_failed = false;  // the error is the REST mapper's: no create was sent
  // kCreated by a create that stored the object: the uid the server gave it, and the
  // resource it was created as.
  std::string uid;
  kube::GroupVersionResource resource;
};

// True for outcomes that may turn into kCreated once other objects of the same restore
// exist: a Namespace, a CustomResourceDefinition that the server has begun to serve, or
// an owner.
inline bool MayResolveLater(CreateOutcome outcome) {
  return outcome == CreateOutcome::kNamespaceMissing || outcome == CreateOutcome::kKindNotServed ||
         outcome == CreateOutcome::kOwnerPending;
}

// The text member `key` of the map `map`, or "" when it is missing or not a text.
std::string textAt(const kube::Object& map, std::string_view key);
// The text member `key` of `object`'s metadata, or "".
std::string metadataText(const kube::Object& object, std::string_view key);

// The group, version and kind of `object`, read from its apiVersion ("group/version", or
// a bare version for the core group) and kind. An apiVersion with more than one "/" gives
// all three empty.
kube::GroupVersionKind objectGroupVersionKind(const kube::Object& object);

// The resource that serves `kind` of `group` in exactly `version`, or the mapper's error.
Result<kube::GroupVersionResource> getGroupVersionResource(kube::RESTMapper& mapper, const std::string& group,
                                                           const std::string& version, const std::string& kind);

// True exactly when spec.persistentVolumeReclaimPolicy is a text equal to "Delete".
bool hasDeleteReclaimPolicy(const kube::Object& object);

// Sorts the error of a mapping (`from_mapping`) or of a create into the outcomes above.
// "AlreadyExists" is kExisted; a create answered NotFound for the namespaces resource is
// kNamespaceMissing; a mapping that found no resource for the kind is kKindNotServed.
CreateOutcome classifyCreateError(const Status& error, bool from_mapping);

// A Job whose selector the server generated (spec.manualSelector not true) carries the
// generated controller-uid label in spec.selector, in its pod template's labels and in its
// own labels; the server refuses such a Job when it is created anew. Drops that selector
// and those two labels ("controller-uid", "batch.kubernetes.io/controller-uid") from the
// template's and the Job's own labels, so that the server generates them again and no
// label names the source cluster's uid. Other objects, and Jobs with a selector of their
// own, are left as they are.
void dropGeneratedJobSelector(kube::Object& object);

// Adapts an object of the source cluster to a new cluster, whose controllers would
// otherwise act on what the source's left behind:
//   - a Job: dropGeneratedJobSelector; one that the backup recorded as finished
//     (filter::kFinishedJobAnnotation) is created suspended (spec.suspend true), so that
//     its pods do not run again;
//   - a PersistentVolume: spec.claimRef.uid and spec.claimRef.resourceVersion name the
//     source's claim and are dropped, so that the volume binds the restored claim of that
//     namespace and name (with them the binder finds the uid changed and releases it);
//   - a PersistentVolumeClaim: the binder's annotations "pv.kubernetes.io/bind-completed"
//     and "pv.kubernetes.io/bound-by-controller" are dropped, so that the binder binds it
//     again rather than marking it lost.
// Returns a text saying what was done when it was worth a log line (a suspended Job),
// otherwise "".
std::string adaptToTarget(kube::Object& object);

// Whether the cluster serves `object`'s kind, found as a create finds it but without any
// request to create: kCreated when it does, otherwise the mapping's outcome and error.
CreateResult checkKindServed(kube::RESTMapper& mapper, const kube::Object& object);

// One attempt to create `object`. A create refused for an object whose name exists already
// (a Service whose node ports the existing one holds, an object guarded by an admission
// webhook that does not answer) counts as existing.
// Logs "Created resource(kind=K, NS/NAME)" or
// "Resource(kind=K, NS/NAME) is already exists" at info severity on success, nothing on
// failure: the caller decides whether a failure is final (logCreateFailure).
//
// With options.dry_run the create is the server's dry run: kCreated means the server
// validated and admitted the object and would store it, but stored nothing. The success
// lines are then "Dry run: would create resource(kind=K, NS/NAME)" and
// "Dry run: resource(kind=K, NS/NAME) already exists".
CreateResult tryCreateResourceObj(kube::DynamicClient& client, kube::RESTMapper& mapper, const kube::Object& object,
                                  const kube::CreateOptions& options = {});

// Logs what a final failure of tryCreateResourceObj needs logged by the creation itself:
// "Failed to get GVR from GVK APIVERSION KIND. Error: ..." when the kind could not be
// mapped; nothing otherwise.
void logCreateFailure(const kube::Object& object, const CreateResult& result);

// Waits until the CustomResourceDefinition `name` has the condition Established (its kinds
// are served), watching it; at most `timeout` (whole seconds, at least one). An error when
// the watch fails, ends first or sees the definition deleted.
Status awaitEstablished(kube::DynamicClient& client, const std::string& name, std::chrono::milliseconds timeout);

// tryCreateResourceObj with every failure final: success also for an existing object.
Status createResourceObj(kube::DynamicClient& client, kube::RESTMapper& mapper, const kube::Object& object);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_CREATE_H_
