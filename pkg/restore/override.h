// Applying the restore configuration to one object before it is created.
//
// Workload objects (kinds Job, Pod, DaemonSet, Deployment, ReplicaSet, StatefulSet, of
// whatever API group) are converted to their typed form (pkg/util/helper) whenever the
// configuration is non-empty, rewritten there (pkg/restore/rewrite.h), and converted back:
// fields their kind does not know are dropped on the way. PersistentVolumeClaims get their
// storage class replaced directly. Every other kind passes unchanged.
//
// Thread-safety: no shared state; the configuration is only read.
#ifndef ARKVALE_PKG_RESTORE_OVERRIDE_H_
#define ARKVALE_PKG_RESTORE_OVERRIDE_H_

#include "pkg/util/restore_conf.h"
#include "platform/kube/object.h"
#include "platform/status/status.h"

namespace arkvale::restore {

// Returns the object to create for `object` under `config`:
//   - an empty configuration: `object` unchanged, no conversion;
//   - a workload kind: the typed-then-generic form of `object`, with the "ImageRepo"
//     section applied to the images of its containers and init containers and, for a
//     StatefulSet, the "StorageClass" section to its volume claim templates;
//   - kind "PersistentVolumeClaim": `object`, its spec.storageClassName replaced by the
//     "StorageClass" value whose key equals the whole name;
//   - any other kind: `object` unchanged.
// Errors (the object is not to be created; `object` itself is never changed):
//   "failed to convert KIND from unstructured object: ..."   a workload's field holds a
//                                                            value of the wrong type
//   "error retrieving storageClassName from pvc: ..."        a claim's spec is not a map or
//                                                            its storageClassName not a text
Result<kube::Object> applyOverride(const kube::Object& object, const util::RestoreConfig& config);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_OVERRIDE_H_
