// Checking, after a restore's last create, that the objects it created stay.
//
// The target cluster's garbage collector deletes an object whose owner does not exist
// with the uid its owner reference names, and for a kind new to the cluster only once it
// has noticed the kind (15 to 60 s later), so that waiting alone cannot show it; its
// controllers may delete or replace objects as well. Verify therefore
//   1. checks at once that every owner reference of every created object names an owner
//      that exists with that uid (an object whose owner does not will be deleted);
//   2. waits the settle time (none: the run ends after step 1), then lists each restored
//      resource once and checks that every created object still exists with the uid it
//      got.
// Each object found deleted, replaced or bound to be deleted is logged by name with the
// reason the restore can see, and counted.
//
//   Verifier v;
//   v.Add(object_as_created, create_result);     // from any thread, for each kCreated
//   int lost = v.Verify(cluster, std::chrono::seconds(5));
//
// Thread-safety: Add may be called from several threads at once; Verify once, after the
// last Add, from one thread.
#ifndef ARKVALE_PKG_RESTORE_VERIFY_H_
#define ARKVALE_PKG_RESTORE_VERIFY_H_

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/restore/create.h"
#include "pkg/restore/owners.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/object.h"
#include "platform/kube/restmapper.h"
#include "platform/status/status.h"

namespace arkvale::restore {

class Verifier {
 public:
  // What Verify asks of the cluster.
  struct Cluster {
    // The uid the owner that an owner reference names has now; "" when there is none.
    // Asked anew on every call (no cache).
    OwnerLinker::LookupFn owner_uid;
    // Every object of a resource in the cluster: "NAMESPACE/NAME" (or "/NAME") -> uid.
    std::function<Result<std::map<std::string, std::string>>(const kube::GroupVersionResource&)> list;
    // Waits that long; false when the wait was interrupted.
    std::function<bool(std::chrono::milliseconds)> sleep;
  };

  // Records an object that was created (`result.outcome` kCreated, with its uid and
  // resource), with the owner references it was created with. Other outcomes are ignored.
  void Add(const kube::Object& object, const CreateResult& result);

  // Steps 1 and 2 above (step 2 only when `settle` is positive). Returns the number of
  // objects logged as
  //   E "Restored resource(kind=K, NS/NAME) will be deleted by the garbage collector: WHY"
  //   E "Restored resource(kind=K, NS/NAME) was deleted after it was created: WHY"
  //   E "Restored resource(kind=K, NS/NAME) was replaced after it was created: WHY"
  // What cannot be checked (a failed lookup or list) is not counted, only logged:
  //   W "Could not check the owner OKIND ONAME of restored resource(kind=K, NS/NAME): ERROR"
  //   W "Could not check that restored resource(kind=K, NS/NAME) still exists: ERROR"
  // An interrupted wait ends the check without step 2. `on_lost`, when set, is told of each
  // object counted, with the reason logged.
  struct Lost {
    std::string api_version, kind, ns, name, why;
  };
  int Verify(const Cluster& cluster, std::chrono::milliseconds settle,
             const std::function<void(const Lost&)>& on_lost = nullptr);

 private:
  struct Created {
    kube::GroupVersionResource resource;
    std::string kind, ns, name, uid;
    std::vector<kube::Object> owner_refs;
    std::string api_version;
    bool lost = false;  // already logged and counted
  };

  // Why an owner reference of `c` does not hold (the owner is missing or has another
  // uid), or "" when it holds. `cache` keeps the answers of one step.
  std::string brokenOwner(const Cluster& cluster, const Created& c, std::map<std::string, Result<std::string>>* cache);

  std::mutex mu_;
  std::vector<Created> created_;  // guarded by mu_ (Add); Verify reads it after the last Add
};

// The Cluster of a real one: owners through ClusterOwnerLookup, one list per resource
// (across all namespaces, in pages), and a wait that ends early on SIGINT or SIGTERM.
Verifier::Cluster ClusterForVerify(kube::DynamicClient& client, kube::RESTMapper& mapper);

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_VERIFY_H_
