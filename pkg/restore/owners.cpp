/*
 * Decides which uid an object's owner references carry in the target cluster, and rewrites or
 * drops them in place. Expect enters the restore's objects in a map as pending, Record and Failed
 * move those entries on, and Link reads them through resolve, which turns to the lookup function
 * when the map alone cannot answer. One mutex guards the map, the cache of looked-up uids and the
 * set of logged objects. Expect has to cover the whole restore before linking starts, because an
 * unannounced owner is sought in the cluster and its reference removed if it is not there yet.
 */
#include "pkg/restore/owners.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace arkvale::restore {

void OwnerLinker::Expect(const kube::Object& object) {
  std::lock_guard<std::mutex> lock(mu_);
  // emplace leaves an existing entry alone, so announcing an object twice does not reset an
  // outcome already recorded.
  restored_.emplace(refOf(object), Owner{});
}

// Two threads that miss the cache together may both call lookup_; the uid stored first stays, and
// each thread returns the one it got. The empty uid of an absent owner is cached too.
Result<std::string> OwnerLinker::clusterUid(const ObjectRef& key, const kube::Object& owner_ref,
                                            const std::string& ns) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = found_.find(key); it != found_.end()) return it->second;
  }
  Result<std::string> uid = lookup_(owner_ref, ns);
  // Errors are not cached, so a later Link asks the cluster again.
  if (!uid.ok()) return uid.status();
  std::lock_guard<std::mutex> lock(mu_);
  found_.emplace(key, *uid);
  return *uid;
}

OwnerLinker::Resolution OwnerLinker::resolve(const kube::Object& owner_ref, const std::string& ns) {
  const std::vector<ObjectRef> candidates = ownerCandidates(owner_ref, ns);
  if (candidates.empty()) return {};  // not a reference the collector can follow: left alone
  Resolution r;
  State state = State::kFailed;
  bool restored = false;
  // Without a match below, the key stays the candidate in the dependent's own namespace, even for
  // a cluster-scoped owner, which is then looked up separately for each namespace that refers to
  // it.
  ObjectRef key = candidates.front();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The namespaced candidate is tried before the cluster-scoped one. Keys hold the API group
    // without its version, so a reference through one version finds an owner archived under
    // another.
    for (const ObjectRef& candidate : candidates) {
      auto it = restored_.find(candidate);
      if (it == restored_.end()) continue;
      restored = true;
      key = candidate;
      state = it->second.state;
      if (state == State::kCreated || (state == State::kPending && dry_run_)) {
        // A dry run's owner has no uid: the reference stays as it is.
        r.restored = true;
        r.uid = it->second.uid;
        return r;
      }
      if (state == State::kPending) {
        r.pending = true;
        return r;
      }
      break;
    }
  }
  // An owner that exists in the cluster (or should): the uid it has there.
  Result<std::string> uid = clusterUid(key, owner_ref, ns);
  if (!uid.ok()) {
    r.error = uid.status().Wrap(
        fmt::format("failed to find the owner {} {}", textAt(owner_ref, "kind"), textAt(owner_ref, "name")));
    return r;
  }
  // kCreated and kPending have returned above, so a restored owner is kFailed or kExisted here;
  // the last reason is for one that existed at its create and has gone since.
  if (uid->empty()) {
    r.keep = false;
    if (!restored) {
      r.why = "the owner is neither in the archive nor in the cluster";
    } else if (state == State::kFailed) {
      r.why = "the owner could not be restored and is not in the cluster";
    } else {
      r.why = "the owner is no longer in the cluster";
    }
    return r;
  }
  r.uid = std::move(*uid);
  return r;
}

