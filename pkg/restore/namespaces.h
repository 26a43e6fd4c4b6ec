// The namespaces a restore needs that neither its archive nor the target cluster has: an
// archive made without the Namespace objects (by an older backup of selected namespaces, or
// by an account that may not read them) still restores into a cluster without them.
//
// No state of its own; called from the restore's thread.
#ifndef ARKVALE_PKG_RESTORE_NAMESPACES_H_
#define ARKVALE_PKG_RESTORE_NAMESPACES_H_

#include <string>
#include <vector>

#include "platform/kube/dynamic.h"
#include "platform/kube/object.h"

namespace arkvale::restore {

// The namespaces (metadata.namespace) of `objects` that no Namespace object of `objects`
// names, each once, in the order first met.
std::vector<std::string> undefinedNamespaces(const std::vector<kube::Object>& objects);

// Puts a bare Namespace (apiVersion, kind and name only) before `objects` for each of
// undefinedNamespaces(objects) that the cluster does not have either, so that the restore
// creates it before the objects in it - or, with `dryRun`, reports it as one that would be
// created and the objects in it as not validated. Each is logged at info severity:
//   "the archive holds objects of namespace NS but no Namespace object, and the cluster has
//    none: creating a bare Namespace NS"
// (with `dryRun`: "Dry run: ... none: a bare Namespace NS would be created"). Whether the
// cluster has a namespace is asked with the server's dry run of its create, which stores
// nothing; a namespace the server gives no answer about (the account may not create
// namespaces) is left to the objects' own creates, and logged.
void addMissingNamespaces(kube::DynamicClient& client, std::vector<kube::Object>& objects, bool dryRun);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_NAMESPACES_H_
