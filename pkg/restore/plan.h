// The restore plan: which of the selected objects a restore creates, and in which order.
// Every rule that decides either is written down in plan.cpp, with its reason.
//
//   std::vector<kube::Object>& objects = ...;   // selected and mapped, in the archive's order
//   Plan plan = PlanRestore(objects, {.keep_all_kinds = !options.IncludeKind.empty()});
//   // objects: those to create, in creation order; plan: what was left out, and why
//
// No state of its own; thread-safe. Only computes (PlanRestore logs its decisions).
#ifndef ARKVALE_PKG_RESTORE_PLAN_H_
#define ARKVALE_PKG_RESTORE_PLAN_H_

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kube/object.h"

namespace arkvale::restore {

// Names one object of a restore, or the object an owner reference names: group (not
// version: an owner reference may name another version of the owner's kind), kind,
// namespace ("" for a cluster-scoped object) and name.
struct ObjectRef {
  std::string group, kind, ns, name;
  bool operator==(const ObjectRef&) const = default;
  bool operator<(const ObjectRef& o) const {
    return std::tie(group, kind, ns, name) < std::tie(o.group, o.kind, o.ns, o.name);
  }
};

// The ObjectRef of `object`.
ObjectRef refOf(const kube::Object& object);
// The objects an owner reference `owner_ref` of an object in namespace `ns` may name: the
// owner in `ns` and, since a cluster-scoped owner is named the same way, the one without
// namespace. Empty for a reference without apiVersion, kind or name.
std::vector<ObjectRef> ownerCandidates(const kube::Object& owner_ref, const std::string& ns);
// The owner references of `object` (the maps among metadata.ownerReferences).
std::vector<kube::Object> ownerReferences(const kube::Object& object);

// Why a restore does not create an object by default; "" when it does.
std::string skipReason(const kube::Object& object);
// Whether an object is created after every other one (admission webhooks and policies,
// API services).
bool createdLast(const kube::Object& object);

struct PlanSettings {
  // True when --include-kind named the kinds to restore: the selection kept only objects
  // of those kinds, so none is skipped for its kind or its controller.
  bool keep_all_kinds = false;
};

struct Plan {
  // The objects left out: one entry per kind (apiVersion and kind) and reason, in the
  // order first met, with the number of objects.
  struct Skipped {
    std::string api_version, kind, reason;
    int count = 0;
  };
  std::vector<Skipped> skipped;
  int skipped_count = 0;
  // The objects moved after every other one (createdLast), in creation order: "Kind name".
  std::vector<std::string> deferred;
  // The objects to create alone, once the objects before them are done: owners (the
  // objects that name them need their uid) and StatefulSets with claim templates (their
  // claims must exist before them).
  std::set<ObjectRef> alone;
};

// Leaves in `objects` the objects to create, in creation order, and returns what was left
// out and moved. Logs one line per skipped kind:
//   "Skipped N KIND objects (APIVERSION): REASON; --include-kind KIND restores them"
// and, when objects were moved, one line
//   "Creating N objects after every other one, so that an admission webhook or API
//    service whose backend does not run yet cannot refuse the others: KIND NAME, ..."
Plan PlanRestore(std::vector<kube::Object>& objects, const PlanSettings& settings);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_PLAN_H_