OwnerLinker::Linked OwnerLinker::Link(kube::Object& object) {
  if (!object.is_object()) return {};
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) return {};
  auto refs = metadata->find("ownerReferences");
  if (refs == metadata->end() || !refs->is_array() || refs->empty()) return {};
  const std::string ns = textAt(*metadata, "namespace");

  // The whole list is resolved before anything is changed, so a pending owner or failed lookup at
  // the third reference leaves the first two untouched as well.
  std::vector<Resolution> resolutions;
  for (const kube::Object& ref : *refs) {
    // An entry that is not an object gets the default Resolution, which keeps it as it is.
    Resolution r = ref.is_object() ? resolve(ref, ns) : Resolution{};
    if (r.pending) {
      return {true, Status::Errorf("its owner {} {} of this restore is not created yet", textAt(ref, "kind"),
                                   textAt(ref, "name"))};
    }
    if (!r.error.ok()) return {false, r.error};
    resolutions.push_back(std::move(r));
  }

  bool log = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Done after the early returns, so attempts that ended pending or in an error do not use up
    // the object's one turn to log.
    log = logged_.insert(refOf(object)).second;
  }
  const std::string who =
      fmt::format("resource(kind={}, {}/{})", textAt(object, "kind"), ns, textAt(*metadata, "name"));
  kube::Object kept = kube::Object::array();
  for (size_t i = 0; i < resolutions.size(); ++i) {
    // This empties the object's own array, so the loop must run to the end and the result be
    // stored below; a return in between would leave hollow references.
    kube::Object ref = std::move((*refs)[i]);
    const Resolution& r = resolutions[i];
    const std::string owner = fmt::format("{} {}", textAt(ref, "kind"), textAt(ref, "name"));
    if (!r.keep) {
      if (log) {
        ARK_WARNINGF("{} the owner reference of {} to {}: {}; the garbage collector would delete the object",
                     dry_run_ ? "Dry run: would remove" : "Removed", who, owner, r.why);
      }
      continue;
    }
    const std::string old_uid = textAt(ref, "uid");
    if (!r.uid.empty() && r.uid != old_uid) {
      ref["uid"] = r.uid;
      if (log) {
        ARK_INFOF("{} {} to its owner {}: uid {} -> {}", dry_run_ ? "Dry run: would re-link" : "Re-linked", who, owner,
                  old_uid, r.uid);
      }
    } else if (r.uid.empty() && r.restored && log) {
      ARK_INFOF("Dry run: would re-link {} to its owner {}: uid {} -> the uid of the owner this restore creates", who,
                owner, old_uid);
    }
    kept.push_back(std::move(ref));
  }
  if (kept.empty()) {
    metadata->erase("ownerReferences");
  } else {
    *refs = std::move(kept);
  }
  return {};
}

void OwnerLinker::Record(const kube::Object& object, const CreateResult& result) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = restored_.find(refOf(object));
  if (it == restored_.end()) return;
  switch (result.outcome) {
    case CreateOutcome::kCreated:
      it->second.state = State::kCreated;
      it->second.uid = result.uid;
      break;
    // No uid is stored here: resolve fetches it through clusterUid when a dependent needs it.
    case CreateOutcome::kExisted:
      it->second.state = State::kExisted;
      break;
    case CreateOutcome::kFailed:
      it->second.state = State::kFailed;
      break;
    // The entry keeps its state, so dependents of a pending owner go on waiting.
    case CreateOutcome::kNamespaceMissing:
    case CreateOutcome::kKindNotServed:
    case CreateOutcome::kOwnerPending:
      break;
  }
}

void OwnerLinker::Failed(const kube::Object& object) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = restored_.find(refOf(object));
  if (it != restored_.end()) it->second.state = State::kFailed;
}

OwnerLinker::LookupFn ClusterOwnerLookup(kube::DynamicClient& client, kube::RESTMapper& mapper) {
  // client and mapper are captured by reference and must outlive the returned function.
  return [&client, &mapper](const kube::Object& owner_ref, const std::string& ns) -> Result<std::string> {
    kube::Object as_object = {{"apiVersion", textAt(owner_ref, "apiVersion")}, {"kind", textAt(owner_ref, "kind")}};
    const kube::GroupVersionKind gvk = objectGroupVersionKind(as_object);
    Result<kube::RESTMapping> mapping = mapper.Mapping(gvk);
    if (!mapping.ok()) {
      // A kind the cluster does not serve has no objects.
      if (classifyCreateError(mapping.status(), /*from_mapping=*/true) == CreateOutcome::kKindNotServed)
        return std::string();
      return mapping.status();
    }
    // An owner must be in its dependent's namespace, or cluster-scoped.
    if (mapping->namespaced && ns.empty()) return std::string();
    kube::ListOptions options;
    // Listing by name makes a missing owner an empty list, which stays distinct from a failed
    // request.
    options.field_selector = "metadata.name=" + textAt(owner_ref, "name");
    Result<kube::ObjectList> list =
        client.Resource(mapping->resource).Namespace(mapping->namespaced ? ns : "")->List(options);
    if (!list.ok()) return list.status();
    if (list->items.empty()) return std::string();
    Result<kube::Object> owner = list->items.front().Unpack();
    if (!owner.ok()) return owner.status();
    return metadataText(*owner, "uid");
  };
}

}  // namespace arkvale::restore
