// Re-linking a restore's objects to their owners in the target cluster.
//
// A restored object's owner references name its owners by their uids in the source
// cluster; the target's garbage collector deletes an object whose owner does not exist
// with the uid named. Before each create, Link rewrites every owner reference to the uid
// that its owner has in the target cluster (found by apiVersion, kind, namespace and name):
// the owner this restore created, or one that exists already. A reference whose owner is
// neither an object of the restore nor in the cluster is removed (and logged), so that the
// object stays. Other fields of the reference (blockOwnerDeletion, controller) are kept.
//
//   OwnerLinker linker(lookup, /*dry_run=*/false);
//   for (const kube::Object& o : objects) linker.Expect(o);   // every object of the restore
//   OwnerLinker::Linked l = linker.Link(copy);               // before each create
//   linker.Record(copy, result);                             // after it
//
// Thread-safe: every member may be called from several threads at once. `lookup` is called
// without the lock held, possibly from several threads.
#ifndef ARKVALE_PKG_RESTORE_OWNERS_H_
#define ARKVALE_PKG_RESTORE_OWNERS_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "pkg/restore/create.h"
#include "pkg/restore/plan.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/object.h"
#include "platform/kube/restmapper.h"
#include "platform/status/status.h"

namespace arkvale::restore {

class OwnerLinker {
 public:
  // The uid of the object that owner reference `owner_ref` of an object in namespace `ns`
  // names, as the target cluster has it now: "" when there is none, or the error of the
  // lookup.
  using LookupFn = std::function<Result<std::string>(const kube::Object& owner_ref, const std::string& ns)>;

  // With `dry_run` nothing is created: an owner that this restore would create has no uid
  // yet, and the references to it are left as they are (the server's dry run accepts them).
  OwnerLinker(LookupFn lookup, bool dry_run) : lookup_(std::move(lookup)), dry_run_(dry_run) {}

  // Announces an object of this restore: until it is recorded (Record, Failed), the
  // objects that name it as owner wait for it. Call for every object before the first Link.
  void Expect(const kube::Object& object);

  struct Linked {
    // An owner of this restore has not been created yet: `object` was not changed; try
    // again once it has been (kOwnerPending, with this error).
    bool pending = false;
    Status error;  // a lookup failed: the object cannot be linked
  };
  // Rewrites the owner references of `object` as above. Logs each change, once per object:
  //   I "Re-linked resource(kind=K, NS/NAME) to its owner OKIND ONAME: uid OLD -> NEW"
  //   W "Removed the owner reference of resource(kind=K, NS/NAME) to OKIND ONAME: WHY; the
  //      garbage collector would delete the object"
  // and in a dry run "Dry run: would re-link ..." and "Dry run: would remove ...".
  Linked Link(kube::Object& object);

  // Records how the create of `object` (as linked) ended: a created object's uid becomes
  // the one its dependents name; an existing one's is looked up when a dependent needs it.
  // Outcomes that may still resolve are not recorded.
  void Record(const kube::Object& object, const CreateResult& result);
  // Records that `object` will not be created: its dependents name the owner of that name
  // in the cluster, if there is one, or lose the reference.
  void Failed(const kube::Object& object);

 private:
  enum class State { kPending, kCreated, kExisted, kFailed };
  struct Owner {
    State state = State::kPending;
    std::string uid;  // kCreated: its uid; kExisted, kFailed: the cluster's, once looked up
    bool looked_up = false;
  };
  // How one owner reference is resolved.
  struct Resolution {
    bool pending = false;
    bool keep = true;       // false: remove the reference
    std::string uid;        // the uid to name; "" with keep: leave the reference as it is
    std::string why;        // for a removal
    bool restored = false;  // the owner is (would be) created by this restore
    Status error;
  };

  Resolution resolve(const kube::Object& owner_ref, const std::string& ns);
  // The target cluster's uid of the owner, through lookup_ and a cache.
  Result<std::string> clusterUid(const ObjectRef& key, const kube::Object& owner_ref, const std::string& ns);

  const LookupFn lookup_;
  const bool dry_run_;
  std::mutex mu_;
  std::map<ObjectRef, Owner> restored_;     // guarded by mu_; the objects of this restore
  std::map<ObjectRef, std::string> found_;  // guarded by mu_; cluster uids of other owners ("" none)
  std::set<ObjectRef> logged_;              // guarded by mu_; objects whose changes were logged
};

// The LookupFn of a cluster: maps the reference's apiVersion and kind to a resource and
// lists the object of that name (in `ns` when the resource is namespaced). A kind the
// cluster does not serve has no object.
OwnerLinker::LookupFn ClusterOwnerLookup(kube::DynamicClient& client, kube::RESTMapper& mapper);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_OWNERS_H_
