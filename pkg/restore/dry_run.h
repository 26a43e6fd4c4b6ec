// What a restore's dry run learns on its way and reports at its end.
//
// A dry run stores nothing: a Namespace or a definition of kinds whose dry run succeeds
// does not come into being, so the server cannot check the objects that need it. The
// record keeps which Namespaces and kinds the dry run would create, says why such an
// object is not validated, and collects the findings (objects that would fail, objects
// not validated) that Finish logs in the order the objects were added:
//   W "Dry run: would create resource(kind=K, NS/NAME), not validated by the server: WHY"
//   E "Dry run: would fail to create resource(kind=K, NS/NAME): ERROR"
//
// Thread-safety: none of its own; its owner (the Restorer) guards it with its lock.
#ifndef ARKVALE_PKG_RESTORE_DRY_RUN_H_
#define ARKVALE_PKG_RESTORE_DRY_RUN_H_

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "platform/kube/object.h"

namespace arkvale::restore {

// Objects that make new kinds served: CustomResourceDefinitions and APIServices.
bool DefinesKinds(const kube::Object& object);
// The kinds a definition makes served: "group/version kind" for each served version of a
// CustomResourceDefinition, "group/version" (any kind) for an APIService.
std::vector<std::string> DefinedKinds(const kube::Object& object);

class DryRunRecord {
 public:
  // Notes what `object`, whose dry run succeeded, would create: a Namespace, or kinds.
  void RecordCreated(const kube::Object& object);
  // Whether the dry run would create the Namespace `ns`.
  bool WouldCreateNamespace(const std::string& ns) const { return namespaces_.contains(ns); }
  // Why `object` cannot be checked: its kind would be defined by this dry run; or "".
  std::string UnvalidatedReason(const kube::Object& object) const;

  // Adds a finding about `object`, the `index`-th one added: it would fail (`failed`) or
  // it is not validated, for `why`.
  void AddFinding(std::size_t index, const kube::Object& object, std::string why, bool failed);
  // Logs the findings in the order of their index.
  void LogFindings();

 private:
  struct Finding {
    std::size_t index = 0;
    std::string kind, ns, name, why;
    bool failed = false;  // would fail; otherwise not validated
  };

  // The Namespaces and the kinds ("group/version kind", or "group/version" for an API
  // service) that would be created by this restore.
  std::set<std::string> namespaces_;
  std::set<std::string> kinds_;
  std::vector<Finding> findings_;
};

}  // namespace arkvale::restore

#endif  // ARKVALE_PKG_RESTORE_DRY_RUN_H_
