#include "pkg/restore/plan.h"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "pkg/restore/create.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace arkvale::restore {

// The rules of a restore, in one place.
//
// What is not created (skipReason), unless --include-kind names the kind:
//   S1 Nodes, CSINodes, VolumeAttachments and the Leases in kube-node-lease describe the
//      source cluster's machines: in another cluster a Node is a phantom that never becomes
//      ready and keeps the pods bound to it terminating, and the others name such Nodes.
//   S2 Events (core and events.k8s.io) are the source cluster's history, not its workload.
//   S3 Children of the built-in controllers: Pods controlled by a ReplicaSet, StatefulSet,
//      DaemonSet or Job; ReplicaSets controlled by a Deployment; Jobs controlled by a
//      CronJob; ControllerRevisions; EndpointSlices of the endpoint-slice controller. Their
//      controller, restored with the rest, creates them again; created by the restore they
//      would run twice (a second ReplicaSet, a Job's pods again) or be deleted by the
//      garbage collector or the controller anyway.
//   S4 APIServices that the API server manages itself (label
//      kube-aggregator.kubernetes.io/automanaged): it writes one for every group it serves,
//      a custom resource definition's too, and replaces one that was created for it.
//   The claims a StatefulSet's volumeClaimTemplates made are not skipped: they hold the
//   data, and the restored StatefulSet adopts them by name.
//
// In which order (PlanRestore), starting from the archive's order (the loader's, which
// depends on names only):
//   O1 Admission webhooks and policies (with their bindings) and API services served by a
//      Service come after every other object, in the archive's order among themselves: a webhook whose
//      backend is not running yet (its Deployment is restored in the same run) refuses
//      the objects it guards, and so does an API service for its kinds. The restore
//      creates them only once the others are settled, those held back for their kind or
//      namespace included (Restorer::Flush).
//   O2 Within each of the two parts of O1, an owner comes before every object that names
//      it in an owner reference, its own owners before it (a reference that leads back to
//      an object already being placed is not followed): a restored object names its owner
//      by the owner's uid in the target cluster, which is known only once the owner
//      exists. The other objects keep the archive's order. An object whose owner is in the
//      later part (rare) waits for it during the run (restorer.h).
//   O3 A StatefulSet comes after the claims of its volumeClaimTemplates (TEMPLATE-NAME-N in
//      its namespace), and is created once they are: its controller makes a missing
//      claim at once, which then binds to any free volume instead of the restored one
//      that holds the data.
//   Namespaces and definitions of kinds need no rule: objects that come before them are
//   held back and retried (restorer.h).

namespace {

std::string groupOfApiVersion(const std::string& api_version) {
  size_t slash = api_version.find('/');
  return slash == std::string::npos ? "" : api_version.substr(0, slash);
}

// The claims a StatefulSet's volumeClaimTemplates make start with "TEMPLATE-NAME-" and end
// in the ordinal; the prefixes of `object`'s, when it is a StatefulSet.
std::vector<std::string> claimPrefixes(const kube::Object& object) {
  std::vector<std::string> out;
  if (objectGroupVersionKind(object).group != "apps" || textAt(object, "kind") != "StatefulSet") return out;
  auto spec = object.find("spec");
  if (spec == object.end() || !spec->is_object()) return out;
  auto templates = spec->find("volumeClaimTemplates");
  if (templates == spec->end() || !templates->is_array()) return out;
  for (const kube::Object& t : *templates) {
    if (std::string name = metadataText(t, "name"); !name.empty()) {
      out.push_back(name + "-" + metadataText(object, "name") + "-");
    }
  }
  return out;
}

bool isClaimOf(const kube::Object& claim, const std::string& prefix) {
  const std::string name = metadataText(claim, "name");
  if (textAt(claim, "apiVersion") != "v1" || textAt(claim, "kind") != "PersistentVolumeClaim" ||
      !name.starts_with(prefix) || name.size() == prefix.size()) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The owner reference marked as controller, or nullptr.
const kube::Object* controllerOf(const std::vector<kube::Object>& refs) {
  for (const kube::Object& ref : refs) {
    auto controller = ref.find("controller");
    if (controller != ref.end() && controller->is_boolean() && controller->get<bool>()) return &ref;
  }
  return nullptr;
}

bool controlledBy(const kube::Object& object, const char* group, std::initializer_list<const char*> kinds) {
  const std::vector<kube::Object> refs = ownerReferences(object);
  const kube::Object* controller = controllerOf(refs);
  if (controller == nullptr || groupOfApiVersion(textAt(*controller, "apiVersion")) != group) return false;
  const std::string kind = textAt(*controller, "kind");
  for (const char* k : kinds) {
    if (kind == k) return true;
  }
  return false;
}

std::string labelOf(const kube::Object& object, const char* key) {
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) return "";
  auto labels = metadata->find("labels");
  return labels == metadata->end() ? "" : textAt(*labels, key);
}

constexpr char kMachine[] = "they describe the source cluster's machines";
constexpr char kHistory[] = "they are the source cluster's history";

}  // namespace

ObjectRef refOf(const kube::Object& object) {
  return {objectGroupVersionKind(object).group, textAt(object, "kind"), metadataText(object, "namespace"),
          metadataText(object, "name")};
}

std::vector<ObjectRef> ownerCandidates(const kube::Object& owner_ref, const std::string& ns) {
  const std::string api_version = textAt(owner_ref, "apiVersion");
  const std::string kind = textAt(owner_ref, "kind");
  const std::string name = textAt(owner_ref, "name");
  if (api_version.empty() || kind.empty() || name.empty()) return {};
  const std::string group = groupOfApiVersion(api_version);
  std::vector<ObjectRef> out = {{group, kind, ns, name}};
  if (!ns.empty()) out.push_back({group, kind, "", name});
  return out;
}

std::vector<kube::Object> ownerReferences(const kube::Object& object) {
  std::vector<kube::Object> out;
  if (!object.is_object()) return out;
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) return out;
  auto refs = metadata->find("ownerReferences");
  if (refs == metadata->end() || !refs->is_array()) return out;
  for (const kube::Object& ref : *refs) {
    if (ref.is_object()) out.push_back(ref);
  }
  return out;
}

std::string skipReason(const kube::Object& object) {
  const kube::GroupVersionKind gvk = objectGroupVersionKind(object);
  const std::string& group = gvk.group;
  const std::string& kind = gvk.kind;
  // S1, S2
  if (group.empty() && kind == "Node") return kMachine;
  if (group == "storage.k8s.io" && (kind == "CSINode" || kind == "VolumeAttachment")) return kMachine;
  if (group == "coordination.k8s.io" && kind == "Lease" && metadataText(object, "namespace") == "kube-node-lease") {
    return kMachine;
  }
  if ((group.empty() || group == "events.k8s.io") && kind == "Event") return kHistory;
  // S3
  if (group.empty() && kind == "Pod" &&
      (controlledBy(object, "apps", {"ReplicaSet", "StatefulSet", "DaemonSet"}) ||
       controlledBy(object, "batch", {"Job"}))) {
    return "their ReplicaSet, StatefulSet, DaemonSet or Job creates them";
  }
  if (group == "apps" && kind == "ReplicaSet" && controlledBy(object, "apps", {"Deployment"})) {
    return "their Deployment creates them";
  }
  if (group == "batch" && kind == "Job" && controlledBy(object, "batch", {"CronJob"})) {
    return "their CronJob creates them when they are due";
  }
  if (group == "apps" && kind == "ControllerRevision") return "their StatefulSet or DaemonSet writes them";
  if (group == "apiregistration.k8s.io" && kind == "APIService" &&
      !labelOf(object, "kube-aggregator.kubernetes.io/automanaged").empty()) {  // S4
    return "the API server writes them for the groups it serves";
  }
  if (group == "discovery.k8s.io" && kind == "EndpointSlice" &&
      labelOf(object, "endpointslice.kubernetes.io/managed-by") == "endpointslice-controller.k8s.io") {
    return "the endpoint-slice controller writes them for their Service";
  }
  return "";
}

bool createdLast(const kube::Object& object) {
  const kube::GroupVersionKind gvk = objectGroupVersionKind(object);
  if (gvk.group == "apiregistration.k8s.io" && gvk.kind == "APIService") {
    // Only one served by a Service of the cluster: the API server serves the others itself.
    auto spec = object.find("spec");
    return spec != object.end() && spec->is_object() && spec->contains("service") && !(*spec)["service"].is_null();
  }
  if (gvk.group != "admissionregistration.k8s.io") return false;
  for (const char* kind :
       {"ValidatingWebhookConfiguration", "MutatingWebhookConfiguration", "ValidatingAdmissionPolicy",
        "ValidatingAdmissionPolicyBinding", "MutatingAdmissionPolicy", "MutatingAdmissionPolicyBinding"}) {
    if (gvk.kind == kind) return true;
  }
  return false;
}

Plan PlanRestore(std::vector<kube::Object>& objects, const PlanSettings& settings) {
  Plan plan;
  // Skips (S1-S3).
  std::vector<kube::Object> kept;
  kept.reserve(objects.size());
  std::map<std::tuple<std::string, std::string, std::string>, size_t> skipped_at;
  for (kube::Object& object : objects) {
    std::string reason = settings.keep_all_kinds ? "" : skipReason(object);
    if (reason.empty()) {
      kept.push_back(std::move(object));
      continue;
    }
    auto key = std::make_tuple(textAt(object, "apiVersion"), textAt(object, "kind"), reason);
    auto [it, added] = skipped_at.emplace(key, plan.skipped.size());
    if (added) plan.skipped.push_back({std::get<0>(key), std::get<1>(key), std::move(reason), 0});
    ++plan.skipped[it->second].count;
    ++plan.skipped_count;
  }

  // O1, O2: `place` puts an object after its owners of the same part.
  const size_t n = kept.size();
  std::map<ObjectRef, size_t> index;
  for (size_t i = 0; i < n; ++i) index.emplace(refOf(kept[i]), i);
  std::vector<bool> last(n);
  for (size_t i = 0; i < n; ++i) last[i] = createdLast(kept[i]);
  enum class Mark { kNone, kPlacing, kPlaced };
  std::vector<Mark> marks(n, Mark::kNone);
  std::vector<size_t> order;
  order.reserve(n);
  std::function<void(size_t)> place = [&](size_t i) {
    if (marks[i] != Mark::kNone) return;
    marks[i] = Mark::kPlacing;
    const std::string ns = metadataText(kept[i], "namespace");
    for (const kube::Object& ref : ownerReferences(kept[i])) {  // O2
      for (const ObjectRef& candidate : ownerCandidates(ref, ns)) {
        auto owner = index.find(candidate);
        if (owner == index.end() || owner->second == i) continue;
        plan.alone.insert(candidate);
        if (last[owner->second] == last[i]) place(owner->second);
        break;
      }
    }
    if (std::vector<std::string> prefixes = claimPrefixes(kept[i]); !prefixes.empty()) {  // O3
      plan.alone.insert(refOf(kept[i]));
      for (const std::string& prefix : prefixes) {
        for (size_t j = 0; j < n; ++j) {
          if (j != i && !last[j] && metadataText(kept[j], "namespace") == ns && isClaimOf(kept[j], prefix)) place(j);
        }
      }
    }
    marks[i] = Mark::kPlaced;
    order.push_back(i);
  };
  for (bool part_last : {false, true}) {
    for (size_t i = 0; i < n; ++i) {
      if (last[i] == part_last) place(i);
    }
  }

  objects.clear();
  objects.reserve(n);
  for (size_t i : order) {
    if (last[i]) plan.deferred.push_back(textAt(kept[i], "kind") + " " + metadataText(kept[i], "name"));
    objects.push_back(std::move(kept[i]));
  }

  for (const Plan::Skipped& s : plan.skipped) {
    ARK_INFOF("Skipped {} {} objects ({}): {}; --include-kind {} restores them", s.count, s.kind, s.api_version,
              s.reason, text::ToLower(s.kind));
  }
  if (!plan.deferred.empty()) {
    std::string names;
    for (const std::string& d : plan.deferred) names += (names.empty() ? "" : ", ") + d;
    ARK_INFOF(
        "Creating {} objects after every other one, so that an admission webhook or API service whose backend does "
        "not run yet cannot refuse the others: {}",
        plan.deferred.size(), names);
  }
  return plan;
}

}  // namespace arkvale::restore
